// One HTTP request/response spelling for every HTTP caller, and the transport interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zorn::http {

// Header lines in order, names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A client certificate and its private key, PEM text.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent for every method but GET without a body and HEAD.
  std::string body;
  // Bound of this request on top of the context's deadline; zero: none.
  std::chrono::milliseconds timeout{0};
  // The client certificate this request offers instead of the transport's own (a credential
  // plugin's pair, which may change between requests); connections offering different pairs are
  // kept apart.
  std::optional<KeyPair> client_key_pair;
};

struct Response {
  long status = 0;  // NOLINT(runtime/int)
  std::string status_text;
  Headers headers;  // of the last response (after redirects), names as received
  std::string body;
  std::string effective_url;

  // The first value of a header, the name compared without regard to case; empty when absent.
  const std::string& Header(std::string_view name) const;
};

// Error text of a request that outlasted its own timeout (the context's end reads as the context's
// error).
inline constexpr const char* kTimeoutText = "net/http: request canceled (Client.Timeout exceeded)";

// Sends one request and returns the server's answer, whatever its status. Fails only when no
// complete answer arrived. A done context ends the request in progress with the context's error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace zorn::http
