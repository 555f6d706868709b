#include "framework/proxy/tunnel.h"

#include "base/base64.h"
#include "base/status_macros.h"
#include "base/strings.h"
#include "framework/proxy/http_response.h"
#include "http/proxy_selector.h"

namespace zorn::framework::proxy {
namespace {

using base::Error;
using base::Result;

// A refused CONNECT answer is quoted whole in the error; a longer one counts as unreadable.
constexpr size_t kRefusedResponseLimit = 1 << 20;

}  // namespace

logconfig::Logger NewTunnelLogger(std::ostream* out) {
  auto sink = std::make_shared<logconfig::Sink>(out, logconfig::Level::kInfo, logconfig::Format::kText);
  return logconfig::Logger(std::move(sink)).WithField("component", std::string("HTTPTunnel"));
}

TunnelOption WithDialer(std::shared_ptr<Dialer> dialer) {
  return [dialer = std::move(dialer)](HTTPTunnel& t) { t.parent_dialer_ = dialer; };
}

TunnelOption WithAuth(BasicAuthCredentials auth) {
  // Copies of the option, and the tunnels it is applied to, share this one immutable record.
  auto shared = std::make_shared<const BasicAuthCredentials>(std::move(auth));
  return [shared](HTTPTunnel& t) { t.auth_ = shared; };
}

TunnelOption WithTLSConfig(std::shared_ptr<const TLSClientConfig> config) {
  return [config = std::move(config)](HTTPTunnel& t) { t.tls_config_ = config; };
}

TunnelOption WithNoProxy(std::string no_proxy) {
  return [no_proxy = std::move(no_proxy)](HTTPTunnel& t) { t.no_proxy_ = no_proxy; };
}

HTTPTunnel NewHTTPTunnel(const base::URL& proxy_url, logconfig::Logger log, const std::vector<TunnelOption>& opts) {
  HTTPTunnel t;
  t.log_ = std::move(log);
  t.parent_dialer_ = DefaultDialer();
  t.ParseProxyURL(proxy_url);
  for (const TunnelOption& opt : opts) opt(t);
  return t;
}

void HTTPTunnel::ParseProxyURL(const base::URL& proxy_url) {
  proxy_addr_ = proxy_url.host;
  std::string scheme = base::ToLowerASCII(proxy_url.scheme);
  if (scheme == "https") {
    log_.Info("proxy is TLS enabled");
    is_proxy_tls_enabled_ = true;
    if (proxy_addr_.find(':') == std::string::npos) {
      log_.Info("adding default port 443 to proxy url as its scheme is https");
      proxy_addr_ += ":443";
    }
  } else if (scheme == "http" && proxy_addr_.find(':') == std::string::npos) {
    log_.Info("adding default port of 8080 to proxy url as its scheme is http");
    proxy_addr_ += ":8080";
  }
}

std::string HTTPTunnel::ConnectRequest(const std::string& addr) const {
  std::string req = "CONNECT " + addr + " HTTP/1.1\r\n";
  req += "Host: " + addr + "\r\n";
  req += std::string("User-Agent: ") + kTunnelUserAgent + "\r\n";
  if (auth_) req += "Proxy-Authorization: Basic " + base::Base64Encode(auth_->AuthString()) + "\r\n";
  req += "\r\n";
  return req;
}

Result<std::unique_ptr<Conn>> HTTPTunnel::DialProxy(const base::Context& ctx) const {
  auto conn = parent_dialer_->DialContext(ctx, "tcp", proxy_addr_);
  if (!conn.ok()) return conn.error();
  // A client certificate forces TLS even for an http URL, since it can only be presented in a
  // handshake; a config holding just roots does not.
  bool use_tls = is_proxy_tls_enabled_ || (tls_config_ && tls_config_->certificate.has_value());
  if (!use_tls) return conn;
  std::string host = proxy_addr_;
  // The handshake gets the host without its port; if the address does not split, it is passed
  // whole.
  if (auto hp = base::SplitHostPort(proxy_addr_); hp.ok()) host = hp->first;
  ZORN_RETURN_IF_ERROR((*conn)->StartTLS(ctx, tls_config_.get(), host));
  return conn;
}

Result<std::unique_ptr<Conn>> HTTPTunnel::Dial(const base::Context& ctx, const std::string& addr) const {
  if (!no_proxy_.empty()) {
    http::ProxySelector selector(proxy_addr_, proxy_addr_, no_proxy_);
    // The selector judges a URL, so the bare address is wrapped in one.
    base::URL dest;
    dest.scheme = "https";
    dest.host = addr;
    ZORN_ASSIGN_OR_RETURN(auto proxy, selector.ProxyFor(dest));
    if (!proxy.has_value()) {
      log_.Info(base::Sprintf("no_proxy list matches %s, skip using proxy", addr.c_str()));
      return parent_dialer_->DialContext(ctx, "tcp", addr);
    }
  }

  auto conn = DialProxy(ctx);
  if (!conn.ok()) return conn.error().Wrapped("failed dialing to proxy");
  if (base::Status s = (*conn)->Write(ctx, ConnectRequest(addr)); !s.ok()) {
    (*conn)->Close();
    return s.error().Wrapped("failed to write request");
  }

  BufferedReader reader(**conn, ctx);
  auto head = ReadResponseHead(reader);
  if (!head.ok()) {
    (*conn)->Close();
    return head.error();
  }
  if (head->status_code == 200) return conn;  // bytes read past the head are dropped

  // The body is read before the close because the reader still draws on the connection. If that
  // read fails, the error carries only the status text.
  auto body = ReadResponseBody(reader, *head, kRefusedResponseLimit);
  (*conn)->Close();
  if (!body.ok()) return base::Errorf("failed to do connect handshake, status code: %s", head->status.c_str());
  return Error("failed to do connect handshake, response: " + base::Quote(DumpResponse(*head, *body)));
}

}  // namespace zorn::framework::proxy
