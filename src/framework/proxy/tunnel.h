// A byte stream to "host:port" through an explicit HTTP proxy, opened with CONNECT.
#pragma once

#include <functional>
#include <memory>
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

struct basicAuth {
  std::string username;
  std::string password;
  // "username:password"
  std::string AuthString() const { return username + ":" + password; }
};

class HTTPTunnel;
using tunnelOption = std::function<void(HTTPTunnel&)>;

tunnelOption WithDialer(std::shared_ptr<Dialer> dialer);
tunnelOption WithAuth(basicAuth auth);
tunnelOption WithTLSConfig(std::shared_ptr<const TLSClientConfig> config);
tunnelOption WithNoProxy(std::string noProxy);

class HTTPTunnel {
 public:
  // Opens a stream to `addr` ("host:port"): directly when the no-proxy list exempts it,
  // otherwise through the proxy. Every step is bounded by `ctx`.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& addr) const;

  const std::string& proxyAddr() const { return proxyAddr_; }
  bool isProxyTLSEnabled() const { return isProxyTLSEnabled_; }
  const std::shared_ptr<const basicAuth>& auth() const { return auth_; }
  const std::shared_ptr<const TLSClientConfig>& tlsConfig() const { return tlsConfig_; }
  const std::string& noProxy() const { return noProxy_; }
  const std::shared_ptr<Dialer>& parentDialer() const { return parentDialer_; }

 private:
  friend HTTPTunnel NewHTTPTunnel(const base::URL& proxyURL, const std::vector<tunnelOption>& opts);
  friend tunnelOption WithDialer(std::shared_ptr<Dialer>);
  friend tunnelOption WithAuth(basicAuth);
  friend tunnelOption WithTLSConfig(std::shared_ptr<const TLSClientConfig>);
  friend tunnelOption WithNoProxy(std::string);

  HTTPTunnel() = default;
  void parseProxyURL(const base::URL& proxyURL);
  base::Result<std::unique_ptr<Conn>> dialProxy(const base::Context& ctx) const;
  std::string connectRequest(const std::string& addr) const;

  std::shared_ptr<Dialer> parentDialer_;
  std::string proxyAddr_;
  bool isProxyTLSEnabled_ = false;
  std::shared_ptr<const basicAuth> auth_;
  logconfig::Logger log_;
  std::shared_ptr<const TLSClientConfig> tlsConfig_;
  std::string noProxy_;
};

// A tunnel to the proxy at `proxyURL`; it logs to standard error (text, info level, component
// "HTTPTunnel") whatever the program's own log settings.
HTTPTunnel NewHTTPTunnel(const base::URL& proxyURL, const std::vector<tunnelOption>& opts = {});

}  // namespace zorn::framework::proxy
