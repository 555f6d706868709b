// TLS client settings for connections to a proxy, and the handshake that uses them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/context.h"
#include "base/error.h"

namespace zorn::framework::proxy {

// A client certificate chain (leaf first) with the private key of the leaf.
struct ClientCertificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> private_key;
};

// What a TLS connection to the proxy trusts and presents.
struct TLSClientConfig {
  // Root pool; null: the system roots.
  std::shared_ptr<X509_STORE> root_c_as;
  // The PEM text RootCAs was built from (empty without a pool).
  std::string root_c_as_pem;
  // Absent unless a client certificate was given.
  std::optional<ClientCertificate> certificate;
  // Name to verify and announce; empty: the host being dialled.
  std::string server_name;

  bool HasRootsOrCertificate() const { return root_c_as != nullptr || certificate.has_value(); }
};

// Builds a root pool from PEM text. Blocks that are not certificates or do not parse are
// skipped; the result is null when no certificate parsed.
std::shared_ptr<X509_STORE> NewCertPoolFromPEM(const std::string& pem);

// Parses a PEM certificate chain and the PEM private key of its first certificate.
base::Result<ClientCertificate> X509KeyPair(const std::string& cert_pem, const std::string& key_pem);

// Makes OpenSSL objects shareable.
std::shared_ptr<X509> ShareX509(X509* cert);        // takes ownership
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key);  // takes ownership

// The text of OpenSSL's error queue (cleared), or `fallback` when it is empty.
std::string OpenSSLErrorText(const std::string& fallback);

}  // namespace zorn::framework::proxy
