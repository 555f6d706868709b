// A byte stream to "host:port" through an explicit HTTP proxy, opened with CONNECT.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "framework/proxy/conn.h"
#include "framework/proxy/tls.h"
#include "logconfig/logger.h"

namespace zorn::framework::proxy {

// The product token sent as User-Agent in CONNECT requests.
inline constexpr const char* kTunnelUserAgent = "Go-http-client/1.1";

// Credentials of basic proxy authentication.
struct BasicAuthCredentials {
  std::string username;
  std::string password;
  // "username:password"
  std::string AuthString() const { return username + ":" + password; }
};

class HTTPTunnel;
// A setting applied to a new tunnel.
using TunnelOption = std::function<void(HTTPTunnel&)>;

TunnelOption WithDialer(std::shared_ptr<Dialer> dialer);
TunnelOption WithAuth(BasicAuthCredentials auth);
TunnelOption WithTLSConfig(std::shared_ptr<const TLSClientConfig> config);
TunnelOption WithNoProxy(std::string no_proxy);

class HTTPTunnel {
 public:
  // Opens a stream to `addr` ("host:port"): directly when the no-proxy list exempts it,
  // otherwise through the proxy. Every step is bounded by `ctx`.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& addr) const;

  const std::string& ProxyAddr() const { return proxy_addr_; }
  bool IsProxyTLSEnabled() const { return is_proxy_tls_enabled_; }
  const std::shared_ptr<const BasicAuthCredentials>& auth() const { return auth_; }
  const std::shared_ptr<const TLSClientConfig>& TLSConfig() const { return tls_config_; }
  const std::string& NoProxy() const { return no_proxy_; }
  const std::shared_ptr<Dialer>& ParentDialer() const { return parent_dialer_; }

 private:
  friend HTTPTunnel NewHTTPTunnel(const base::URL& proxy_url, logconfig::Logger log,
                                  const std::vector<TunnelOption>& opts);
  friend TunnelOption WithDialer(std::shared_ptr<Dialer>);
  friend TunnelOption WithAuth(BasicAuthCredentials);
  friend TunnelOption WithTLSConfig(std::shared_ptr<const TLSClientConfig>);
  friend TunnelOption WithNoProxy(std::string);

  HTTPTunnel() = default;
  void ParseProxyURL(const base::URL& proxy_url);
  base::Result<std::unique_ptr<Conn>> DialProxy(const base::Context& ctx) const;
  std::string ConnectRequest(const std::string& addr) const;

  std::shared_ptr<Dialer> parent_dialer_;
  std::string proxy_addr_;
  bool is_proxy_tls_enabled_ = false;
  std::shared_ptr<const BasicAuthCredentials> auth_;
  logconfig::Logger log_;
  std::shared_ptr<const TLSClientConfig> tls_config_;
  std::string no_proxy_;
};

// The tunnel's own logger: text lines at info level on `out`, whatever the program's own log
// settings, with "component" = "HTTPTunnel". The program's tunnels write to standard error.
logconfig::Logger NewTunnelLogger(std::ostream* out);

// A tunnel to the proxy at `proxyURL` that logs to `log` (see NewTunnelLogger).
HTTPTunnel NewHTTPTunnel(const base::URL& proxy_url, logconfig::Logger log, const std::vector<TunnelOption>& opts = {});

}  // namespace zorn::framework::proxy
