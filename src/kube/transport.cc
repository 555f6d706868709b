/*
 * Sends API server requests through a wrapped HTTP transport, after turning the configured host
 * into a fixed origin and path prefix. Construction checks the host and builds the credential
 * source once. Each call to Do then waits for the rate limiter, fetches credentials, completes a
 * private copy of the request and hands it down. The limiter and the credential source are shared
 * by the calls on one transport, while everything built for a single request is local to that
 * call. A 401 answer feeds back into the credential source.
 */
#include "kube/transport.h"

#include <sys/utsname.h>

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/status_macros.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/client.h"
#include "kube/credentials.h"
#include "kube/log.h"
#include "kube/rate_limiter.h"

// The program's version, from the project's (src/kube/CMakeLists.txt).
#ifndef ZORN_VERSION
#error "ZORN_VERSION is set by the build"
#endif

namespace zorn::kube {

namespace {

// The configured host ("https://host:port/prefix", or "host:port" meaning https) as the origin and
// path prefix every request's URL starts with; the origin names its port.
struct HostParts {
  std::string scheme, origin, prefix;
};

base::Result<HostParts> SplitHost(const std::string& configured) {
  const bool schemeless = configured.find("://") == std::string::npos;
  ZORN_ASSIGN_OR_RETURN(auto u, base::ParseURL(schemeless ? "https://" + configured : configured));
  base::URL origin;
  origin.scheme = u.scheme;
  origin.host = base::JoinHostPort(u.Hostname(), u.Port().empty() ? (u.scheme == "http" ? "80" : "443") : u.Port());
  HostParts p{u.scheme, origin.String(), u.EscapedPath()};
  while (!p.prefix.empty() && p.prefix.back() == '/') p.prefix.pop_back();
  return p;
}

// Gives the spelling used in error texts: "GET" becomes "Get". The early return matters because
// begin() + 1 would be past the end of an empty string.
std::string MethodTitle(const std::string& m) {
  if (m.empty()) return m;
  std::string out = m;
  std::transform(out.begin() + 1, out.end(), out.begin() + 1, [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// When uname fails, the architecture stays "amd64"; a machine name with no mapping here is used as
// it is.
std::string DefaultUserAgent() {
  struct utsname u {};
  std::string arch = "amd64";
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "x86_64")
      arch = "amd64";
    else if (m == "aarch64")
      arch = "arm64";
    else
      arch = m;
  }
  return std::string("zorn-bootstrapper/") + ZORN_VERSION + " (linux/" + arch + ") kubernetes/client";
}

struct APIServerTransport::Impl {
  std::shared_ptr<const RESTConfig> config;
  HostParts host;
  std::shared_ptr<CredentialSource> credentials;
  RateLimiter limiter;
  std::shared_ptr<http::Transport> http;  // the transport decorated

  // The limiter reads the member config, not the moved-from parameter, so config must stay
  // declared before limiter in the struct.
  Impl(std::shared_ptr<const RESTConfig> c, HostParts h, std::shared_ptr<http::Transport> t)
      : config(std::move(c)), host(std::move(h)), limiter(config->qps, config->burst), http(std::move(t)) {}
};

http::Options APIServerHTTPOptions(const RESTConfig& config) {
  http::Options o;
  o.user_agent = config.user_agent.empty() ? DefaultUserAgent() : config.user_agent;
  o.proxy = config.proxy;
  o.server_name = config.tls_server_name;
  // The insecure setting wins: CA data given beside it is not passed on.
  if (config.insecure) {
    o.insecure_skip_verify = true;
  } else if (!config.ca_data.empty()) {
    o.ca_pem = config.ca_data;
  }
  return o;
}

base::Result<std::shared_ptr<http::Client>> HTTPClientFor(const RESTConfig& config) {
  return http::Client::New(APIServerHTTPOptions(config));
}

namespace {

// The authorization header of the credentials, if any.
std::optional<std::string> AuthorizationValue(const Credentials& creds, const RESTConfig& cfg) {
  // A bearer token takes precedence over basic authentication, which needs only one of user name
  // and password to be set. User "a" with password "b" gives "Basic YTpi".
  if (!creds.bearer_token.empty()) return "Bearer " + creds.bearer_token;
  if (!cfg.username.empty() || !cfg.password.empty()) {
    return "Basic " + base::Base64Encode(cfg.username + ":" + cfg.password);
  }
  return std::nullopt;
}

void Wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

std::vector<std::string> Warnings(const http::Response& response) {
  std::vector<std::string> out;
  for (const auto& [name, value] : response.headers) {
    if (base::EqualFold(name, "Warning")) out.push_back(WarningText(value));
  }
  return out;
}

base::Result<std::shared_ptr<APIServerTransport>> APIServerTransport::New(std::shared_ptr<const RESTConfig> config,
                                                                          std::shared_ptr<http::Transport> http) {
  if (!config) return base::Error("no REST configuration");
  if (config->host.empty()) return base::Error("host must be a URL or a host:port pair");
  auto host = SplitHost(config->host);
  // The scheme is read only once parsing has succeeded. Both failures give the same message, with
  // the host passed through RedactURL.
  if (!host.ok() || (host->scheme != "https" && host->scheme != "http")) {
    return base::Errorf("host must be a URL or a host:port pair: \"%s\"", base::RedactURL(config->host).c_str());
  }
  if (!http) return base::Error("no HTTP transport");
  // This must come before the next line, which moves config away.
  auto credentials = NewCredentialSource(*config);
  auto impl = std::make_unique<Impl>(std::move(config), std::move(host).value(), std::move(http));
  impl->credentials = std::move(credentials);
  return std::shared_ptr<APIServerTransport>(new APIServerTransport(std::move(impl)));
}

base::Result<std::shared_ptr<APIServerTransport>> NewAPIServerTransport(std::shared_ptr<const RESTConfig> config) {
  // New has the same check, but config is dereferenced here before New runs.
  if (!config) return base::Error("no REST configuration");
  ZORN_ASSIGN_OR_RETURN(auto http, HTTPClientFor(*config));
  return APIServerTransport::New(std::move(config), std::move(http));
}

APIServerTransport::APIServerTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because unique_ptr can destroy Impl only where the type is complete.
APIServerTransport::~APIServerTransport() = default;

base::Result<http::Response> APIServerTransport::Do(const base::Context& ctx, const http::Request& req) {
  // A context that is already done returns here, before it reaches the limiter. Credentials are
  // fetched after the wait, so time spent queueing does not age them.
  if (auto err = ctx.Err()) return *err;
  ZORN_RETURN_IF_ERROR(impl_->limiter.Wait(ctx));

  const RESTConfig& cfg = *impl_->config;
  Credentials creds;
  if (impl_->credentials) {
    ZORN_ASSIGN_OR_RETURN(creds, impl_->credentials->Get(ctx), "getting credentials");
  }

  const HostParts& hp = impl_->host;
  std::string api_path = cfg.api_path;
  while (!api_path.empty() && api_path.back() == '/') api_path.pop_back();
  // Error texts show this form, built from the host as configured, instead of the URL actually
  // sent.
  std::string display_url = base::RedactURL(cfg.host);
  while (!display_url.empty() && display_url.back() == '/') display_url.pop_back();
  display_url += api_path + req.url;

  // Working on a copy keeps the caller's request unchanged, including when the header values are
  // overwritten after sending.
  http::Request hreq = req;
  hreq.url = hp.origin + hp.prefix + api_path + req.url;
  // The credential source's pair is preferred, but only when complete; a certificate without its
  // key falls back to the configured pair.
  if (!creds.cert_data.empty() && !creds.key_data.empty()) {
    hreq.client_key_pair = http::KeyPair{creds.cert_data, creds.key_data};
  } else if (!cfg.cert_data.empty() && !cfg.key_data.empty()) {
    hreq.client_key_pair = http::KeyPair{cfg.cert_data, cfg.key_data};
  }
  // A configured timeout replaces the request's own; zero leaves that one in place.
  if (cfg.timeout_millis > 0) hreq.timeout = std::chrono::milliseconds(cfg.timeout_millis);
  if (auto auth = AuthorizationValue(creds, cfg)) hreq.headers.emplace_back("Authorization", std::move(*auth));
  const bool names_accept = std::any_of(req.headers.begin(), req.headers.end(),
                                        [](const auto& h) { return base::EqualFold(h.first, "Accept"); });
  if (!names_accept) hreq.headers.emplace_back("Accept", kDefaultAccept);
  if (req.method != "GET") hreq.headers.emplace_back("Content-Type", "application/json");

  auto result = impl_->http->Do(ctx, hreq);
  for (auto& [name, value] : hreq.headers) Wipe(value);  // the authorization held a secret
  if (!result.ok()) {
    if (result.error().IsContextError()) return result.error();
    return result.error().Wrapped(MethodTitle(req.method) + " \"" + display_url + "\"");
  }
  // The API server's warnings (deprecated APIs and the like) go to the library's log.
  for (const std::string& warning : Warnings(*result)) LogLine("Warning: " + warning);
  // The 401 response itself still goes to the caller; nothing is resent here.
  if (result->status == 401 && impl_->credentials) impl_->credentials->Invalidate();
  return result;
}

}  // namespace zorn::kube
