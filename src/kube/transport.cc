#include "kube/transport.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kube/credentials.h"
#include "kube/log.h"
#include "kube/rate_limiter.h"

#ifndef ZORN_VERSION
#define ZORN_VERSION "v0.1.0"
#endif

namespace zorn::kube {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(data, size * n);
  return size * n;
}

// "https://host:port/prefix" split into its parts.
struct HostParts {
  std::string scheme, host, port, prefix;
};

HostParts SplitHost(std::string url) {
  HostParts p;
  auto sep = url.find("://");
  if (sep == std::string::npos) {
    p.scheme = "https";
  } else {
    p.scheme = url.substr(0, sep);
    url = url.substr(sep + 3);
  }
  auto slash = url.find('/');
  if (slash != std::string::npos) {
    p.prefix = url.substr(slash);
    url = url.substr(0, slash);
  }
  while (!p.prefix.empty() && p.prefix.back() == '/') p.prefix.pop_back();
  if (!url.empty() && url[0] == '[') {
    auto close = url.find(']');
    p.host = url.substr(0, close + 1);
    if (close + 1 < url.size() && url[close + 1] == ':') p.port = url.substr(close + 2);
  } else {
    auto colon = url.find(':');
    p.host = url.substr(0, colon);
    if (colon != std::string::npos) p.port = url.substr(colon + 1);
  }
  if (p.port.empty()) p.port = p.scheme == "http" ? "80" : "443";
  return p;
}

std::string MethodTitle(const std::string& m) {
  if (m.empty()) return m;
  std::string out = m;
  std::transform(out.begin() + 1, out.end(), out.begin() + 1, [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string DefaultUserAgent() {
  struct utsname u {};
  std::string arch = "amd64";
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "x86_64") arch = "amd64";
    else if (m == "aarch64") arch = "arm64";
    else arch = m;
  }
  return std::string("zorn-bootstrapper/") + ZORN_VERSION + " (linux/" + arch + ") kubernetes/client";
}

struct CurlTransport::Impl {
  std::shared_ptr<const RestConfig> config;
  HostParts host;
  std::string userAgent;
  std::shared_ptr<CredentialSource> credentials;
  RateLimiter limiter;
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::atomic<int64_t> connections{0};

  Impl(std::shared_ptr<const RestConfig> c)
      : config(std::move(c)), host(SplitHost(config->host)), limiter(config->qps, config->burst) {}

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareLocks[data].unlock(); }
};

