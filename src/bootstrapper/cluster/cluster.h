// The cluster client: the four collaborators of the attach workflow behind small interfaces.
#pragma once

#include <memory>

#include "bootstrapper/cluster/agent_manifest.h"
#include "bootstrapper/cluster/agentartifacts.h"
#include "bootstrapper/cluster/clustermetadata.h"
#include "bootstrapper/cluster/zorn_client.h"

namespace zorn::bootstrapper::config {
class BootstrapperContext;
}

namespace zorn::bootstrapper::cluster {

class Client : public ManifestInterface,
               public MetadataInterface,
               public ZornClientProvider,
               public AgentArtifactsValidator {
 public:
  Client(std::shared_ptr<ManifestInterface> manifest, std::shared_ptr<MetadataInterface> metadata,
         std::shared_ptr<ZornClientProvider> provider, std::shared_ptr<AgentArtifactsValidator> artifacts)
      : ManifestInterface_(std::move(manifest)),
        MetadataInterface_(std::move(metadata)),
        ZornClientProvider_(std::move(provider)),
        AgentArtifactsValidator_(std::move(artifacts)) {}

  base::Status ApplyManifestInCluster(const base::Context& ctx, const std::string& manifest,
                                      const std::string& ns) override {
    return ManifestInterface_->ApplyManifestInCluster(ctx, manifest, ns);
  }
  base::Result<Metadata> DiscoverClusterMetadata(
      const base::Context& ctx, std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster) override {
    return MetadataInterface_->DiscoverClusterMetadata(ctx, std::move(cluster));
  }
  std::unique_ptr<api::AgentResourceServiceClient> AgentClient() override { return ZornClientProvider_->AgentClient(); }
  std::unique_ptr<api::AgentManifestHelperClient> AgentManifestClient() override {
    return ZornClientProvider_->AgentManifestClient();
  }
  base::Result<std::vector<std::string>> GetAgentArtifacts(const base::Context& ctx) override {
    return AgentArtifactsValidator_->GetAgentArtifacts(ctx);
  }
  base::Status CheckIfImagesExist(const base::Context& ctx, const framework::imageregistry::ImagePullSecretConfig& secret,
                                  const std::string& registryURL, const std::vector<std::string>& images) override {
    return AgentArtifactsValidator_->CheckIfImagesExist(ctx, secret, registryURL, images);
  }

  const std::shared_ptr<ZornClientProvider>& Provider() const { return ZornClientProvider_; }

 private:
  std::shared_ptr<ManifestInterface> ManifestInterface_;
  std::shared_ptr<MetadataInterface> MetadataInterface_;
  std::shared_ptr<ZornClientProvider> ZornClientProvider_;
  std::shared_ptr<AgentArtifactsValidator> AgentArtifactsValidator_;
};

// Builds the four collaborators from the bootstrapper context's Kubernetes client, REST
// configuration, gRPC connection and logger. Contacts nothing; fails only when the discovery
// client cannot be made.
base::Result<std::shared_ptr<Client>> NewClusterClient(const config::BootstrapperContext& bctx);

}  // namespace zorn::bootstrapper::cluster
