/*
 * Prepares OpenSSL for client handshakes and explains their failures. NewClientContext sets
 * protocol limits, trust and the client pair on a context, then lets the hook adjust it.
 * SetPeerName works on a single SSL and must run before its handshake, since it sets both the SNI
 * and the name the certificate check expects. HandshakeFailure reads the verdict afterwards.
 * OpenSSL's error queue belongs to the thread, so failure paths clear it to keep stale entries
 * from being blamed on a later call.
 */
#include "http/tls_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::http {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioDeleter> MemoryBio(const std::string& pem) {
  // The BIO reads the string's bytes in place without copying them, so `pem` must outlive it.
  return std::unique_ptr<BIO, BioDeleter>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

bool IsAddress(const std::string& name) {
  // Sixteen bytes hold either family: inet_pton writes 4 for IPv4 and 16 for IPv6.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Adds every certificate of `pem` to the context's store; fails when there is none.
base::Status TrustPem(SSL_CTX* ctx, const std::string& pem) {
  // Borrowed from the context, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto bio = MemoryBio(pem);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to what it accepted, so the one from the PEM reader is
    // dropped either way.
    X509_free(cert);
  }
  // The loop ends when the reader finds no further certificate, which itself leaves an error
  // queued.
  ERR_clear_error();
  if (added == 0) return base::Error("no certificate in the CA data");
  return base::Ok();
}

// The certificate chain and private key of `pair`, offered to servers that ask.
base::Status UsePair(SSL_CTX* ctx, const KeyPair& pair) {
  auto certs = MemoryBio(pair.cert_pem);
  std::unique_ptr<X509, X509Deleter> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  // The certificate is set first: the chain list below belongs to the current certificate, and the
  // key is compared with it.
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    ERR_clear_error();
    return base::Error("client certificate: no certificate in the PEM data");
  }
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // The context takes over this reference, so there is no X509_free as in TrustPem.
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  auto keys = MemoryBio(pair.key_pem);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Error("client certificate: no private key in the PEM data");
  }
  // OpenSSL refuses a key that does not belong to the certificate already set.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error("client certificate: the private key does not match the certificate");
  }
  ERR_clear_error();
  return base::Ok();
}

// The system's trust roots, read once: the bundle Debian's ca-certificates writes (where the
// image has it too), and OpenSSL's own default places (SSL_CERT_FILE and SSL_CERT_DIR included).
X509_STORE* SystemRoots() {
  // Built on first use and kept for the life of the process, so later changes to the system bundle
  // are not picked up.
  static X509_STORE* const kStore = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    X509_STORE_load_file(s, "/etc/ssl/certs/ca-certificates.crt");
    // Either source may be absent, and a failed load is not an error here.
    ERR_clear_error();
    return s;
  }();
  return kStore;
}

}  // namespace

base::Result<SslCtxPtr> NewClientContext(const Options& options, const std::optional<KeyPair>& client_key_pair,
                                         const Request& request) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Error("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Idle connections give back their read and write buffers, which saves memory when many are kept
  // open.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // ALPN's wire form puts a length byte before each name: 8 for the eight characters of
  // "http/1.1".
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  if (options.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A configured CA replaces the system roots instead of adding to them, and ca_pem wins over
    // ca_file.
    if (options.ca_pem) {
      ZORN_RETURN_IF_ERROR(TrustPem(ctx.get(), *options.ca_pem));
    } else if (options.ca_file) {
      if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file->c_str(), nullptr) != 1) {
        ERR_clear_error();
        return base::Errorf("cannot read CA file %s", base::Quote(*options.ca_file).c_str());
      }
    } else {
      // Takes a reference to the one shared store, so freeing this context leaves it alive; a
      // certificate added to it would be trusted by the other contexts using it too.
      SSL_CTX_set1_cert_store(ctx.get(), SystemRoots());
    }
  }
  // With either half empty, no client certificate is set up.
  if (client_key_pair && !client_key_pair->cert_pem.empty() && !client_key_pair->key_pem.empty()) {
    ZORN_RETURN_IF_ERROR(UsePair(ctx.get(), *client_key_pair));
  }
  // Runs after the other settings so that it can override them; its error discards the context.
  if (options.ssl_context_hook) {
    ZORN_RETURN_IF_ERROR(options.ssl_context_hook(ctx.get(), request));
  }
  return ctx;
}

base::Status SetPeerName(SSL* ssl, const std::string& name, bool verify) {
  const bool address = IsAddress(name);
  if (!address && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return base::Errorf("invalid TLS server name %s", base::Quote(name).c_str());
  }
  if (!verify) return base::Ok();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Names come from the subject alternative names alone: a certificate without a DNS name is not
  // valid for any host name, whatever its Common Name says.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) {
    ERR_clear_error();
    return base::Errorf("invalid TLS server name %s", base::Quote(name).c_str());
  }
  return base::Ok();
}

std::string HandshakeFailure(SSL* ssl, const std::string& name, const std::string& cause) {
  // The result stays X509_V_OK until a check fails, so a handshake that broke for another reason,
  // such as a closed connection, reports `cause`.
  const long code = SSL_get_verify_result(ssl);  // NOLINT(runtime/int): OpenSSL's type
  switch (code) {
    case X509_V_OK:
      return "tls handshake: " + cause;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "tls: failed to verify certificate: x509: certificate is not valid for " + name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    // These codes share one meaning: no path from the certificate to a trusted root.
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority (" +
             std::string(X509_verify_cert_error_string(code)) + ")";
    default:
      return "tls: failed to verify certificate: x509: " + std::string(X509_verify_cert_error_string(code));
  }
}

}  // namespace zorn::http
