// The HTTP transport registry requests travel over: the shared HTTP layer's transport, set up
// for registries.
//
// It performs one request at a time and keeps its connections for reuse. It follows the proxy
// the options name; with a CA bundle it trusts only the certificates of that bundle and uses no
// proxy. Redirects (a registry's blob and token services) are followed.
// Cancelling the context interrupts the request in progress, and so does the end of the options'
// request timeout.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy_selector.h"
#include "http/transport.h"

namespace zorn::framework::imageregistry {

struct TransportOptions {
  // A PEM bundle: when set, the only trust roots (text that is no certificate is skipped), and
  // no proxy is used.
  std::optional<std::string> ca_bundle;
  // Extra "host:port:address" entries that pin name resolution (for tests and special networks).
  std::vector<std::string> resolve;
  // Largest response body accepted.
  size_t max_body_bytes = 8u << 20;
  std::chrono::milliseconds connect_timeout{30000};
  // Bound of each whole request (redirects and answer included) that names no bound of its own;
  // zero: none. A request that outlasts it fails with http::kTimeoutText.
  std::chrono::milliseconds request_timeout{0};
  std::string user_agent = "zorn-bootstrapper";
  // The proxies of the environment (http::ProxyFromEnvironment); none: no proxy.
  std::optional<http::ProxySelector> proxy;
};

// The registry transport for `opts`; null when the HTTP layer cannot be set up.
std::shared_ptr<http::Transport> NewRegistryTransport(const TransportOptions& opts);

}  // namespace zorn::framework::imageregistry
