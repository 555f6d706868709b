#include "framework/imageregistry/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "http/curl.h"

namespace zorn::framework::imageregistry {

const std::string& HttpResponse::Header(const std::string& lowerName) const {
  static const std::string kEmpty;
  auto it = headers.find(lowerName);
  return it == headers.end() ? kEmpty : it->second;
}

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
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) out.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// The registry's transport: an option set on the shared HTTP layer.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(const TransportOptions& opts) {
    http::Options o;
    o.maxBodyBytes = opts.maxBodyBytes;
    o.followRedirects = true;
    o.connectTimeout = opts.connectTimeout;
    o.userAgent = opts.userAgent;
    o.resolve = opts.resolve;
    o.proxyFromEnvironment = !opts.caBundle.has_value();
    if (opts.caBundle) {
      auto certs = std::make_shared<std::vector<std::unique_ptr<X509, X509Deleter>>>(ParseCertificates(*opts.caBundle));
      o.sslContextHook = [certs](SSL_CTX* ctx, const http::Request&) -> base::Result<void> {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return base::Error("out of memory");
        for (const auto& c : *certs) X509_STORE_add_cert(store, c.get());
        SSL_CTX_set_cert_store(ctx, store);  // replaces every other root
        return {};
      };
    }
    auto t = http::CurlTransport::New(std::move(o));
    if (t.ok()) http_ = t.value();
  }

  base::Result<HttpResponse> RoundTrip(const base::Context& ctx, const HttpRequest& req) override;

 private:
  std::shared_ptr<http::CurlTransport> http_;
};

base::Result<HttpResponse> CurlTransport::RoundTrip(const base::Context& ctx, const HttpRequest& req) {
  if (!http_) return base::Error("failed to initialise the HTTP client");
  if (auto err = ctx.Err()) return *err;
  http::Request hreq;
  hreq.method = req.method;
  hreq.url = req.url;
  hreq.headers = req.headers;
  if (req.method != "GET" && req.method != "HEAD") hreq.body = req.body;
  auto result = http_->Do(ctx, hreq);
  if (!result.ok()) return result.error().Wrapped(req.method + " " + req.url);
  http::Response& r = result.value();
  HttpResponse resp;
  resp.status = r.status;
  resp.statusText = std::move(r.statusText);
  resp.body = std::move(r.body);
  resp.effectiveUrl = std::move(r.effectiveUrl);
  for (auto& [name, value] : r.headers) {
    std::string lower = base::ToLowerASCII(name);
    resp.headers.emplace(lower, value);
    resp.allHeaders.emplace_back(std::move(lower), std::move(value));
  }
  return resp;
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(const TransportOptions& opts) { return std::make_shared<CurlTransport>(opts); }

}  // namespace zorn::framework::imageregistry
