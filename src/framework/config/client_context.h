// The framework client context: the configuration, the root logger, and the connection and
// authentication contexts of the management service, created on first use and kept.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "framework/atrium/context.h"
#include "framework/auth/context.h"
#include "framework/config/config.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "logconfig/logger.h"

namespace zorn::framework::config {

class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // The authentication context; created on the first call. Never fails.
  virtual base::Result<std::shared_ptr<auth::AuthContext>> AuthContext() = 0;
  virtual const ::zorn::framework::config::Config& Config() const = 0;
  // The root logger.
  virtual logconfig::Logger Log() const = 0;
  // The connection context; on the first call the proxy settings are read from the cluster
  // (within `ctx`) and the context is created.
  virtual base::Result<std::shared_ptr<atrium::AtriumContext>> AtriumContext(const base::Context& ctx) = 0;
};

// The client context Build of ClientContextBuilder returns.
class ClientContextImpl : public ClientContext {
 public:
  ClientContextImpl(logconfig::Logger log, std::shared_ptr<atrium::AtriumContext> atrium_context,
                    std::shared_ptr<auth::AuthContext> auth_context, ::zorn::framework::config::Config config,
                    std::shared_ptr<const kube::RestConfig> rest_config,
                    std::shared_ptr<const base::Environment> environment,
                    std::shared_ptr<kube::Interface> k8s_client = nullptr);

  base::Result<std::shared_ptr<auth::AuthContext>> AuthContext() override;
  const ::zorn::framework::config::Config& Config() const override { return config_; }
  logconfig::Logger Log() const override { return log_; }
  base::Result<std::shared_ptr<atrium::AtriumContext>> AtriumContext(const base::Context& ctx) override;

 private:
  base::Result<std::optional<proxy::ProxyConnConfig>> ProxyConfig(const base::Context& ctx);

  logconfig::Logger log_;
  std::mutex mu_;
  std::shared_ptr<atrium::AtriumContext> atrium_context_;
  std::shared_ptr<auth::AuthContext> auth_context_;
  ::zorn::framework::config::Config config_;
  std::shared_ptr<const kube::RestConfig> rest_config_;
  std::shared_ptr<const base::Environment> environment_;
  std::shared_ptr<kube::Interface> k8s_client_;
};

// Builds a ClientContextImpl. A connection or authentication context given here is used as it
// is; otherwise one is created on first use. The proxy settings are read with `k8s_client` (the
// run's client) when given, else with a client of their own made from `rest_config`; the Pod's
// namespace they need is read from `environment`.
struct ClientContextBuilder {
  ::zorn::framework::config::Config config;
  std::shared_ptr<atrium::AtriumContext> atrium_context;
  std::shared_ptr<auth::AuthContext> auth_context;
  std::shared_ptr<const kube::RestConfig> rest_config;
  std::shared_ptr<const base::Environment> environment;
  std::shared_ptr<kube::Interface> k8s_client;
  std::shared_ptr<ClientContext> Build() const;
};

}  // namespace zorn::framework::config
