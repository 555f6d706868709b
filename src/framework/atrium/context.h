// The connection context of the management service: the TLS gRPC connection, and the HTTP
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
#include "framework/proxy/config.h"
#include "kube/client.h"
#include "logconfig/logger.h"

namespace zorn::framework::atrium {

// The function Poll calls; an error is logged and polling goes on.
using PollFunc = std::function<base::Status()>;

class AtriumContext {
 public:
  virtual ~AtriumContext() = default;

  // Drops the context's reference to the stored connection, if any.
  virtual void Close() = 0;
  // Sets the stop flag of Poll; nothing clears it.
  virtual void Exit() = 0;
  // Checks the settings and dials the management service over TLS, blocking until the
  // connection is ready, ConnectTimeout has passed or `ctx` ends. A successful connection is
  // also stored in the context.
  virtual base::Result<std::shared_ptr<grpc::Channel>> GetConnection(const base::Context& ctx) = 0;
  // The bytes of `key` in the binaryData of the feature-flag ConfigMap; none when absent.
  virtual base::Result<std::optional<std::string>> GetFeatureFlag(const base::Context& ctx, kube::Interface& client,
                                                                  const std::string& key) = 0;
  // An HTTP client trusting the same roots as the gRPC connection and following the same proxy
  // settings.
  virtual base::Result<std::shared_ptr<HTTPClient>> GetHTTPClient() = 0;
  // Calls `fn` at once and then after every PollInterval (plus jitter) until the stop flag is
  // seen after a call.
  virtual void Poll(const PollFunc& fn) = 0;
  virtual bool ShouldExit() const = 0;
};

// Seams of Poll: how to wait and where the jitter comes from (a value in [0, 1)).
struct PollHooks {
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<double()> uniform;
};

std::shared_ptr<AtriumContext> NewContext(std::shared_ptr<const AtriumConfig> config,
                                          std::optional<proxy::ProxyConnConfig> proxyConfig, logconfig::Logger log);

// NewContext with replaced Poll seams (tests).
std::shared_ptr<AtriumContext> NewContextWithHooks(std::shared_ptr<const AtriumConfig> config,
                                                   std::optional<proxy::ProxyConnConfig> proxyConfig,
                                                   logconfig::Logger log, PollHooks hooks);

}  // namespace zorn::framework::atrium
