/*
 * Supplies the framework's shared contexts, creating each on first request and handing the same
 * object to later callers. The connection context depends on a chain of reads: a cluster client,
 * then the Pod's namespace, then the proxy settings, which go with the configuration into the new
 * context. One mutex covers both cached contexts, so concurrent first calls create one of each.
 */
#include "framework/config/client_context.h"

#include <utility>

#include "framework/proxy/config.h"
#include "kube/client.h"
#include "kube/pod_namespace.h"

namespace zorn::framework::config {

using base::Result;

ClientContextImpl::ClientContextImpl(logconfig::Logger log, std::shared_ptr<atrium::AtriumContext> atrium_context,
                                     std::shared_ptr<auth::AuthContext> auth_context,
                                     ::zorn::framework::config::Config config,
                                     std::shared_ptr<const kube::RestConfig> rest_config,
                                     std::shared_ptr<const base::Environment> environment,
                                     std::shared_ptr<kube::Interface> k8s_client)
    : log_(std::move(log)),
      atrium_context_(std::move(atrium_context)),
      auth_context_(std::move(auth_context)),
      config_(std::move(config)),
      rest_config_(std::move(rest_config)),
      environment_(std::move(environment)),
      k8s_client_(std::move(k8s_client)) {}

// The check and the creation share one lock, so two threads cannot each create a context. A
// context given to the constructor is returned unchanged.
Result<std::shared_ptr<auth::AuthContext>> ClientContextImpl::AuthContext() {
  std::lock_guard<std::mutex> l(mu_);
  if (!auth_context_) {
    auth_context_ = auth::NewAuthContext(config_.auth_config, log_.WithField("sub-component", std::string("auth")));
  }
  return auth_context_;
}

Result<std::shared_ptr<atrium::AtriumContext>> ClientContextImpl::AtriumContext(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (atrium_context_) return atrium_context_;
  // The cluster is read with mu_ held, so an AuthContext call on another thread waits for it too.
  // An error returns before the member is set, and the next call tries again.
  auto proxy_cfg = ProxyConfig(ctx);
  if (!proxy_cfg.ok()) return proxy_cfg.error().Wrapped("getting proxy configuration");
  atrium_context_ = atrium::NewContext(config_.atrium_config, std::move(proxy_cfg).value(),
                                       log_.WithField("sub-component", std::string("zorn-context")));
  return atrium_context_;
}

// The proxy settings, read with the run's client or, without one, a client of the built-in kinds
// of its own.
Result<std::optional<proxy::ProxyConnConfig>> ClientContextImpl::ProxyConfig(const base::Context& ctx) {
  std::shared_ptr<kube::Interface> client = k8s_client_;
  if (!client) {
    // This client lives only for the one read and is not stored in k8s_client_.
    auto own = kube::NewClient(ctx, rest_config_, nullptr);
    if (!own.ok()) return own.error().Wrapped("creating kubernetes client");
    client = std::move(own).value();
  }
  // environment_ is dereferenced unchecked, so it must be set unless a connection context was
  // supplied.
  auto ns = kube::GetPodNamespace(*environment_);
  if (!ns.ok()) return ns.error().Wrapped("get pod namespace");
  // The proxy record may be null; both secret names are then passed as empty strings.
  const auto& pc = config_.proxy_config;
  return proxy::GetConfig(ctx, *client, *ns, pc ? pc->proxy_secret_namespace : std::string(),
                          pc ? pc->proxy_secret_name : std::string());
}

std::shared_ptr<ClientContext> ClientContextBuilder::Build() const {
  // The builder's fields are copied, so it can build again; contexts created later belong to one
  // result only.
  return std::make_shared<ClientContextImpl>(config.log.Logger(), atrium_context, auth_context, config, rest_config,
                                             environment, k8s_client);
}

}  // namespace zorn::framework::config
