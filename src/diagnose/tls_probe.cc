/*
 * Dials a server, completes a TLS handshake with certificate checks switched off, and only then
 * judges the received chain, so that a refused chain can still be shown. ProbeTLS owns the
 * connection; ProbeTLSOver wraps it in a custom BIO, describes each certificate and hands the
 * chain to ExamineChain. That runs the attach's verification, and ExplainVerdict maps the X509
 * error code to a failure kind plus the fields DescribeVerdict prints. OpenSSL's error queue is
 * per thread and shared by these steps, hence the repeated clearing.
 */
#include "diagnose/tls_probe.h"

#include <arpa/inet.h>

#include <ctime>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/status_macros.h"
#include "framework/proxy/tls.h"
#include "logconfig/logger.h"

namespace zorn::diagnose {
namespace {

using framework::atrium::CertChain;
using framework::proxy::Conn;
using SysClock = std::chrono::system_clock;

// The protocol list the attach's gRPC connection offers: HTTP/2 alone.
constexpr unsigned char kALPN[] = {2, 'h', '2'};

// The clock for descriptions and explanations only: ExamineChain does not hand options.now to the
// verification, so the two can disagree near a validity bound.
SysClock::time_point Now(const TLSProbeOptions& options) { return options.now ? options.now() : SysClock::now(); }

// RFC 2253 form puts the most specific part first. Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII
// characters as UTF-8 instead of backslash-hex escapes. A null name or a failed allocation gives
// an empty string.
std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied by length before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out = len > 0 ? std::string(data, static_cast<size_t>(len)) : "";
  BIO_free(bio);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Seconds from `now` to `t` (negative when `t` is past).
int64_t SecondsUntil(const ASN1_TIME* t, SysClock::time_point now) {
  ASN1_TIME* from = ASN1_TIME_set(nullptr, SysClock::to_time_t(now));
  int days = 0, secs = 0;
  // OpenSSL gives both parts the same sign: 36 hours ahead is days 1 and secs 43200, in sum
  // 129600. A failure yields 0, which ExplainValidity reads as neither expired nor early.
  bool ok = from != nullptr && ASN1_TIME_diff(&days, &secs, from, t) == 1;
  ASN1_TIME_free(from);
  return ok ? int64_t{days} * 86400 + secs : 0;
}

// C++ division truncates toward zero, so a negative remainder needs one more step down: -3600
// gives 0 with remainder -3600, hence -1, and a certificate that expired an hour ago does not show
// as 0 days.
int64_t FloorDays(int64_t seconds) {
  int64_t d = seconds / 86400;
  if (seconds % 86400 < 0) --d;
  return d;
}

std::string IPText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  if (len == 4)
    inet_ntop(AF_INET, p, buf, sizeof buf);
  else if (len == 16)
    inet_ntop(AF_INET6, p, buf, sizeof buf);
  else
    return "";
  return buf;
}

// The received certificate `issued` was issued by, if it was sent.
X509* IssuerInChain(const CertChain& chain, X509* issued) {
  for (X509* c : chain.certs()) {
    // The match is on names and key identifiers, not on the signature. Skipping `issued` keeps a
    // self-signed certificate from being returned as its own parent.
    if (c != issued && X509_check_issued(c, issued) == X509_V_OK) return c;
  }
  return nullptr;
}

bool IsSelfIssued(X509* cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

// Whether a certificate of `roots` issued `cert` (or is `cert`).
bool IssuedByRoot(const CertChain& roots, X509* cert) {
  for (X509* r : roots.certs()) {
    // Equality comes first so that a certificate held in the bundle counts even when its own
    // issuer is absent.
    if (X509_cmp(r, cert) == 0 || X509_check_issued(r, cert) == X509_V_OK) return true;
  }
  return false;
}

CertChain ReadRoots(const TLSProbeOptions& options) {
  CertChain roots;
  BIO* bio = BIO_new_file(options.ca_bundle_path.c_str(), "rb");
  if (bio != nullptr) {
    std::string pem;
    char buf[4096];
    int n = 0;
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0) pem.append(buf, static_cast<size_t>(n));
    BIO_free(bio);
    roots = CertChain::FromPEM(pem);
  }
  // A failed open or parse leaves entries that a later call on this thread could report as its
  // own.
  ERR_clear_error();
  if (options.extra_root_pem.has_value()) {
    CertChain extra = CertChain::FromPEM(*options.extra_root_pem);
    for (X509* c : extra.certs()) roots.Add(c);
  }
  return roots;
}

// Why the chain ends without a trusted root: the top of what was sent and who issued it.
void ExplainUnknownAuthority(const CertChain& chain, const CertChain& roots, TLSVerdict& v) {
  X509* top = chain.certs().front();
  // The chain's length bounds the climb from the leaf; without the bound, two cross-signed
  // certificates that issue each other would loop forever.
  for (size_t guard = 0; guard < chain.certs().size(); ++guard) {
    if (IsSelfIssued(top) || IssuedByRoot(roots, top)) break;
    X509* next = IssuerInChain(chain, top);
    if (next == nullptr) break;
    top = next;
  }
  if (IsSelfIssued(top)) {
    v.failure = TLSFailure::kUnknownIssuer;
    v.issuer = NameText(X509_get_subject_name(top));
    return;
  }
  // The missing link is the top's issuer. For a leaf and intermediate sent without a known root,
  // the climb stops at the intermediate, `issuer` names the root, and the size of 2 gives
  // kUnknownIssuer. A leaf sent alone names its direct issuer and gives kMissingIntermediate.
  v.issuer = NameText(X509_get_issuer_name(top));
  v.failure = chain.certs().size() == 1 ? TLSFailure::kMissingIntermediate : TLSFailure::kUnknownIssuer;
}

// The first certificate outside its validity at `now`.
void ExplainValidity(const CertChain& chain, SysClock::time_point now, TLSVerdict& v) {
  for (X509* c : chain.certs()) {
    bool expired = SecondsUntil(X509_get0_notAfter(c), now) < 0;
    bool early = SecondsUntil(X509_get0_notBefore(c), now) > 0;
    if (!expired && !early) continue;
    v.failure = expired ? TLSFailure::kExpired : TLSFailure::kNotYetValid;
    v.subject = NameText(X509_get_subject_name(c));
    v.not_before = TimeText(X509_get0_notBefore(c));
    v.not_after = TimeText(X509_get0_notAfter(c));
    return;
  }
  // Valid now by the probe's clock but not by the verification's: report the leaf's bounds.
  X509* leaf = chain.certs().front();
  v.failure = TLSFailure::kExpired;
  v.subject = NameText(X509_get_subject_name(leaf));
  v.not_before = TimeText(X509_get0_notBefore(leaf));
  v.not_after = TimeText(X509_get0_notAfter(leaf));
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// ---- TLS over a Conn ----

struct ConnBIO {
  Conn* conn = nullptr;
  const base::Context* ctx = nullptr;
  std::optional<base::Error> error;  // the first read or write failure
};

// A good status is taken to mean that all `len` bytes went out. The -1 carries no retry flag, so
// OpenSSL ends the handshake instead of waiting to try again.
int BIOWrite(BIO* bio, const char* data, int len) {
  auto* s = static_cast<ConnBIO*>(BIO_get_data(bio));
  base::Status st = s->conn->Write(*s->ctx, std::string_view(data, static_cast<size_t>(len)));
  if (!st.ok()) {
    if (!s->error) s->error = st.error();
    return -1;
  }
  return len;
}

int BIORead(BIO* bio, char* data, int len) {
  auto* s = static_cast<ConnBIO*>(BIO_get_data(bio));
  auto n = s->conn->Read(*s->ctx, data, static_cast<size_t>(len));
  if (!n.ok()) {
    if (!s->error) s->error = n.error();
    return -1;
  }
  // Zero bytes count as the end of the stream. That arrives as a successful read, so it is
  // recorded here to give a broken handshake a cause to report.
  if (*n == 0) s->error = base::Error("EOF");
  return static_cast<int>(*n);
}

// Writes go straight to the Conn, so a flush has nothing to do, but it must report success:
// OpenSSL flushes its handshake messages and stops on 0.
long BIOCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Built once, on first use, and kept for the life of the process. BIO_get_new_index hands out a
// limited set of numbers, so a method per probe would use them up.
BIO_METHOD* ConnMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorn conn");
    BIO_meth_set_write(m, BIOWrite);
    BIO_meth_set_read(m, BIORead);
    BIO_meth_set_ctrl(m, BIOCtrl);
    return m;
  }();
  return method;
}

}  // namespace

