// HTTP(S) transport to the API server: connection reuse, TLS material from memory, credentials,
// client-side rate limit, and cancellation of a request in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/rest_config.h"

namespace zorn::kube {

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // absolute path with query, e.g. "/api/v1/nodes?limit=20"
  std::string body;  // JSON; sent with Content-Type application/json when not empty
  std::string accept = "application/json, */*";  // the Accept header
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string contentType;
  // The texts of the answer's Warning headers, in order (see WarningText).
  std::vector<std::string> warnings;
};

// Sends one request and returns the server's answer, whatever its status. Fails only when no
// answer arrived (connection, TLS, credentials, cancellation).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

// The User-Agent this program sends when the configuration names none.
std::string DefaultUserAgent();

// A transport on libcurl for the given configuration. Connections are pooled and reused across
// requests; it is safe for concurrent use.
class CurlTransport : public Transport {
 public:
  static base::Result<std::shared_ptr<CurlTransport>> New(std::shared_ptr<const RestConfig> config);
  ~CurlTransport() override;

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override;

  // Number of new connections opened so far (a reused connection counts nothing).
  int64_t ConnectionsOpened() const;

  struct Impl;

 private:
  explicit CurlTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorn::kube
