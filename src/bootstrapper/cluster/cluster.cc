#include "bootstrapper/cluster/cluster.h"

#include "base/status_macros.h"
#include "bootstrapper/config/prepared_run.h"

namespace zorn::bootstrapper::cluster {

base::Result<Client> NewClusterClient(const config::PreparedRun& prepared) {
  auto rest_config = prepared.RESTConfig();
  auto k8s_client = prepared.KubeClient();

  ZORN_ASSIGN_OR_RETURN(auto metadata, NewClusterMetadataClient(rest_config, k8s_client));

  // ServiceAccounts of the manifest are bound to the image-pull Secret the context names.
  auto manifest = NewManifestClient(k8s_client, prepared.Log().WithField("sub-component", std::string("manifest")),
                                    [pull_secret = prepared.ImagePullSecret()] { return pull_secret; });
  // Registries are reached as the API server is: through its proxy, within its request timeout.
  auto artifacts = NewAgentArtifactsClient(prepared.Connection(), k8s_client, prepared.Log(),
                                           rest_config ? rest_config->proxy : std::nullopt,
                                           std::chrono::milliseconds(rest_config ? rest_config->timeout_millis : 0));
  auto provider = NewZornClientProvider(prepared.Connection());
  return Client{.manifest = std::move(manifest),
                .metadata = std::move(metadata),
                .provider = std::move(provider),
                .artifacts = std::move(artifacts)};
}

}  // namespace zorn::bootstrapper::cluster
