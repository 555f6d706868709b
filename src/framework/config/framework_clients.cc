/*
 * Creates the management connection and the access-token reader on demand, with one mutex guarding
 * both so that concurrent callers share the same object. An object handed to the builder is
 * returned as it is, and no other is made in its place. A new connection first needs a cluster
 * client, then the Pod's namespace, then the proxy settings read with both. A failure in that
 * chain stores nothing, so the next call starts the chain again.
 */
#include "framework/config/framework_clients.h"

#include <utility>

#include "base/status_macros.h"
#include "framework/proxy/config.h"
#include "kube/client.h"
#include "kube/pod_namespace.h"

namespace zorn::framework::config {

using base::Result;

FrameworkClientsImpl::FrameworkClientsImpl(logconfig::Logger log,
                                           std::shared_ptr<atrium::AtriumConnection> atrium_connection,
                                           std::shared_ptr<auth::AccessTokenReader> access_token_reader,
                                           ::zorn::framework::config::Config config,
                                           std::shared_ptr<const kube::RESTConfig> rest_config,
                                           std::shared_ptr<const base::Environment> environment,
                                           std::shared_ptr<kube::Interface> k8s_client)
    : log_(std::move(log)),
      atrium_connection_(std::move(atrium_connection)),
      access_token_reader_(std::move(access_token_reader)),
      config_(std::move(config)),
      rest_config_(std::move(rest_config)),
      environment_(std::move(environment)),
      k8s_client_(std::move(k8s_client)) {}

std::shared_ptr<auth::AccessTokenReader> FrameworkClientsImpl::AccessTokenReader() {
  std::lock_guard<std::mutex> l(mu_);
  if (!access_token_reader_) access_token_reader_ = auth::NewAccessTokenReader(config_.auth_config);
  return access_token_reader_;
}

Result<std::shared_ptr<atrium::AtriumConnection>> FrameworkClientsImpl::AtriumConnection(const base::Context& ctx) {
  // Held during the cluster reads below, so other callers, those of AccessTokenReader included,
  // wait for them to end. ProxyConfig runs under this lock and must not take mu_ itself:
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> l(mu_);
  if (atrium_connection_) return atrium_connection_;
  ZORN_ASSIGN_OR_RETURN(auto proxy_cfg, ProxyConfig(ctx), "getting proxy configuration");
  atrium_connection_ = atrium::NewConnection(config_.atrium_config, std::move(proxy_cfg),
                                             log_.WithField("sub-component", std::string("zorn-context")));
  return atrium_connection_;
}

// The proxy settings, read with the run's client or, without one, a client of the built-in kinds
// of its own.
Result<std::optional<proxy::ProxyConnConfig>> FrameworkClientsImpl::ProxyConfig(const base::Context& ctx) {
  std::shared_ptr<kube::Interface> client = k8s_client_;
  // A client made here is not stored in k8s_client_, so a retry after a failure makes another.
  if (!client) {
    ZORN_ASSIGN_OR_RETURN(client, kube::NewClient(ctx, rest_config_, nullptr), "creating kubernetes client");
  }
  ZORN_ASSIGN_OR_RETURN(auto ns, kube::GetPodNamespace(*environment_), "get pod namespace");
  // Without a proxy group, both names are passed as empty strings.
  const auto& pc = config_.proxy_config;
  return proxy::GetConfig(ctx, *client, ns, pc ? pc->proxy_secret_namespace : std::string(),
                          pc ? pc->proxy_secret_name : std::string());
}

std::shared_ptr<FrameworkClients> FrameworkClientsBuilder::Build() const {
  return std::make_shared<FrameworkClientsImpl>(config.log.Logger(), atrium_connection, access_token_reader, config,
                                                rest_config, environment, k8s_client);
}

}  // namespace zorn::framework::config
