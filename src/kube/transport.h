// HTTP(S) transport to the API server: the HTTP layer's transport with the API server's
// address, credentials and client-side rate limit added to each request. Connections are
// reused, TLS material comes from memory, and cancelling the context ends a request in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/transport.h"
#include "kube/rest_config.h"

namespace zorn::kube {

// The Accept header of a request that names none.
inline constexpr const char* kDefaultAccept = "application/json, */*";

// The User-Agent this program sends when the configuration names none.
std::string DefaultUserAgent();

// The texts of a response's Warning headers, in order (see WarningText).
std::vector<std::string> Warnings(const http::Response& response);

// A request's `url` is the path below the server's API root with its query
// ("/api/v1/nodes?limit=20"); the transport makes it absolute, adds the credentials, the Accept
// header when the request has none and Content-Type application/json for a body, and waits for
// the rate limit. The server's warnings are logged. Safe for concurrent use.
class ApiServerTransport : public http::Transport {
  ApiServerTransport(const ApiServerTransport&) = delete;
  ApiServerTransport& operator=(const ApiServerTransport&) = delete;

 public:
  static base::Result<std::shared_ptr<ApiServerTransport>> New(std::shared_ptr<const RestConfig> config);
  ~ApiServerTransport() override;

  // Sends the request and returns the server's answer, whatever its status. Fails only when no
  // answer arrived (connection, TLS, credentials, cancellation).
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override;

  // Number of new connections opened so far (a reused connection counts nothing).
  int64_t ConnectionsOpened() const;

  struct Impl;

 private:
  explicit ApiServerTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorn::kube
