/*
 * Checks the server certificate of gRPC and HTTP connections with one routine, TLSConfig::Verify,
 * in place of each library's own check. On the gRPC side ChannelCredentials installs
 * CallbackVerifier; on the OpenSSL side InstallInto installs CertVerifyCallback. Both turn what
 * the peer sent into a CertChain with the leaf first and pass it to VerifyConnection, which runs
 * Verify and reports the outcome to the observer. The CA bundle is read again at each
 * verification, so a replaced file counts from the next handshake on. Each side keeps its own copy
 * of the TLSConfig, so the original may go away earlier.
 */
#include "framework/atrium/tls.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace zorn::framework::atrium {

// ---- CertChain ----

CertChain::CertChain(CertChain&& other) noexcept : certs_(std::move(other.certs_)) { other.certs_.clear(); }

// The references held so far are released before the new ones are taken over. Without the
// self-assignment test, a chain moved onto itself would keep pointers it had just freed. Clearing
// `other` makes sure its destructor does not free the same certificates again.
CertChain& CertChain::operator=(CertChain&& other) noexcept {
  if (this != &other) {
    for (X509* c : certs_) X509_free(c);
    certs_ = std::move(other.certs_);
    other.certs_.clear();
  }
  return *this;
}

CertChain::~CertChain() {
  for (X509* c : certs_) X509_free(c);
}

// Takes a reference of its own, so the caller keeps, and still has to release, the one it holds.
// `cert` must not be null.
void CertChain::Add(X509* cert) {
  X509_up_ref(cert);
  certs_.push_back(cert);
}

// Walks through the PEM blocks and keeps the certificates in the order of the text, which matters
// to Verify because it takes the first one as the leaf. Blocks with another label, such as a
// private key, are skipped, as are certificates that do not decode. Text without a certificate
// gives an empty chain.
CertChain CertChain::FromPEM(const std::string& pem) {
  CertChain chain;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return chain;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the input and a malformed block both end the loop here; the certificates read
    // before it are kept.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given, so it gets a copy and `data` can still be freed
      // below.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) chain.certs_.push_back(cert);  // owned
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The loop ends with a failed read, which leaves an entry in OpenSSL's error queue of this
  // thread. Left there, it could be taken for the error of a later TLS operation.
  ERR_clear_error();
  return chain;
}

// The stack stays with the caller, since Add takes separate references; a null stack gives an
// empty chain.
CertChain CertChain::FromStack(STACK_OF(X509) * certs) {
  CertChain chain;
  if (certs == nullptr) return chain;
  for (int i = 0; i < sk_X509_num(certs); ++i) chain.Add(sk_X509_value(certs, i));
  return chain;
}

// ---- verification ----

namespace {

// The wildcard flag lets a star stand only for a whole label: "*" at the front of a name can
// match, "w*" cannot.
constexpr unsigned int kHostCheckFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Errorf("read %s: %s", path.c_str(), std::strerror(errno));
  return data;
}

// Several OpenSSL codes share one text, for instance expired and not yet valid. A caller that must
// tell them apart uses the code Verify hands out beside the status. `host` appears only in the
// mismatch text.
base::Error VerifyError(int code, const std::string& host) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return base::Errorf("x509: certificate is not valid for %s", host.c_str());
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return base::Error("x509: certificate signed by unknown authority");
    case X509_V_ERR_INVALID_PURPOSE:
      return base::Error("x509: certificate specifies an incompatible key usage");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return base::Error("x509: certificate has expired or is not yet valid");
    default:
      return base::Errorf("x509: %s", X509_verify_cert_error_string(code));
  }
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Frees the stack but not the certificates in it, which still belong to the peer's CertChain.
struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Adds every certificate of `pem` to `store`; false when none parses.
bool AppendCertsFromPEM(X509_STORE* store, const std::string& pem) {
  CertChain certs = CertChain::FromPEM(pem);
  // The store takes its own reference to each certificate, so it keeps them after `certs` releases
  // its own on return.
  for (X509* c : certs.certs()) X509_STORE_add_cert(store, c);
  ERR_clear_error();
  return !certs.empty();
}

}  // namespace

// Strips the port and the brackets: "localhost:7710" gives "localhost" and "[::1]:443" gives
// "::1". Two or more colons without brackets mean a bare IPv6 address, so "::1" is returned whole.
// An opening bracket that is never closed leaves the name unchanged, and ":443" gives an empty
// host, which Verify refuses.
std::string ServerNameHost(const std::string& name) {
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    return close == std::string::npos ? name : name.substr(1, close - 1);
  }
  auto colon = name.find(':');
  if (colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) return name.substr(0, colon);
  return name;
}

// The buffer has the 16 bytes of an IPv6 address, the larger of the two forms. A bracketed address
// does not parse, so ServerNameHost has to run first.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Opens no file: a wrong bundle path is first noticed by ChannelCredentials, which passes over it,
// or by Verify, which refuses the connection.
TLSConfig::TLSConfig(logconfig::Logger log, std::string ca_bundle_path, std::optional<std::string> extra_root_pem,
                     HandshakeObserver observer)
    : log_(std::move(log)),
      ca_bundle_path_(std::move(ca_bundle_path)),
      extra_root_pem_(std::move(extra_root_pem)),
      observer_(std::move(observer)) {}

