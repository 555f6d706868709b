/*
 * Builds the HTTP transport for registry traffic from a set of options. A CA bundle is parsed once
 * and installed as the root store through a hook on the TLS context, and a positive request
 * timeout wraps the client in BoundedTransport. The result is null when the client cannot be
 * created, so users must check it.
 */
#include "framework/imageregistry/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "http/client.h"

namespace zorn::framework::imageregistry {

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificates of a PEM bundle; blocks of other types and undecodable ones are skipped.
std::vector<std::unique_ptr<X509, X509Deleter>> ParseCertificates(const std::string& pem) {
  std::vector<std::unique_ptr<X509, X509Deleter>> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;  // NOLINT(runtime/int)
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string(name) == "CERTIFICATE" && (header == nullptr || header[0] == '\0')) {
      // d2i_X509 advances the pointer it is given; the copy keeps the original for OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) out.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the bundle leaves an error in OpenSSL's per-thread queue, where a later
  // TLS call could mistake it for its own.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Gives every request that names no bound of its own the bound of the options.
class BoundedTransport : public http::Transport {
 public:
  BoundedTransport(std::shared_ptr<http::Transport> next, std::chrono::milliseconds timeout)
      : next_(std::move(next)), timeout_(timeout) {}

  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override {
    if (req.timeout.count() > 0) return next_->Do(ctx, req);
    http::Request bounded = req;
    bounded.timeout = timeout_;
    auto resp = next_->Do(ctx, bounded);
    // The copy may hold the registry's credentials.
    for (auto& header : bounded.headers) std::fill(header.second.begin(), header.second.end(), '\0');
    return resp;
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<http::Transport> NewRegistryTransport(const TransportOptions& opts) {
  http::Options o;
  o.max_body_bytes = opts.max_body_bytes;
  o.follow_redirects = true;
  o.connect_timeout = opts.connect_timeout;
  o.user_agent = opts.user_agent;
  o.resolve = opts.resolve;
  if (!opts.ca_bundle) o.proxy = opts.proxy;
  if (opts.ca_bundle) {
    // Shared ownership keeps the lambda copyable and the certificates alive as long as the hook.
    auto certs = std::make_shared<std::vector<std::unique_ptr<X509, X509Deleter>>>(ParseCertificates(*opts.ca_bundle));
    o.ssl_context_hook = [certs](SSL_CTX* ctx, const http::Request&) -> base::Result<void> {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) return base::Error("out of memory");
      // The store takes its own reference to each certificate, so the list can serve further
      // contexts.
      for (const auto& c : *certs) X509_STORE_add_cert(store, c.get());
      // The context takes ownership of the store, so it is not freed here.
      SSL_CTX_set_cert_store(ctx, store);  // replaces every other root
      return {};
    };
  }
  auto t = http::Client::New(std::move(o));
  if (!t.ok()) return nullptr;
  if (opts.request_timeout.count() > 0) return std::make_shared<BoundedTransport>(*t, opts.request_timeout);
  return *t;
}

}  // namespace zorn::framework::imageregistry
