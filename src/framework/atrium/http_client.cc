#include "framework/atrium/http_client.h"

#include <openssl/ssl.h>

#include "base/status_macros.h"
#include "base/strings.h"
#include "base/url.h"

namespace zorn::framework::atrium {

namespace {

// The host a request's connection verifies when no SNI name is sent (an IP address).
std::string RequestedHost(const http::Request& req) {
  auto parsed = base::ParseURL(req.url);
  return parsed.ok() ? parsed->Hostname() : "";
}

// "host:port" as requested.
std::string RequestedAddr(const http::Request& req) {
  auto parsed = base::ParseURL(req.url);
  if (!parsed.ok()) return "";
  std::string port = parsed->Port().empty() ? (parsed->scheme == "https" ? "443" : "80") : parsed->Port();
  return base::JoinHostPort(parsed->Hostname(), port);
}

void FreeName(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }  // NOLINT

// An OpenSSL context slot holding the fallback name, so it lives as long as the context.
int NameIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeName);
  return kIndex;
}

http::Options HTTPOptions(const HTTPClient::Options& options) {
  http::Options o;
  o.connect_timeout = std::chrono::milliseconds(0);  // no bound of its own but the request's
  // The library's own checks are off: the verification callback decides, on every handshake.
  o.insecure_skip_verify = true;
  o.session_cache = false;
  std::shared_ptr<const TLSConfig> tls = options.tls;
  o.ssl_context_hook = [tls](SSL_CTX* ctx, const http::Request& req) -> base::Result<void> {
    auto* name = new std::string(RequestedHost(req));
    SSL_CTX_set_ex_data(ctx, NameIndex(), name);  // freed with the context
    if (tls) tls->InstallInto(ctx, name);
    return {};
  };
  o.connect_host = options.connect_host;
  if (!options.connect_host.empty()) {
    logconfig::Logger log = options.log;
    std::string proxy_host = options.connect_host;
    o.on_new_connection = [log, proxy_host](const http::Request& req) {
      log.Info(base::Sprintf("Using rev-proxy dialer context for HTTP client: %s, proxyHost: %s",
                             RequestedAddr(req).c_str(), proxy_host.c_str()));
    };
  }
  return o;
}

std::string MethodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string w = base::ToLowerASCII(method);
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

HTTPClient::HTTPClient(Options options) : options_(std::move(options)) {
  auto t = http::Client::New(HTTPOptions(options_));
  if (t.ok()) http_ = t.value();
}

base::Result<http::Response> HTTPClient::Do(const base::Context& ctx, const http::Request& request) {
  // The URL in error texts shows no password.
  const std::string what = MethodWord(request.method) + " " + base::Quote(base::RedactURL(request.url));

  ZORN_ASSIGN_OR_RETURN(auto parsed, base::ParseURL(request.url), what);
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return base::Errorf("unsupported protocol scheme %s", base::Quote(parsed.scheme).c_str()).Wrapped(what);
  }
  if (auto err = ctx.Err()) return err->Wrapped(what);
  if (!http_) return base::Error("cannot create an HTTP transfer").Wrapped(what);

  http::Request req = request;
  if (req.method.empty()) req.method = "GET";
  auto result = http_->Do(ctx, req);
  if (!result.ok()) return result.error().Wrapped(what);
  return result;
}

}  // namespace zorn::framework::atrium
