// HTTP(S) transport to the API server: a decorator of the HTTP layer's transport that adds the API
// server's address, credentials and client-side rate limit to each request. The transport below
// (an `http::Client` with the options of `APIServerHTTPOptions`) reuses connections, takes its TLS
// material from memory, and ends a request in progress when its context is done.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/transport.h"
#include "kube/rest_config.h"

namespace zorn::kube {

// The Accept header of a request that names none.
inline constexpr const char* kDefaultAccept = "application/json, */*";

// The User-Agent this program sends when the configuration names none.
std::string DefaultUserAgent();

// The texts of a response's Warning headers, in order (see WarningText).
std::vector<std::string> Warnings(const http::Response& response);

// The HTTP options of the API server's connections under `config`: its user agent, proxy, TLS
// server name and trust (the client pair goes with each request).
http::Options APIServerHTTPOptions(const RESTConfig& config);
// A new HTTP client with those options, for one APIServerTransport (or several sharing its
// connections).
base::Result<std::shared_ptr<http::Client>> HTTPClientFor(const RESTConfig& config);

// A request's `url` is the path below the server's API root with its query
// ("/api/v1/nodes?limit=20"); the transport makes it absolute, adds the credentials, the Accept
// header when the request has none and Content-Type application/json for a body, and waits for
// the rate limit. The server's warnings are logged. Safe for concurrent use.
class APIServerTransport : public http::Transport {
  APIServerTransport(const APIServerTransport&) = delete;
  APIServerTransport& operator=(const APIServerTransport&) = delete;

 public:
  // Decorates `http`, which carries every request to the server `config` names.
  static base::Result<std::shared_ptr<APIServerTransport>> New(std::shared_ptr<const RESTConfig> config,
                                                               std::shared_ptr<http::Transport> http);
  ~APIServerTransport() override;

  // Sends the request and returns the server's answer, whatever its status. Fails only when no
  // answer arrived (connection, TLS, credentials, cancellation).
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override;

  struct Impl;

 private:
  explicit APIServerTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The API server's transport over a new HTTP client of its own (HTTPClientFor).
base::Result<std::shared_ptr<APIServerTransport>> NewAPIServerTransport(std::shared_ptr<const RESTConfig> config);

}  // namespace zorn::kube