base::Result<std::shared_ptr<CurlTransport>> CurlTransport::New(std::shared_ptr<const RestConfig> config) {
  if (!config) return base::Error("no REST configuration");
  if (config->host.empty()) return base::Error("host must be a URL or a host:port pair");
  GlobalInit();
  auto impl = std::make_unique<Impl>(config);
  if (impl->host.scheme != "https" && impl->host.scheme != "http") {
    return base::Errorf("host must be a URL or a host:port pair: \"%s\"", config->host.c_str());
  }
  impl->userAgent = config->userAgent.empty() ? DefaultUserAgent() : config->userAgent;
  impl->credentials = NewCredentialSource(*config);
  impl->share = curl_share_init();
  if (!impl->share) return base::Error("cannot create HTTP connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(impl)));
}

CurlTransport::CurlTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlTransport::~CurlTransport() {
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

int64_t CurlTransport::ConnectionsOpened() const { return impl_->connections.load(); }

base::Result<HttpResponse> CurlTransport::Do(const base::Context& ctx, const HttpRequest& req) {
  if (auto err = ctx.Err()) return *err;
  auto st = impl_->limiter.Wait(ctx);
  if (!st.ok()) return st.error();

  const RestConfig& cfg = *impl_->config;
  Credentials creds;
  if (impl_->credentials) {
    auto c = impl_->credentials->Get(ctx);
    if (!c.ok()) return c.error().Wrapped("getting credentials");
    creds = c.value();
  }
  if (creds.certData.empty()) {
    creds.certData = cfg.certData;
    creds.keyData = cfg.keyData;
  }

  const HostParts& hp = impl_->host;
  std::string apiPath = cfg.apiPath;
  while (!apiPath.empty() && apiPath.back() == '/') apiPath.pop_back();
  std::string path = hp.prefix + apiPath + req.path;
  std::string url = hp.scheme + "://" + hp.host + ":" + hp.port + path;
  std::string displayUrl = cfg.host;
  while (!displayUrl.empty() && displayUrl.back() == '/') displayUrl.pop_back();
  displayUrl += apiPath + req.path;

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return base::Error("cannot create HTTP request");
  }
  struct curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;

  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, impl_->userAgent.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

  // With a TLS server name the connection goes to the configured address while SNI and
  // certificate checks use the name.
  std::string connectTo;
  struct curl_slist* connectList = nullptr;
  if (!cfg.tlsServerName.empty() && hp.scheme == "https") {
    url = hp.scheme + "://" + cfg.tlsServerName + ":" + hp.port + path;
    connectTo = cfg.tlsServerName + ":" + hp.port + ":" + hp.host + ":" + hp.port;
    connectList = curl_slist_append(nullptr, connectTo.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectList);
    headers = curl_slist_append(headers, ("Host: " + hp.host + ":" + hp.port).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());

  // TLS.
  struct curl_blob caBlob {}, certBlob{}, keyBlob{};
  if (cfg.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!cfg.caData.empty()) {
    caBlob.data = const_cast<char*>(cfg.caData.data());
    caBlob.len = cfg.caData.size();
    caBlob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &caBlob);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!creds.certData.empty() && !creds.keyData.empty()) {
    certBlob.data = creds.certData.data();
    certBlob.len = creds.certData.size();
    certBlob.flags = CURL_BLOB_COPY;
    keyBlob.data = creds.keyData.data();
    keyBlob.len = creds.keyData.size();
    keyBlob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &keyBlob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Credentials.
  std::string authHeader;
  if (!creds.bearerToken.empty()) {
    authHeader = "Authorization: Bearer " + creds.bearerToken;
    headers = curl_slist_append(headers, authHeader.c_str());
  } else if (!cfg.username.empty() || !cfg.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, cfg.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, cfg.password.c_str());
  }
  headers = curl_slist_append(headers, "Accept: application/json, */*");
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (cfg.timeoutMillis > 0) {
    auto t = base::Clock::now() + std::chrono::milliseconds(cfg.timeoutMillis);
    if (!deadline || t < *deadline) deadline = t;
  }

  // Run the transfer on a private multi handle so that a cancelled context can wake the wait.
  std::atomic<bool> canceled{false};
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false, timedOut = false;
  {
    base::DoneRegistration reg = ctx.OnDone([&canceled, multi] {
      canceled = true;
      curl_multi_wakeup(multi);
    });
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (canceled) break;
      int waitMs = 1000;
      if (deadline) {
        auto now = base::Clock::now();
        if (now >= *deadline) {
          timedOut = true;
          break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      if (canceled) break;
    }
  }
  long status = 0;
  char* ctype = nullptr;
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ctype);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  impl_->connections += connects;
  std::string contentType = ctype ? ctype : "";
  // The API server's warnings (deprecated APIs and the like) go to the library's log.
  for (size_t i = 0;; ++i) {
    struct curl_header* h = nullptr;
    if (curl_easy_header(easy, "Warning", i, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) break;
    LogLine("Warning: " + WarningText(h->value));
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectList);
  // The header held the token; wipe the copy.
  std::fill(authHeader.begin(), authHeader.end(), '\0');

  if (!finished) {
    if (auto err = ctx.Err()) return *err;
    if (timedOut) {
      // The caller's deadline ended the request (its timer may not have fired yet).
      if (ctx.Deadline() && *ctx.Deadline() <= *deadline) return base::Error::DeadlineExceeded();
      return base::Errorf("%s \"%s\": net/http: request canceled (Client.Timeout exceeded)",
                          MethodTitle(req.method).c_str(), displayUrl.c_str());
    }
    return base::Errorf("%s \"%s\": %s", MethodTitle(req.method).c_str(), displayUrl.c_str(), errbuf);
  }
  if (result != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return base::Errorf("%s \"%s\": %s", MethodTitle(req.method).c_str(), displayUrl.c_str(), why.c_str());
  }
  if (status == 401 && impl_->credentials) impl_->credentials->Invalidate();
  HttpResponse resp;
  resp.status = static_cast<int>(status);
  resp.body = std::move(body);
  resp.contentType = std::move(contentType);
  return resp;
}

}  // namespace zorn::kube
