// Verification of the management service's certificate.
//
// The TLS stack's own chain and host-name checks are turned off; instead a callback runs after
// every handshake (first connection and every reconnection) and verifies the peer's chain
// against the roots of the CA bundle file, read again each time, plus an optional extra trust
// root (a proxy's root CA), for the name the client announced, for server authentication.
// The same callback serves the gRPC connection and the HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "logconfig/logger.h"

namespace zorn::framework::atrium {

// Owning list of certificates as the peer sent them, leaf first.
class CertChain {
 public:
  CertChain() = default;
  CertChain(CertChain&&) noexcept;
  CertChain& operator=(CertChain&&) noexcept;
  CertChain(const CertChain&) = delete;
  CertChain& operator=(const CertChain&) = delete;
  ~CertChain();

  // Every certificate of a PEM text that parses; other blocks are skipped.
  static CertChain FromPEM(const std::string& pem);
  // Takes a reference of each certificate.
  static CertChain FromStack(STACK_OF(X509) * certs);

  void Add(X509* cert);  // takes a reference
  const std::vector<X509*>& certs() const { return certs_; }
  bool empty() const { return certs_.empty(); }

 private:
  std::vector<X509*> certs_;
};

class TLSConfig {
 public:
  TLSConfig(logconfig::Logger log, std::string ca_bundle_path, std::optional<std::string> extra_root_pem);

  // The post-handshake check. `server_name` is the name the client announced (or, without
  // one, the host it dialled: an IP address is checked against the certificate's addresses).
  // A failure is logged at error level with its context string and returned wrapped with it.
  base::Status VerifyConnection(const std::string& server_name, const CertChain& peer) const;

  // Channel credentials whose only certificate check is VerifyConnection.
  std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials() const;

  // Makes an OpenSSL client context run VerifyConnection as its chain check. `fallback_name`
  // is checked when the client sends no SNI name (an IP address); it must outlive `ctx`.
  void InstallInto(SSL_CTX* ctx, const std::string* fallback_name) const;

 private:
  base::Status Fail(const base::Error& cause, const char* context) const;

  logconfig::Logger log_;
  std::string ca_bundle_path_;
  std::optional<std::string> extra_root_pem_;
};

// The host of a server name "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address
// stays whole.
std::string ServerNameHost(const std::string& name);
// Whether `host` is an IPv4 or IPv6 address (checked against IP SANs, never sent as SNI).
bool IsIPAddress(const std::string& host);

// Builds the TLS configuration of the management-service connection and the HTTP client.
std::shared_ptr<const TLSConfig> newTLSConfig(logconfig::Logger log, std::string ca_bundle_path,
                                              std::optional<std::string> extra_root_pem);

}  // namespace zorn::framework::atrium
