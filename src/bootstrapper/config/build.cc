#include "bootstrapper/config/build.h"

#include <utility>

#include "framework/config/client_context.h"
#include "framework/signal/handler.h"
#include "kube/clusters_v1alpha1.h"
#include "kube/pod_namespace.h"

namespace zorn::bootstrapper::config {

using base::Error;
using base::Result;

namespace {

base::Status buildKubernetesContext(const base::Context& ctx, BootstrapperConfig& cfg, const base::Environment& env) {
  if (!cfg.restCfg) {
    auto rc = kube::LoadRestConfig(env);
    if (!rc.ok()) return rc.error().Wrapped("failed to get rest config");
    cfg.restCfg = std::move(rc).value();
  }
  if (!cfg.k8sClient) {
    auto client = kube::NewClient(ctx, cfg.restCfg, cfg.scheme);
    if (!client.ok()) return client.error().Wrapped("failed to build kubernetes client");
    cfg.k8sClient = std::move(client).value();
  }
  return base::Ok();
}

}  // namespace

SchemeBuilder DefaultSchemeBuilder() {
  return {kube::AddCoreV1ToScheme, kube::AddAppsV1ToScheme, kube::AddBatchV1ToScheme, kube::AddNodeV1ToScheme,
          kube::clustersv1alpha1::AddToScheme};
}

Result<base::Context> BootstrapperContextImpl::GetZornAuthContext(const base::Context& ctx) const {
  auto authCtx = authCtxBldr->GetAtriumAuthContext(ctx, *k8sClient);
  if (!authCtx.ok()) return authCtx.error().Wrapped("failed to get ZORN auth context");
  return std::move(authCtx).value();
}

Result<std::shared_ptr<BootstrapperContext>> BuildWith(BootstrapperConfig& cfg, std::shared_ptr<const base::Environment> env,
                                                       const BuildHooks& hooks) {
  // 1. The one cancellation context of the process.
  const base::Context ctx =
      hooks.signalContext ? hooks.signalContext() : framework::signal::GetContextWithOSSignalHandler();

  // 2. The Pod's namespace.
  auto ns = kube::GetPodNamespace(*env);
  if (!ns.ok()) return ns.error().Wrapped("failed to get pod namespace");

  // 3. The type registry.
  if (!cfg.scheme) cfg.scheme = std::make_shared<kube::Scheme>();
  SchemeBuilder schemeBuilder = DefaultSchemeBuilder();
  for (auto step : schemeBuilder) {
    auto st = step(*cfg.scheme);
    if (!st.ok()) return st.error().Wrapped("failed to add to scheme");
  }

  // 4. The Kubernetes configuration and client.
  if (auto st = buildKubernetesContext(ctx, cfg, *env); !st.ok()) {
    return st.error().Wrapped("failed to build kubernetes context");
  }

  // 5. The framework client context.
  if (!cfg.zorn) {
    framework::config::ClientContextBuilder b;
    b.config = cfg.zornCfg;
    b.restConfig = cfg.restCfg;
    b.environment = env;
    b.k8sClient = cfg.k8sClient;  // the proxy settings are read with the run's client
    cfg.zorn = b.Build();
  }

  // 6. The connection context (reads the proxy settings).
  auto atriumCtx = cfg.zorn->AtriumContext(ctx);
  if (!atriumCtx.ok()) return atriumCtx.error().Wrapped("failed to initialize ZORN context");

  // 7. The connection to the management service.
  auto conn = (*atriumCtx)->GetConnection(ctx);
  if (!conn.ok()) return conn.error().Wrapped("failed to initialize gRPC connection");

  // 8. The authentication context.
  auto authCtx = cfg.zorn->AuthContext();
  if (!authCtx.ok()) return authCtx.error().Wrapped("failed to initialize ZORN auth context");

  // 9. The cluster's facts.
  auto md = hooks.discoverClusterMetadata
                ? hooks.discoverClusterMetadata(ctx, cfg.restCfg)
                : framework::clustermetadata::DiscoverClusterMetadata(
                      framework::clustermetadata::SharedClientDependencies(cfg.k8sClient, env), ctx, cfg.restCfg, {});
  if (!md.ok()) return md.error().Wrapped("failed to discover cluster metadata context");

  // 10. The context.
  auto out = std::make_shared<BootstrapperContextImpl>();
  out->cluster = std::make_shared<const framework::clustermetadata::ClusterMetadata>(std::move(md).value());
  out->clusterType = cfg.zorn->Config().ClusterType;
  out->authCtxBldr = std::move(authCtx).value();
  out->conn = std::move(conn).value();
  out->namespace_ = std::move(ns).value();
  out->restConfig = cfg.restCfg;
  out->k8sClient = cfg.k8sClient;
  out->schemeBuilder = std::move(schemeBuilder);
  out->logger = cfg.zorn->Log().WithField("component", std::string("zorn-bootstrapper"));
  out->ipsConfig = cfg.ImagePull();
  return std::shared_ptr<BootstrapperContext>(std::move(out));
}

Result<std::shared_ptr<BootstrapperContext>> BootstrapperConfig::Build(std::shared_ptr<const base::Environment> env) {
  return BuildWith(*this, std::move(env), BuildHooks{});
}

}  // namespace zorn::bootstrapper::config
