// Where one request goes: the peer its connection is opened to, the name TLS checks, the proxy
// in between, the request target as sent, and the pool its connection is kept in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "http/client.h"

namespace zorn::http {

struct Route {
  bool tls = false;       // https
  std::string host;       // the URL's host in ASCII, without brackets
  std::string port;       // the URL's port, defaulted by scheme
  std::string authority;  // the Host header
  std::string target;     // the request target: origin form, or absolute form through a proxy
  std::string tls_name;   // the name sent as SNI and checked in the certificate (https)
  std::string dial_host;  // where the TCP connection goes
  std::string dial_port;
  std::optional<base::URL> proxy;   // the HTTP proxy in between, if any
  std::string proxy_authorization;  // "Basic ..." from the proxy URL's user info, or ""
  std::string pool;                 // connections are reused only among requests of one pool

  // "host:port" of the URL, as a CONNECT names it.
  std::string Destination() const { return base::JoinHostPort(host, port); }
  // "host:port" dialled, for error texts.
  std::string DialAddress() const { return base::JoinHostPort(dial_host, dial_port); }
};

// The route of a request to `url` under `options`, offering `client_key_pair` (which keeps its
// connections apart from other pairs'). Fails for a URL that is not absolute http(s) and for a
// proxy that is not an http:// one.
base::Result<Route> RouteOf(const Options& options, const std::string& url,
                            const std::optional<KeyPair>& client_key_pair);

// The number of a decimal port from 0 to 65535, or none.
std::optional<uint16_t> PortNumber(std::string_view port);

// The address pinned for "host:port" by the options' "host:port:address" entries, or "".
std::string PinnedAddress(const Options& options, const std::string& host, const std::string& port);

}  // namespace zorn::http