std::string_view TLSFailureName(TLSFailure failure) {
  switch (failure) {
    case TLSFailure::kNone:
      return "none";
    case TLSFailure::kUnknownIssuer:
      return "unknown issuer";
    case TLSFailure::kMissingIntermediate:
      return "missing intermediate";
    case TLSFailure::kNameMismatch:
      return "name mismatch";
    case TLSFailure::kExpired:
      return "expired";
    case TLSFailure::kNotYetValid:
      return "not yet valid";
    case TLSFailure::kWrongKeyUsage:
      return "wrong key usage";
    case TLSFailure::kOther:
      return "other";
  }
  return "other";
}

std::string DescribeVerdict(const TLSVerdict& v, const std::string& server_name) {
  switch (v.failure) {
    case TLSFailure::kNone:
      return "";
    case TLSFailure::kUnknownIssuer:
      return "unknown issuer \"" + v.issuer + "\"";
    case TLSFailure::kMissingIntermediate:
      // A lone certificate whose issuer is neither sent nor trusted: a service that left out its
      // intermediate and a TLS-inspecting proxy signing with a CA of its own look the same.
      return "missing intermediate or unknown issuer: the server sent no certificate of its issuer \"" + v.issuer +
             "\", and --zorn-ca does not hold it";
    case TLSFailure::kNameMismatch:
      return "name mismatch: the certificate is for " + (v.names.empty() ? "no names" : Join(v.names)) + ", not for " +
             server_name;
    case TLSFailure::kExpired:
      return "expired: \"" + v.subject + "\" was valid until " + v.not_after;
    case TLSFailure::kNotYetValid:
      return "not yet valid: \"" + v.subject + "\" is valid from " + v.not_before;
    case TLSFailure::kWrongKeyUsage:
      return "wrong key usage: \"" + v.subject +
             "\" is not for server authentication (extended key usage: " + Join(v.extended_key_usages) + ")";
    case TLSFailure::kOther:
      return v.error;
  }
  return v.error;
}

