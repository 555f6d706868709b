#include "bootstrapper/cluster/cluster.h"

#include "bootstrapper/config/context.h"

namespace zorn::bootstrapper::cluster {

base::Result<std::shared_ptr<Client>> NewClusterClient(const config::BootstrapperContext& bctx) {
  auto restConfig = bctx.GetRestConfig();
  auto k8sClient = bctx.GetK8SClient();

  auto metadata = newClusterMetadataClient(restConfig, k8sClient);
  if (!metadata.ok()) return metadata.error();

  auto manifest = NewManifestClient(k8sClient, bctx.Log().WithField("sub-component", std::string("manifest")));
  auto artifacts = newAgentArtifactsClient(bctx.GetGRPCConn(), k8sClient, bctx.Log());
  auto provider = NewZornClientProvider(bctx.GetGRPCConn());
  return std::make_shared<Client>(std::move(manifest), std::move(*metadata), std::move(provider),
                                  std::move(artifacts));
}

}  // namespace zorn::bootstrapper::cluster
