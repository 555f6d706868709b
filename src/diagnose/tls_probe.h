// The TLS probe of the management service: one handshake on the attach's route, offering HTTP/2
// as the attach's gRPC connection does, the chain as the server sent it, and the explanation of
// a verdict of the attach's verification (atrium::TLSConfig::VerifyConnection, same CA bundle,
// same extra root, same name): which check failed and the facts behind it.
//
// The handshake itself checks nothing, so a chain that the attach would refuse is still
// received and shown. The verdicts:
//   - unknown issuer: the chain the server sent ends at a certificate that no root of the bundle
//     issued; `issuer` names the certificate the chain would need (for a self-signed end, that
//     end itself): the name a TLS-inspecting proxy gives its CA shows here;
//   - missing intermediate: the server sent its own certificate alone and its issuer is not a
//     root of the bundle (an intermediate the server should have sent); `issuer` names it;
//   - name mismatch: `names` lists the certificate's DNS and IP names;
//   - expired / not yet valid: `subject` and the validity bounds of the certificate concerned;
//   - wrong key usage: `subject` and the extended key usages the certificate allows;
//   - other: anything else the verification refused (an unreadable CA bundle, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/atrium/tls.h"
#include "framework/proxy/conn.h"

namespace zorn::diagnose {

// One certificate as received.
struct CertificateInfo {
  std::string subject;  // RFC 2253 ("CN=localhost,O=Example")
  std::string issuer;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::string not_before;  // "2025-01-31T12:00:00Z"
  std::string not_after;
  // Whole days from now to notAfter, rounded down: negative once expired.
  int64_t days_to_expiry = 0;
  // Extended key usages by short name ("serverAuth", "clientAuth"); empty when the extension is
  // absent (any usage).
  std::vector<std::string> extended_key_usages;
};

enum class TLSFailure {
  kNone,
  kUnknownIssuer,
  kMissingIntermediate,
  kNameMismatch,
  kExpired,
  kNotYetValid,
  kWrongKeyUsage,
  kOther,
};

// "none", "unknown issuer", "missing intermediate", "name mismatch", "expired", "not yet valid",
// "wrong key usage", "other".
std::string_view TLSFailureName(TLSFailure failure);

struct TLSVerdict {
  TLSFailure failure = TLSFailure::kNone;
  // The verification's error, as the attach reports it ("verify TLS connection: x509: ...").
  std::string error;
  std::string issuer;              // unknown issuer, missing intermediate
  std::vector<std::string> names;  // name mismatch: "DNS:<name>", "IP:<address>"
  std::string subject;             // expired, not yet valid, wrong key usage
  std::string not_before, not_after;
  std::vector<std::string> extended_key_usages;  // wrong key usage

  bool ok() const { return failure == TLSFailure::kNone; }
};

// One line for a report, e.g. `unknown issuer "CN=Inspecting Proxy CA"`,
// `name mismatch: the certificate is for DNS:other.example, IP:10.0.0.1, not for localhost`.
// Empty for a chain that passed.
std::string DescribeVerdict(const TLSVerdict& verdict, const std::string& server_name);

struct TLSProbeResult {
  std::vector<CertificateInfo> chain;  // leaf first, as received
  TLSVerdict verdict;
  std::string protocol;  // "TLSv1.3"
  std::string alpn;      // the application protocol the server agreed to ("h2"), empty for none
};

struct TLSProbeOptions {
  std::string address;  // "host:port"
  // The name to verify, "host" or "host:port" (the attach's authority); announced in the
  // handshake unless an IP address.
  std::string server_name;
  std::string ca_bundle_path;
  std::optional<std::string> extra_root_pem;  // a proxy's root CA, as the attach trusts it
  // The clock of days_to_expiry and of the validity checks' explanation; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Dials `address` straight, as the attach's connection does, shakes hands and examines the
// chain. An error means no chain was received: the dial failed or the handshake did ("TLS
// handshake with <address>: ...").
base::Result<TLSProbeResult> ProbeTLS(const base::Context& ctx, const TLSProbeOptions& options);

// The facts of one certificate.
CertificateInfo DescribeCertificate(X509* cert, std::chrono::system_clock::time_point now);

// Verifies a chain in hand the attach's way and explains a refusal.
TLSVerdict ExamineChain(const framework::atrium::CertChain& chain, const TLSProbeOptions& options);

// Explains a verdict of the attach's verification of `chain`: `status` as it returned, with the
// refused chain's X509_V_ERR_* code (0: not a refusal of the chain).
TLSVerdict ExplainVerdict(const framework::atrium::CertChain& chain, const base::Status& status, int x509_error,
                          const TLSProbeOptions& options);

}  // namespace zorn::diagnose