CertificateInfo DescribeCertificate(X509* cert, SysClock::time_point now) {
  CertificateInfo info;
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  info.not_before = TimeText(X509_get0_notBefore(cert));
  info.not_after = TimeText(X509_get0_notAfter(cert));
  info.days_to_expiry = FloorDays(SecondsUntil(X509_get0_notAfter(cert), now));
  // The decoded list belongs to the caller, hence the free below. It is null when the extension is
  // absent or can't be decoded; the loop then skips it, and freeing null does nothing.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      info.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                  static_cast<size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      std::string ip = IPText(name->d.iPAddress);
      if (!ip.empty()) info.ip_addresses.push_back(ip);
    }
  }
  GENERAL_NAMES_free(names);
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; usages != nullptr && i < sk_ASN1_OBJECT_num(usages); ++i) {
    int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i));
    if (nid != NID_undef) {
      info.extended_key_usages.push_back(OBJ_nid2sn(nid));
    } else {
      char buf[80];
      OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(usages, i), 1);
      info.extended_key_usages.push_back(buf);
    }
  }
  EXTENDED_KEY_USAGE_free(usages);
  ERR_clear_error();
  return info;
}

TLSVerdict ExamineChain(const CertChain& chain, const TLSProbeOptions& options) {
  framework::atrium::TLSConfig config(logconfig::Logger(), options.ca_bundle_path, options.extra_root_pem);
  // Stays 0 unless the verification sets it; 0 matches no case in ExplainVerdict, which then keeps
  // kOther and the raw error text.
  int code = 0;
  base::Status st = config.VerifyConnection(options.server_name, chain, &code);
  return ExplainVerdict(chain, st, code, options);
}

