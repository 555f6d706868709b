// Verification of the management service's certificate.
//
// The TLS stack's own chain and host-name checks are turned off; instead a callback runs after
// every handshake (first connection and every reconnection) and verifies the peer's chain
// against the roots of the CA bundle file, read again each time, plus an optional extra trust
// root (a proxy's root CA), for the name the client announced, for server authentication.
// The same callback serves the gRPC connection and the HTTP client.
#pragma once

#include <functional>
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

// One run of the post-handshake check, as a caller that explains it sees it: the name checked,
// the chain as the peer sent it, and the verdict the handshake got.
struct HandshakeVerification {
  const std::string& server_name;
  const CertChain& peer;
  const base::Status& status;
  // OpenSSL's X509_V_ERR_* code of a chain the verifier refused; 0 when it was accepted or the
  // check failed before the chain was verified (an unreadable CA bundle, no certificate sent).
  int x509_error = 0;
};

// Called after every run of the check, on the thread that ran the handshake.
using HandshakeObserver = std::function<void(const HandshakeVerification&)>;

class TLSConfig {
 public:
  TLSConfig(logconfig::Logger log, std::string ca_bundle_path, std::optional<std::string> extra_root_pem,
            HandshakeObserver observer = nullptr);

  // The post-handshake check. `server_name` is the name the client announced (or, without
  // one, the host it dialled: an IP address is checked against the certificate's addresses).
  // A failure is logged at error level with its context string and returned wrapped with it;
  // `x509_error`, when given, receives the code of a refused chain (see HandshakeVerification).
  base::Status VerifyConnection(const std::string& server_name, const CertChain& peer, int* x509_error = nullptr) const;

  // Channel credentials whose only certificate check is VerifyConnection.
  std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials() const;

  // Makes an OpenSSL client context run VerifyConnection as its chain check. `fallback_name`
  // is checked when the client sends no SNI name (an IP address); it must outlive `ctx`.
  void InstallInto(SSL_CTX* ctx, const std::string* fallback_name) const;

 private:
  base::Status Fail(const base::Error& cause, const char* context) const;
  base::Status Verify(const std::string& server_name, const CertChain& peer, int* x509_error) const;

  logconfig::Logger log_;
  std::string ca_bundle_path_;
  std::optional<std::string> extra_root_pem_;
  HandshakeObserver observer_;
};

// The host of a server name "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address
// stays whole.
std::string ServerNameHost(const std::string& name);
// Whether `host` is an IPv4 or IPv6 address (checked against IP SANs, never sent as SNI).
bool IsIPAddress(const std::string& host);

// Builds the TLS configuration of the management-service connection and the HTTP client.
// `observer`, when set, sees every run of the check.
std::shared_ptr<const TLSConfig> NewTLSConfig(logconfig::Logger log, std::string ca_bundle_path,
                                              std::optional<std::string> extra_root_pem,
                                              HandshakeObserver observer = nullptr);

}  // namespace zorn::framework::atrium
