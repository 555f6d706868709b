#include "bootstrapper/cluster/cluster.h"

#include "bootstrapper/config/context.h"

namespace zorn::bootstrapper::cluster {

base::Result<Client> NewClusterClient(const config::BootstrapperContext& bctx) {
  auto restConfig = bctx.GetRestConfig();
  auto k8sClient = bctx.GetK8SClient();

  auto metadata = newClusterMetadataClient(restConfig, k8sClient);
  if (!metadata.ok()) return metadata.error();

  // ServiceAccounts of the manifest are bound to the image-pull Secret the context names.
  auto manifest = NewManifestClient(k8sClient, bctx.Log().WithField("sub-component", std::string("manifest")),
                                    [pullSecret = bctx.GetImagePullSecretConfig()] { return pullSecret; });
  auto artifacts = newAgentArtifactsClient(bctx.GetGRPCConn(), k8sClient, bctx.Log(),
                                           restConfig ? restConfig->proxy : std::nullopt);
  auto provider = NewZornClientProvider(bctx.GetGRPCConn());
  return Client{.manifest = std::move(manifest),
                .metadata = std::move(*metadata),
                .provider = std::move(provider),
                .artifacts = std::move(artifacts)};
}

}  // namespace zorn::bootstrapper::cluster
