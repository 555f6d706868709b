#include "bootstrapper/config/build.h"

#include <utility>

#include "framework/config/framework_clients.h"
#include "base/status_macros.h"
#include "framework/signal/handler.h"
#include "kube/clusters_v1alpha1.h"
#include "kube/pod_namespace.h"

namespace zorn::bootstrapper::config {

using base::Error;
using base::Result;

namespace {

base::Status BuildKubernetesContext(const base::Context& ctx, BootstrapperConfig& cfg, const base::Environment& env) {
  if (!cfg.rest_cfg) {
    ZORN_ASSIGN_OR_RETURN(cfg.rest_cfg, kube::LoadRESTConfig(env), "failed to get rest config");
  }
  // Each request of every client made from this configuration: a silent or crawling API server
  // fails the request instead of holding the run until the Job's deadline.
  cfg.rest_cfg->timeout_millis = cfg.RequestTimeout().count();
  if (!cfg.k8s_client) {
    ZORN_ASSIGN_OR_RETURN(cfg.k8s_client, kube::NewClient(ctx, cfg.rest_cfg, cfg.scheme),
                          "failed to build kubernetes client");
  }
  return base::Ok();
}

}  // namespace

SchemeBuilder DefaultSchemeBuilder() {
  return {kube::AddCoreV1ToScheme, kube::AddAppsV1ToScheme, kube::AddBatchV1ToScheme, kube::AddNodeV1ToScheme,
          kube::clustersv1alpha1::AddToScheme};
}

Result<api::CallCredentials> PreparedRunImpl::ReadCallCredentials(const base::Context& ctx) const {
  ZORN_ASSIGN_OR_RETURN(api::CallCredentials credentials, access_token_reader->ReadCallCredentials(ctx, *k8s_client),
                        "failed to get ZORN auth context");
  return credentials;
}

Result<std::shared_ptr<PreparedRun>> BuildWith(BootstrapperConfig& cfg,
                                               const std::shared_ptr<const base::Environment>& env,
                                               const BuildHooks& hooks) {
  // 1. The one cancellation context of the process.
  const base::Context ctx =
      hooks.signal_context ? hooks.signal_context() : framework::signal::GetContextWithOSSignalHandler();

  // 2. The Pod's namespace.
  ZORN_ASSIGN_OR_RETURN(auto ns, kube::GetPodNamespace(*env), "failed to get pod namespace");

  // 3. The type registry.
  if (!cfg.scheme) cfg.scheme = std::make_shared<kube::Scheme>();
  SchemeBuilder scheme_builder = DefaultSchemeBuilder();
  for (auto step : scheme_builder) {
    ZORN_RETURN_IF_ERROR(step(*cfg.scheme), "failed to add to scheme");
  }

  // 4. The Kubernetes configuration and client.
  ZORN_RETURN_IF_ERROR(BuildKubernetesContext(ctx, cfg, *env), "failed to build kubernetes context");

  // 5. The framework's clients.
  if (!cfg.zorn) {
    framework::config::FrameworkClientsBuilder b;
    b.config = cfg.zorn_cfg;
    b.rest_config = cfg.rest_cfg;
    b.environment = env;
    b.k8s_client = cfg.k8s_client;  // the proxy settings are read with the run's client
    cfg.zorn = b.Build();
  }

  // 6. The connection to the management service (reads the proxy settings).
  ZORN_ASSIGN_OR_RETURN(auto atrium_connection, cfg.zorn->AtriumConnection(ctx), "failed to initialize ZORN context");

  // 7. Its gRPC channel, dialled.
  ZORN_ASSIGN_OR_RETURN(auto conn, atrium_connection->GetConnection(ctx), "failed to initialize gRPC connection");

  // 8. The reader of the access token.
  std::shared_ptr<framework::auth::AccessTokenReader> access_token_reader = cfg.zorn->AccessTokenReader();

  // 9. The cluster's facts.
  ZORN_ASSIGN_OR_RETURN(
      auto md,
      hooks.discover_cluster_metadata
          ? hooks.discover_cluster_metadata(ctx, cfg.rest_cfg)
          : framework::clustermetadata::DiscoverClusterMetadata(
                framework::clustermetadata::SharedClientDependencies(cfg.k8s_client, env), ctx, cfg.rest_cfg, {}),
      "failed to discover cluster metadata context");

  // 10. The prepared run.
  auto out = std::make_shared<PreparedRunImpl>();
  out->cluster = std::make_shared<const framework::clustermetadata::ClusterMetadata>(std::move(md));
  out->cluster_type = cfg.zorn->Config().cluster_type;
  out->access_token_reader = std::move(access_token_reader);
  out->conn = std::move(conn);
  out->namespace_ = std::move(ns);
  out->rest_config = cfg.rest_cfg;
  out->k8s_client = cfg.k8s_client;
  out->scheme_builder = std::move(scheme_builder);
  out->logger = cfg.zorn->Log().WithField("component", std::string("zorn-bootstrapper"));
  out->ips_config = cfg.ImagePull();
  return std::shared_ptr<PreparedRun>(std::move(out));
}

Result<std::shared_ptr<PreparedRun>> BootstrapperConfig::Build(const std::shared_ptr<const base::Environment>& env) {
  return BuildWith(*this, env, BuildHooks{});
}

}  // namespace zorn::bootstrapper::config
