#include "framework/config/client_context.h"

#include <utility>

#include "framework/proxy/config.h"
#include "kube/client.h"
#include "kube/pod_namespace.h"

namespace zorn::framework::config {

using base::Result;

ClientContextImpl::ClientContextImpl(logconfig::Logger log, std::shared_ptr<atrium::AtriumContext> atriumContext,
                             std::shared_ptr<auth::AuthContext> authContext, ::zorn::framework::config::Config config,
                             std::shared_ptr<const kube::RestConfig> restConfig,
                             std::shared_ptr<const base::Environment> environment,
                             std::shared_ptr<kube::Interface> k8sClient)
    : log_(std::move(log)),
      atriumContext_(std::move(atriumContext)),
      authContext_(std::move(authContext)),
      config_(std::move(config)),
      restConfig_(std::move(restConfig)),
      environment_(std::move(environment)),
      k8sClient_(std::move(k8sClient)) {}

Result<std::shared_ptr<auth::AuthContext>> ClientContextImpl::AuthContext() {
  std::lock_guard<std::mutex> l(mu_);
  if (!authContext_) {
    authContext_ = auth::NewAuthContext(config_.AuthConfig, log_.WithField("sub-component", std::string("auth")));
  }
  return authContext_;
}

Result<std::shared_ptr<atrium::AtriumContext>> ClientContextImpl::AtriumContext(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (atriumContext_) return atriumContext_;
  auto proxyCfg = proxyConfig(ctx);
  if (!proxyCfg.ok()) return proxyCfg.error().Wrapped("getting proxy configuration");
  atriumContext_ = atrium::NewContext(config_.AtriumConfig, std::move(proxyCfg).value(),
                                      log_.WithField("sub-component", std::string("zorn-context")));
  return atriumContext_;
}

// The proxy settings, read with the run's client or, without one, a client of the built-in kinds
// of its own.
Result<std::optional<proxy::ProxyConnConfig>> ClientContextImpl::proxyConfig(const base::Context& ctx) {
  std::shared_ptr<kube::Interface> client = k8sClient_;
  if (!client) {
    auto own = kube::NewClient(ctx, restConfig_, nullptr);
    if (!own.ok()) return own.error().Wrapped("creating kubernetes client");
    client = std::move(own).value();
  }
  auto ns = kube::GetPodNamespace(*environment_);
  if (!ns.ok()) return ns.error().Wrapped("get pod namespace");
  const auto& pc = config_.ProxyConfig;
  return proxy::GetConfig(ctx, *client, *ns, pc ? pc->ProxySecretNamespace : std::string(),
                          pc ? pc->ProxySecretName : std::string());
}

std::shared_ptr<ClientContext> ClientContextBuilder::Build() const {
  return std::make_shared<ClientContextImpl>(config.Log.Logger(), atriumContext, authContext, config, restConfig,
                                             environment, k8sClient);
}

}  // namespace zorn::framework::config
