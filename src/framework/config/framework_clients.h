// The framework's clients: the configuration, the root logger, the connection to the
// management service and the reader of its access token, created on first use and kept.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "framework/atrium/connection.h"
#include "framework/auth/access_token.h"
#include "framework/config/config.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "logconfig/logger.h"

namespace zorn::framework::config {

class FrameworkClients {
 public:
  virtual ~FrameworkClients() = default;
  // The reader of the access token; created on the first call.
  virtual std::shared_ptr<auth::AccessTokenReader> AccessTokenReader() = 0;
  virtual const ::zorn::framework::config::Config& Config() const = 0;
  // The root logger.
  virtual logconfig::Logger Log() const = 0;
  // The connection to the management service; on the first call the proxy settings are read
  // from the cluster (within `ctx`) and the connection is made.
  virtual base::Result<std::shared_ptr<atrium::AtriumConnection>> AtriumConnection(const base::Context& ctx) = 0;
};

// What Build of FrameworkClientsBuilder returns.
class FrameworkClientsImpl : public FrameworkClients {
 public:
  FrameworkClientsImpl(logconfig::Logger log, std::shared_ptr<atrium::AtriumConnection> atrium_connection,
                       std::shared_ptr<auth::AccessTokenReader> access_token_reader,
                       ::zorn::framework::config::Config config, std::shared_ptr<const kube::RESTConfig> rest_config,
                       std::shared_ptr<const base::Environment> environment,
                       std::shared_ptr<kube::Interface> k8s_client = nullptr);

  std::shared_ptr<auth::AccessTokenReader> AccessTokenReader() override;
  const ::zorn::framework::config::Config& Config() const override { return config_; }
  logconfig::Logger Log() const override { return log_; }
  base::Result<std::shared_ptr<atrium::AtriumConnection>> AtriumConnection(const base::Context& ctx) override;

 private:
  base::Result<std::optional<proxy::ProxyConnConfig>> ProxyConfig(const base::Context& ctx);

  logconfig::Logger log_;
  std::mutex mu_;
  std::shared_ptr<atrium::AtriumConnection> atrium_connection_;
  std::shared_ptr<auth::AccessTokenReader> access_token_reader_;
  ::zorn::framework::config::Config config_;
  std::shared_ptr<const kube::RESTConfig> rest_config_;
  std::shared_ptr<const base::Environment> environment_;
  std::shared_ptr<kube::Interface> k8s_client_;
};

// Builds a FrameworkClientsImpl. A connection or token reader given here is used as it is;
// otherwise one is created on first use. The proxy settings are read with `k8s_client` (the
// run's client) when given, else with a client of their own made from `rest_config`; the Pod's
// namespace they need is read from `environment`.
struct FrameworkClientsBuilder {
  ::zorn::framework::config::Config config;
  std::shared_ptr<atrium::AtriumConnection> atrium_connection;
  std::shared_ptr<auth::AccessTokenReader> access_token_reader;
  std::shared_ptr<const kube::RESTConfig> rest_config;
  std::shared_ptr<const base::Environment> environment;
  std::shared_ptr<kube::Interface> k8s_client;
  std::shared_ptr<FrameworkClients> Build() const;
};

}  // namespace zorn::framework::config
