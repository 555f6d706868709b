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
  std::vector<std::shared_ptr<X509>> Chain;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// What a TLS connection to the proxy trusts and presents.
struct TLSClientConfig {
  // Root pool; null: the system roots.
  std::shared_ptr<X509_STORE> RootCAs;
  // The PEM text RootCAs was built from (empty without a pool).
  std::string RootCAsPEM;
  // Absent unless a client certificate was given.
  std::optional<ClientCertificate> Certificate;
  // Name to verify and announce; empty: the host being dialled.
  std::string ServerName;

  bool HasRootsOrCertificate() const { return RootCAs != nullptr || Certificate.has_value(); }
};

// Builds a root pool from PEM text. Blocks that are not certificates or do not parse are
// skipped; the result is null when no certificate parsed.
std::shared_ptr<X509_STORE> NewCertPoolFromPEM(const std::string& pem);

// Parses a PEM certificate chain and the PEM private key of its first certificate.
base::Result<ClientCertificate> X509KeyPair(const std::string& certPEM, const std::string& keyPEM);

// Makes OpenSSL objects shareable.
std::shared_ptr<X509> ShareX509(X509* cert);  // takes ownership
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key);  // takes ownership

// The text of OpenSSL's error queue (cleared), or `fallback` when it is empty.
std::string OpenSSLErrorText(const std::string& fallback);

}  // namespace zorn::framework::proxy
