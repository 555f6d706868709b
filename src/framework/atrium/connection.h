// The connection to the management service: the TLS gRPC connection, and the HTTP
// client, polling loop and feature-flag lookup offered beside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/error.h"
#include "framework/atrium/http_client.h"
#include "framework/atrium/settings.h"
#include "framework/atrium/tls.h"
#include "framework/proxy/config.h"
#include "kube/client.h"
#include "logconfig/logger.h"

namespace zorn::framework::atrium {

// The function Poll calls; an error is logged and polling goes on.
using PollFunc = std::function<base::Status()>;

class AtriumConnection {
 public:
  virtual ~AtriumConnection() = default;

  // Drops the reference to the stored gRPC connection, if any.
  virtual void Close() = 0;
  // Sets the stop flag of Poll; nothing clears it.
  virtual void Exit() = 0;
  // Checks the settings and dials the management service over TLS, blocking until the
  // connection is ready, ConnectTimeout has passed or `ctx` ends. A successful connection is
  // also stored here.
  virtual base::Result<std::shared_ptr<grpc::Channel>> GetConnection(const base::Context& ctx) = 0;
  // The bytes of `key` in the binaryData of the feature-flag ConfigMap; none when absent.
  virtual base::Result<std::optional<std::string>> GetFeatureFlag(const base::Context& ctx, kube::Interface& client,
                                                                  const std::string& key) = 0;
  // An HTTP client trusting the same roots as the gRPC connection and following the same proxy
  // settings.
  virtual base::Result<std::shared_ptr<HTTPClient>> GetHTTPClient() = 0;
  // Calls `fn` at once and then after every PollInterval (plus jitter) until the stop flag is
  // seen after a call or `ctx` ends; the end of `ctx` cuts a wait short.
  virtual void Poll(const base::Context& ctx, const PollFunc& fn) = 0;
  virtual bool ShouldExit() const = 0;
};

// Seams of Poll: how to wait (until the context ends, at the longest) and where the jitter comes
// from (a value in [0, 1)).
struct PollHooks {
  std::function<void(const base::Context&, std::chrono::nanoseconds)> sleep;
  std::function<double()> uniform;
};

// Where the connection to the management service goes for the given proxy settings, and as
// whom: the connection always goes straight to `target`, with TLS for the host of `authority`.
struct ChannelRoute {
  enum class Via {
    kDirect,            // no proxy settings
    kReverseProxy,      // settings with a URL (a point of presence or an explicit proxy)
    kTransparentProxy,  // settings without a URL
  };
  Via via = Via::kDirect;
  // What is dialled: ServerURL, or the host component of the proxy's URL exactly as parsed.
  std::string target;
  // The HTTP/2 authority and the name announced and verified in TLS: always ServerURL.
  std::string authority;
  // The proxy's root CA (PEM), trusted beside the CA bundle, when the settings carry one.
  std::optional<std::string> extra_root;
};

ChannelRoute RouteOf(const AtriumConfig& config, const std::optional<proxy::ProxyConnConfig>& proxy_config);

// `on_handshake`, when set, sees every verification of the management service's certificate made
// for the connections of GetConnection (a diagnosis explains a refusal with it).
std::shared_ptr<AtriumConnection> NewConnection(std::shared_ptr<const AtriumConfig> config,
                                                std::optional<proxy::ProxyConnConfig> proxy_config,
                                                logconfig::Logger log, HandshakeObserver on_handshake = nullptr);

// NewConnection with replaced Poll seams (tests).
std::shared_ptr<AtriumConnection> NewConnectionWithHooks(std::shared_ptr<const AtriumConfig> config,
                                                         std::optional<proxy::ProxyConnConfig> proxy_config,
                                                         logconfig::Logger log, PollHooks hooks);

}  // namespace zorn::framework::atrium
