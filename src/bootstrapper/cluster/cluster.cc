#include "bootstrapper/cluster/cluster.h"

#include "bootstrapper/config/context.h"

namespace zorn::bootstrapper::cluster {

base::Result<Client> NewClusterClient(const config::BootstrapperContext& bctx) {
  auto rest_config = bctx.GetRestConfig();
  auto k8s_client = bctx.GetK8SClient();

  auto metadata = NewClusterMetadataClient(rest_config, k8s_client);
  if (!metadata.ok()) return metadata.error();

  // ServiceAccounts of the manifest are bound to the image-pull Secret the context names.
  auto manifest = NewManifestClient(k8s_client, bctx.Log().WithField("sub-component", std::string("manifest")),
                                    [pull_secret = bctx.GetImagePullSecretConfig()] { return pull_secret; });
  auto artifacts = NewAgentArtifactsClient(bctx.GetGRPCConn(), k8s_client, bctx.Log(),
                                           rest_config ? rest_config->proxy : std::nullopt);
  auto provider = NewZornClientProvider(bctx.GetGRPCConn());
  return Client{.manifest = std::move(manifest),
                .metadata = std::move(*metadata),
                .provider = std::move(provider),
                .artifacts = std::move(artifacts)};
}

}  // namespace zorn::bootstrapper::cluster
