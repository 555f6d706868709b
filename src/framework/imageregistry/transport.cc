#include "framework/imageregistry/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zorn::framework::imageregistry {

const std::string& HttpResponse::Header(const std::string& lowerName) const {
  static const std::string kEmpty;
  auto it = headers.find(lowerName);
  return it == headers.end() ? kEmpty : it->second;
}

namespace {

std::once_flag g_curl_init;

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

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(const TransportOptions& opts) : opts_(opts) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (opts_.caBundle) certs_ = ParseCertificates(*opts_.caBundle);
  }
  ~CurlTransport() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  base::Result<HttpResponse> RoundTrip(const base::Context& ctx, const HttpRequest& req) override;

 private:
  struct Call {
    HttpResponse resp;
    size_t limit = 0;
    bool tooLarge = false;
  };

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t len = size * n;
    if (call->resp.body.size() + len > call->limit) {
      call->tooLarge = true;
      return 0;
    }
    call->resp.body.append(data, len);
    return len;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim answer): start over.
      call->resp.headers.clear();
      call->resp.allHeaders.clear();
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      call->resp.statusText = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return len;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    const size_t b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    call->resp.headers.emplace(name, value);
    call->resp.allHeaders.emplace_back(std::move(name), std::move(value));
    return len;
  }

  static CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<CurlTransport*>(user);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (const auto& c : self->certs_) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // replaces every other root
    return CURLE_OK;
  }

  TransportOptions opts_;
  std::vector<std::unique_ptr<X509, X509Deleter>> certs_;
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist MakeList(const std::vector<std::string>& items) {
  curl_slist* l = nullptr;
  for (const auto& s : items) l = curl_slist_append(l, s.c_str());
  return Slist(l);
}

base::Result<HttpResponse> CurlTransport::RoundTrip(const base::Context& ctx, const HttpRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  if (multi_ == nullptr || easy_ == nullptr) return base::Error("failed to initialise the HTTP client");
  if (auto err = ctx.Err()) return *err;

  CURL* h = easy_;
  curl_easy_reset(h);
  Call call;
  call.limit = opts_.maxBodyBytes;

  std::vector<std::string> header_lines;
  for (const auto& [k, v] : req.headers) header_lines.push_back(k + ": " + v);
  header_lines.emplace_back("Expect:");
  Slist headers = MakeList(header_lines);
  Slist resolve = MakeList(opts_.resolve);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, req.method == "HEAD" ? 1L : 0L);
  if (req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlTransport::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));  // NOLINT
  curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left)));  // NOLINT
  }
  if (opts_.caBundle) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  }

  if (curl_multi_add_handle(multi_, h) != CURLM_OK) return base::Error("failed to start the HTTP request");
  CURLM* multi = multi_;
  base::DoneRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  std::optional<base::Error> failure;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      failure = base::Error("HTTP client failure");
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (auto err = ctx.Err()) {
      failure = *err;
      break;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  wake.Reset();
  curl_multi_remove_handle(multi_, h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  const std::string method = req.method;
  if (failure) return failure->Wrapped(method + " " + req.url);
  if (result != CURLE_OK) {
    if (auto err = ctx.Err()) return err->Wrapped(method + " " + req.url);
    if (call.tooLarge) return base::Errorf("%s %s: response body exceeds %zu bytes", method.c_str(), req.url.c_str(), call.limit);
    return base::Errorf("%s %s: %s", method.c_str(), req.url.c_str(),
                        errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &call.resp.status);
  char* eff = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) call.resp.effectiveUrl = eff;
  return std::move(call.resp);
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(const TransportOptions& opts) { return std::make_shared<CurlTransport>(opts); }

}  // namespace zorn::framework::imageregistry