// Logs the cause and returns it wrapped in the same context. Every refusal of Verify goes through
// here, so its callers need not log it again.
base::Status TLSConfig::Fail(const base::Error& cause, const char* context) const {
  log_.WithError(cause).Error(context);
  return cause.Wrapped(context);
}

base::Status TLSConfig::VerifyConnection(const std::string& server_name, const CertChain& peer, int* x509_error) const {
  // Verify writes through its pointer without a null test, so it gets this local, and only then is
  // the caller's optional pointer filled. The code stays 0 unless X509_verify_cert itself refused
  // the chain; an error status with code 0 thus means that the check failed before that step.
  int code = 0;
  base::Status status = Verify(server_name, peer, &code);
  if (x509_error != nullptr) *x509_error = code;
  // The observer runs on the handshake's own thread, for accepted and refused certificates alike,
  // before the result is returned.
  if (observer_) observer_(HandshakeVerification{server_name, peer, status, code});
  return status;
}

base::Status TLSConfig::Verify(const std::string& server_name, const CertChain& peer, int* x509_error) const {
  if (peer.empty()) return Fail(base::Error("empty PeerCertificates received"), "cannot verify the TLS connection");

  auto ca = ReadFile(ca_bundle_path_);
  if (!ca.ok()) return Fail(ca.error(), "read YARROW Root CA from file");

  std::unique_ptr<X509_STORE, StoreDeleter> roots(X509_STORE_new());
  // Extra roots that were given but hold no certificate are an error; the check does not fall back
  // to the CA bundle alone.
  if (extra_root_pem_.has_value() && !AppendCertsFromPEM(roots.get(), *extra_root_pem_)) {
    return Fail(base::Error("cannot append proxy TLS root CA bundle to x509.CertPool"), "invalid proxy config");
  }
  if (!AppendCertsFromPEM(roots.get(), *ca)) {
    return Fail(base::Error("cannot append YARROW TLS root CA bundle to x509.CertPool"), "invalid YARROW TLS config");
  }

  std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
  // Starts at 1 because entry 0 is the leaf. With three certificates, entries 1 and 2 go in; they
  // can help to build a path to a root but are not trusted themselves. The push takes no
  // reference, so `peer` has to outlive the stack.
  for (size_t i = 1; i < peer.certs().size(); ++i) sk_X509_push(intermediates.get(), peer.certs()[i]);

  const std::string host = ServerNameHost(server_name);
  // OpenSSL skips the name check altogether when it is given an empty host name, so a certificate
  // for any host would pass if this case went on.
  if (host.empty())
    return Fail(base::Error("x509: no server name to verify the certificate for"), "verify TLS connection");

  // The context only points to the store, the stack and the leaf. Being declared after the store
  // and the stack, it is destroyed before them.
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), peer.certs()[0], intermediates.get()) != 1) {
    ERR_clear_error();
    return Fail(base::Error("x509: cannot set up the certificate verification"), "verify TLS connection");
  }
  // The parameters belong to the context and are not freed here. They have to be set before
  // X509_verify_cert runs.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any certificate of the root pool is a trust anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // A leaf whose extended key usage allows only client authentication is refused as an invalid
  // purpose.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Only the subject-alternative names count: a certificate that names the host in its
  // subject's common name alone is refused like one for another name.
  X509_VERIFY_PARAM_set_hostflags(param, kHostCheckFlags);
  if (IsIPAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  int ok = X509_verify_cert(ctx.get());
  // The code is stored in the context, not in the error queue, so clearing the queue next does not
  // lose it.
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok != 1) {
    *x509_error = code;
    return Fail(VerifyError(code, host), "verify TLS connection");
  }
  return base::Ok();
}

// ---- gRPC ----

namespace {

class CallbackVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit CallbackVerifier(std::shared_ptr<const TLSConfig> config) : config_(std::move(config)) {}

  // Returning true tells gRPC that the verdict is already in `sync_status`, so the callback must
  // not be called as well.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    grpc::string_ref full = request->peer_cert_full_chain();
    grpc::string_ref leaf = request->peer_cert();
    // When gRPC supplies no full chain, the leaf alone is checked; it then passes only if a root
    // issued it directly or it is itself in the root pool. The string_ref values carry a length
    // and need no terminator, hence the copies by pointer and size.
    CertChain chain = CertChain::FromPEM(full.empty() ? std::string(leaf.data(), leaf.size())
                                                      : std::string(full.data(), full.size()));
    grpc::string_ref target = request->target_name();
    base::Status st = config_->VerifyConnection(std::string(target.data(), target.size()), chain);
    *sync_status = st.ok() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().Text());
    return true;  // done synchronously
  }

  // There is nothing to cancel, as Verify has finished by the time it returns.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}

 private:
  std::shared_ptr<const TLSConfig> config_;
};

