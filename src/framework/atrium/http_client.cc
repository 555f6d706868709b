#include "framework/atrium/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <curl/curl.h>

#include "base/strings.h"
#include "base/url.h"

namespace zorn::framework::atrium {

std::string HTTPResponse::HeaderValue(const std::string& name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, reachable from curl's callbacks.
struct Exchange {
  const HTTPClient::Options* options = nullptr;
  const base::Context* ctx = nullptr;
  std::string host;            // the requested host, verified when no SNI name is sent
  std::string requestedAddr;   // "host:port" as requested
  HTTPResponse response;
  bool canceled = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  static_cast<Exchange*>(arg)->response.Body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    ex->response.Header.clear();  // a new response head (after 100 Continue, for example)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    ex->response.Header.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(arg);
  if (ex->ctx->Done()) {
    ex->canceled = true;
    return 1;  // abort the transfer
  }
  return 0;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  ex->options->tls->InstallInto(static_cast<SSL_CTX*>(ssl_ctx), &ex->host);
  return CURLE_OK;
}

curl_socket_t OnOpenSocket(void* arg, curlsocktype, struct curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(arg);
  if (!ex->options->connectHost.empty()) {
    ex->options->log.Info(base::Sprintf("Using rev-proxy dialer context for HTTP client: %s, proxyHost: %s",
                                        ex->requestedAddr.c_str(), ex->options->connectHost.c_str()));
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

// curl's CONNECT_TO entry sending every connection to `hostComponent`.
std::string ConnectToEntry(const std::string& hostComponent) {
  auto split = base::SplitHostPort(hostComponent);
  std::string host = split.ok() ? split->first : hostComponent;
  std::string port = split.ok() ? split->second : "";
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "::" + host + ":" + port;
}

std::string MethodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string w = base::ToLowerASCII(method);
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) const {
  GlobalInit();
  // The URL in error texts shows no password.
  const std::string what = MethodWord(request.Method) + " " + base::Quote(base::RedactURL(request.URL));

  auto parsed = base::ParseURL(request.URL);
  if (!parsed.ok()) return parsed.error().Wrapped(what);
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return base::Errorf("unsupported protocol scheme %s", base::Quote(parsed->Scheme).c_str()).Wrapped(what);
  }
  if (auto err = ctx.Err()) return err->Wrapped(what);

  Exchange ex;
  ex.options = &options_;
  ex.ctx = &ctx;
  ex.host = parsed->Hostname();
  std::string port = parsed->Port().empty() ? (parsed->Scheme == "https" ? "443" : "80") : parsed->Port();
  ex.requestedAddr = base::JoinHostPort(ex.host, port);

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Error("cannot create an HTTP transfer").Wrapped(what);
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.Header) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never the environment's proxies
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The library's own checks are off: the verification callback decides.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // every handshake is verified
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ex);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  struct curl_slist* connectTo = nullptr;
  if (!options_.connectHost.empty()) {
    connectTo = curl_slist_append(connectTo, ConnectToEntry(options_.connectHost).c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  }

  const std::string method = request.Method.empty() ? "GET" : request.Method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !request.Body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return err->Wrapped(what);
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) return base::Error::DeadlineExceeded().Wrapped(what);
    return base::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)).Wrapped(what);
  }
  ex.response.StatusCode = static_cast<int>(status);
  return std::move(ex.response);
}

}  // namespace zorn::framework::atrium
