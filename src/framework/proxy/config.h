// Proxy settings read from the cluster: the point-of-presence ConfigMap or the proxy Secret.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "framework/proxy/conn.h"
#include "framework/proxy/tls.h"
#include "framework/proxy/tunnel.h"
#include "kube/client.h"

namespace zorn::framework::proxy {

// Name of the point-of-presence ConfigMap (in the pod's namespace) and its key.
inline constexpr const char* kPoPConfigMapName = "brio-quarn-proxy";
inline constexpr const char* kPoPFQDNKey = "pop-fqdn";

// Annotation of the proxy Secret selecting the proxy type.
inline constexpr const char* kProxyTypeAnnotation = "zorn.io/proxy_type";
inline constexpr const char* kProxyTypeTransparent = "transparent";

// Keys of the proxy Secret.
inline constexpr const char* kHTTPURLKey = "http-url";
inline constexpr const char* kBasicAuthUsernameKey = "basic-auth-username";
inline constexpr const char* kBasicAuthPasswordKey = "basic-auth-password";
inline constexpr const char* kTLSRootCABundleKey = "tls-root-ca-bundle";
inline constexpr const char* kNoProxyKey = "NO_PROXY";
inline constexpr const char* kTLSServerNameKey = "tls-server-name";
inline constexpr const char* kTLSClientCertificateKey = "tls-client-certificate";
inline constexpr const char* kTLSClientKeyKey = "tls-client-key";

// The longest GetConfig waits for the Kubernetes API, within the caller's context.
inline constexpr std::chrono::seconds kGetConfigTimeout{5};

// The PEM texts as supplied in the Secret; each empty when not given.
struct RawConfig {
  std::string ca_cert;
  std::string client_cert;
  std::string client_key;
};

// Chooses the proxy for an outgoing request's URL: the proxy URL, or none when the request goes
// direct.
using ProxyFunc = std::function<base::Result<std::optional<base::URL>>(const base::URL& request_url)>;

// Parsed proxy settings.
class ProxyConnConfig {
 public:
  ProxyConnConfig() : raw_config_(std::make_shared<RawConfig>()) {}

  std::string basic_auth_username;
  std::string basic_auth_password;
  // The explicit proxy or the point of presence; absent for a transparent proxy.
  std::optional<base::URL> url;
  TLSClientConfig tls;
  std::string no_proxy;

  // The PEM texts as supplied; always present.
  const RawConfig& GetRawConfig() const { return *raw_config_; }
  RawConfig& MutableRawConfig() { return *raw_config_; }

  // The proxy selector for HTTP clients. With both credentials set, they become the user info of
  // `URL` (which keeps them). Without a URL (transparent proxy) it selects no proxy.
  ProxyFunc GetProxyURL();

  // A CONNECT tunnel built from these settings over `parent`, logging to `tunnel_log` (see
  // NewTunnelLogger). Settings without a URL give a tunnel without proxy address, whose Dial fails.
  HTTPTunnel DialerFromParent(std::shared_ptr<Dialer> parent, logconfig::Logger tunnel_log) const;

  // Dial function for gRPC clients (installed with the tunnel's logger bound): a stream to `addr`
  // through the tunnel; settings without a URL (transparent proxy) dial `addr` directly.
  base::Result<std::unique_ptr<Conn>> GRPCDial(const base::Context& ctx, const std::string& addr,
                                               const logconfig::Logger& tunnel_log) const;

 private:
  std::shared_ptr<RawConfig> raw_config_;
};

// Reads the proxy settings: the point-of-presence ConfigMap in `pod_namespace`, else the proxy
// Secret `secret_namespace`/`secret_name`. None (and no error) when neither exists. The reads end
// with `ctx` and at the latest kGetConfigTimeout after the call.
base::Result<std::optional<ProxyConnConfig>> GetConfig(const base::Context& ctx, kube::Interface& client,
                                                       const std::string& pod_namespace,
                                                       const std::string& secret_namespace,
                                                       const std::string& secret_name);

// Reads the point-of-presence ConfigMap: its URL, or none when the ConfigMap does not exist.
base::Result<std::optional<base::URL>> GetQuarnPoPConfig(const base::Context& ctx, kube::Interface& client,
                                                         const std::string& ns);

// Parses the proxy Secret.
base::Result<ProxyConnConfig> ConfigFromSecret(const kube::Secret& secret);

}  // namespace zorn::framework::proxy
