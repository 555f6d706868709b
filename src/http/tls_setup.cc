#include "http/tls_setup.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <boost/asio/buffer.hpp>

#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::http {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

bool IsAddress(const std::string& name) {
  // Sixteen bytes hold either family: inet_pton writes 4 for IPv4 and 16 for IPv6.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The OpenSSL library that raised the error of a failed load.
int LibraryOf(const error_code& ec) {
  return ERR_GET_LIB(static_cast<unsigned long>(ec.value()));  // NOLINT(runtime/int): OpenSSL's type
}

// Adds every certificate of `pem` to the context's store; fails when there is none.
base::Status TrustPEM(asio::ssl::context& ctx, const std::string& pem) {
  error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem), ec);
  ERR_clear_error();
  if (ec) return base::Error("no certificate in the CA data");
  return base::Ok();
}

// The certificate chain and private key of `pair`, offered to servers that ask.
base::Status UsePair(asio::ssl::context& ctx, const KeyPair& pair) {
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(pair.cert_pem), ec);
  if (ec) {
    ERR_clear_error();
    return base::Error("client certificate: no certificate in the PEM data");
  }
  ctx.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem, ec);
  ERR_clear_error();
  // A key that was read but refused (by the certificate check, or by TLS) is another
  // certificate's key; any other failure means there was no key to read.
  if (ec && LibraryOf(ec) != ERR_LIB_X509 && LibraryOf(ec) != ERR_LIB_SSL) {
    return base::Error("client certificate: no private key in the PEM data");
  }
  // A key of another type than the certificate's is taken without a check; this one makes it.
  if (ec || SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return base::Error("client certificate: the private key does not match the certificate");
  }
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

base::Result<std::unique_ptr<asio::ssl::context>> NewClientContext(const Options& options,
                                                                   const std::optional<KeyPair>& client_key_pair,
                                                                   const Request& request) {
  SSL_CTX* handle = SSL_CTX_new(TLS_client_method());
  if (handle == nullptr) return base::Error("cannot create a TLS context");
  auto ctx = std::make_unique<asio::ssl::context>(handle);  // owns the handle from here on
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_mode(handle, SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(handle, kAlpn, sizeof kAlpn);
  if (options.insecure_skip_verify) {
    SSL_CTX_set_verify(handle, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    if (options.ca_pem) {
      ZORN_RETURN_IF_ERROR(TrustPEM(*ctx, *options.ca_pem));
    } else if (options.ca_file) {
      error_code ec;
      ctx->load_verify_file(*options.ca_file, ec);
      ERR_clear_error();
      if (ec) return base::Errorf("cannot read CA file %s", base::Quote(*options.ca_file).c_str());
    } else {
      SSL_CTX_set1_cert_store(handle, SystemRoots());
    }
  }
  if (client_key_pair && !client_key_pair->cert_pem.empty() && !client_key_pair->key_pem.empty()) {
    ZORN_RETURN_IF_ERROR(UsePair(*ctx, *client_key_pair));
  }
  if (options.ssl_context_hook) {
    ZORN_RETURN_IF_ERROR(options.ssl_context_hook(handle, request));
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
