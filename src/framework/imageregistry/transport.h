// The HTTP transport registry requests travel over.
//
// A Transport performs one request at a time and keeps its connections for reuse. The libcurl
// transport follows the proxy settings of the environment by default; with a CA bundle it trusts
// only the certificates of that bundle and uses no proxy. Cancelling the context interrupts the
// request in progress.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zorn::framework::imageregistry {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when the method is not GET or HEAD
};

struct HttpResponse {
  long status = 0;  // NOLINT(runtime/int): libcurl's type
  std::string statusText;
  // Header names in lower case; repeated headers keep their first value in `headers` and every
  // value in `allHeaders`.
  std::map<std::string, std::string> headers;
  std::vector<std::pair<std::string, std::string>> allHeaders;
  std::string body;
  std::string effectiveUrl;

  const std::string& Header(const std::string& lowerName) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<HttpResponse> RoundTrip(const base::Context& ctx, const HttpRequest& req) = 0;
};

struct TransportOptions {
  // A PEM bundle: when set, the only trust roots (text that is no certificate is skipped), and
  // no proxy is used.
  std::optional<std::string> caBundle;
  // Extra "host:port:address" entries that pin name resolution (for tests and special networks).
  std::vector<std::string> resolve;
  // Largest response body accepted.
  size_t maxBodyBytes = 8u << 20;
  std::chrono::milliseconds connectTimeout{30000};
  std::string userAgent = "zorn-bootstrapper";
};

// The libcurl transport.
std::shared_ptr<Transport> NewCurlTransport(const TransportOptions& opts);

}  // namespace zorn::framework::imageregistry