TLSVerdict ExplainVerdict(const CertChain& chain, const base::Status& status, int x509_error,
                          const TLSProbeOptions& options) {
  TLSVerdict v;
  if (status.ok()) return v;
  v.error = status.error().Text();
  v.failure = TLSFailure::kOther;
  // The cases below read the first certificate, so an empty chain must leave here.
  if (chain.empty()) return v;
  X509* first = chain.certs().front();
  switch (x509_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      ExplainUnknownAuthority(chain, ReadRoots(options), v);
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      v.failure = TLSFailure::kNameMismatch;
      CertificateInfo info = DescribeCertificate(first, Now(options));
      for (const std::string& n : info.dns_names) v.names.push_back("DNS:" + n);
      for (const std::string& ip : info.ip_addresses) v.names.push_back("IP:" + ip);
      break;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      ExplainValidity(chain, Now(options), v);
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      v.failure = TLSFailure::kWrongKeyUsage;
      // The first certificate whose extended key usages leave out server authentication.
      for (X509* c : chain.certs()) {
        CertificateInfo info = DescribeCertificate(c, Now(options));
        // Certificates after the first are tested as CAs. Only a result of exactly 1 passes, since
        // OpenSSL also has nonzero results for doubtful CAs.
        if (X509_check_purpose(c, X509_PURPOSE_SSL_SERVER, c != first) == 1) continue;
        v.subject = info.subject;
        v.extended_key_usages = info.extended_key_usages;
        break;
      }
      // When every certificate passes this test, the refusal still needs a subject: the first
      // certificate stands in and the usage list stays empty.
      if (v.subject.empty()) v.subject = NameText(X509_get_subject_name(first));
      ERR_clear_error();
      break;
    default:
      break;
  }
  return v;
}

namespace {

base::Result<TLSProbeResult> ProbeTLSOver(const base::Context& ctx, Conn& conn, const TLSProbeOptions& options) {
  const std::string failure_context = "TLS handshake with " + options.address;
  SSL_CTX* ssl_ctx = SSL_CTX_new(TLS_client_method());
  if (ssl_ctx == nullptr) return base::Error("cannot make a TLS context").Wrapped(failure_context);
  // Nothing is checked during the handshake: the chain is verified afterwards, the attach's way.
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ssl_ctx);
  // Lives in this stack frame and is reached through the BIO's data pointer, so SSL_free must run
  // before the function returns.
  ConnBIO state{&conn, &ctx, std::nullopt};
  BIO* bio = BIO_new(ConnMethod());
  BIO_set_data(bio, &state);
  // OpenSSL refuses reads and writes on a BIO not marked initialised, and a custom method has to
  // be marked by hand.
  BIO_set_init(bio, 1);
  // With one BIO for both directions, SSL takes over a single reference, so no separate BIO_free
  // may follow.
  SSL_set_bio(ssl, bio, bio);
  std::string host =
      framework::atrium::ServerNameHost(options.server_name.empty() ? options.address : options.server_name);
  if (!host.empty() && !framework::atrium::IsIPAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN);

  base::Result<TLSProbeResult> out = base::Error("no handshake");
  // Entries left by earlier work on this thread would otherwise show up as the cause of this
  // handshake's failure.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    // A transport error recorded by the BIO comes first, because OpenSSL itself knows only that a
    // read or write failed.
    std::string why =
        state.error ? state.error->Text() : framework::proxy::OpenSSLErrorText("the server ended the handshake");
    out = base::Error(why).Wrapped(failure_context);
  } else {
    TLSProbeResult result;
    result.protocol = SSL_get_version(ssl);
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn != nullptr) result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    // On the client side this stack includes the server's own certificate. It still belongs to
    // `ssl`, so descriptions and verdict are made before SSL_free.
    CertChain chain = CertChain::FromStack(SSL_get_peer_cert_chain(ssl));
    for (X509* c : chain.certs()) result.chain.push_back(DescribeCertificate(c, Now(options)));
    result.verdict = ExamineChain(chain, options);
    out = std::move(result);
  }
  ERR_clear_error();
  SSL_free(ssl);  // frees the BIO
  SSL_CTX_free(ssl_ctx);
  return out;
}

}  // namespace

// A failed dial returns at once with nothing to close. Once connected, the result is held until
// Close has run, so a failed handshake closes the connection too; by then the SSL object using it
// is freed.
base::Result<TLSProbeResult> ProbeTLS(const base::Context& ctx, const TLSProbeOptions& options) {
  ZORN_ASSIGN_OR_RETURN(auto conn, framework::proxy::DefaultDialer()->DialContext(ctx, "tcp", options.address));
  auto result = ProbeTLSOver(ctx, *conn, options);
  conn->Close();
  return result;
}

}  // namespace zorn::diagnose