// The certificates of the CA bundle file and of the extra roots, written out again as PEM; none
// when either does not read or holds no certificate (the check at the handshake then says why).
std::optional<std::string> RootsPEM(const std::string& ca_path, const std::optional<std::string>& extra_pem) {
  // Writing the certificates out again, rather than passing the file on, leaves out everything
  // else it holds, such as comments or keys.
  auto ca = ReadFile(ca_path);
  if (!ca.ok()) return std::nullopt;
  CertChain certs = CertChain::FromPEM(*ca);
  if (certs.empty()) return std::nullopt;
  std::string out;
  auto append = [&out](const CertChain& chain) {
    for (X509* c : chain.certs()) {
      BIO* bio = BIO_new(BIO_s_mem());
      if (bio == nullptr) return false;
      char* data = nullptr;
      bool ok = PEM_write_bio_X509(bio, c) == 1;
      long len = BIO_get_mem_data(bio, &data);
      // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
      if (ok && len > 0) out.append(data, static_cast<size_t>(len));
      BIO_free(bio);
      if (!ok) return false;
    }
    return true;
  };
  // When either part fails, nothing is returned, not even the roots already written to `out`.
  if (extra_pem.has_value()) {
    CertChain extra = CertChain::FromPEM(*extra_pem);
    if (extra.empty() || !append(extra)) return std::nullopt;
  }
  if (!append(certs)) return std::nullopt;
  ERR_clear_error();
  return out;
}

}  // namespace

std::shared_ptr<grpc::ChannelCredentials> TLSConfig::ChannelCredentials() const {
  // The credentials can outlive this object, so the verifier shares ownership of a copy.
  auto self = std::make_shared<const TLSConfig>(*this);
  grpc::experimental::TlsChannelCredentialsOptions options;
  // With gRPC's own chain check and per-call host check switched off, the custom verifier has to
  // cover both the chain and the host name.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<CallbackVerifier>(self));
  // Without roots of its own, gRPC loads and parses the whole system trust store for each channel,
  // most of the cost of a run, although the check above is the only one that decides. Handing it
  // the service's own roots skips that; when the bundle cannot be read now, the check reports it
  // at the handshake.
  if (auto roots = RootsPEM(ca_bundle_path_, extra_root_pem_)) {
    // These roots are a snapshot taken now. A bundle replaced later does not reach gRPC through
    // them, but Verify reads the file itself.
    options.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*roots));
    // Setting the provider is not enough; this call makes gRPC ask it for root certificates.
    options.watch_root_certs();
  }
  return grpc::experimental::TlsCredentials(options);
}

// ---- OpenSSL (HTTP client) ----

namespace {

// Holds a copy of the config but only borrows the name, which has to live as long as the SSL
// context. FreeHook does not read the name, so the order in which the context's slots are released
// does not matter.
struct OpenSSLHook {
  TLSConfig config;
  const std::string* fallback_name = nullptr;
};

// The slot exists in every SSL_CTX of the process, so OpenSSL may call this with a null pointer
// for a context without a hook; delete then does nothing.
void FreeHook(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  delete static_cast<OpenSSLHook*>(ptr);
}

// The static makes the process register a single slot, at the first call and once even with
// several threads; registering at each call would add a new slot every time.
int HookIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHook);
  return kIndex;
}

// Takes the place of OpenSSL's whole chain verification: 1 accepts the certificate and 0 ends the
// handshake.
int CertVerifyCallback(X509_STORE_CTX* store_ctx, void* arg) {
  auto* hook = static_cast<OpenSSLHook*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The name sent to the server is the one verified. Clients send none for an IP address, and the
  // fallback name then stands in; if that is missing too, the empty name makes Verify refuse.
  const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  std::string name = sni != nullptr ? std::string(sni) : (hook->fallback_name ? *hook->fallback_name : "");

  CertChain chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (leaf != nullptr) chain.Add(leaf);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    // On a client the untrusted stack holds everything the server sent, the leaf included. The
    // leaf was already put first, so its second copy is skipped: {leaf, A} gives the chain {leaf,
    // A}, not {leaf, leaf, A}.
    if (leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
    chain.Add(c);
  }
  if (hook->config.VerifyConnection(name, chain).ok()) return 1;
  // OpenSSL gets only this general code; the precise cause has already been logged by Fail.
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

void TLSConfig::InstallInto(SSL_CTX* ctx, const std::string* fallback_name) const {
  auto* hook = new OpenSSLHook{*this, fallback_name};
  SSL_CTX_set_ex_data(ctx, HookIndex(), hook);  // freed with the context
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even after the callback had
  // returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL does not run this callback when a session is resumed, so connections are verified one
  // by one only as long as sessions are not reused.
  SSL_CTX_set_cert_verify_callback(ctx, CertVerifyCallback, hook);
}

std::shared_ptr<const TLSConfig> NewTLSConfig(logconfig::Logger log, std::string ca_bundle_path,
                                              std::optional<std::string> extra_root_pem, HandshakeObserver observer) {
  return std::make_shared<const TLSConfig>(std::move(log), std::move(ca_bundle_path), std::move(extra_root_pem),
                                           std::move(observer));
}

}  // namespace zorn::framework::atrium
