// The cluster client: the four collaborators of the attach workflow, each behind a small
// interface.
#pragma once

#include <memory>

#include "bootstrapper/cluster/agent_manifest.h"
#include "bootstrapper/cluster/agentartifacts.h"
#include "bootstrapper/cluster/clustermetadata.h"
#include "bootstrapper/cluster/zorn_client.h"

namespace zorn::bootstrapper::config {
class PreparedRun;
}

namespace zorn::bootstrapper::cluster {

// What the workflow calls, by role.
struct Client {
  std::shared_ptr<ManifestInterface> manifest;         // applies the attach manifest
  std::shared_ptr<MetadataInterface> metadata;         // discovers the cluster's figures
  std::shared_ptr<ZornClientProvider> provider;        // hands out management-service stubs
  std::shared_ptr<AgentArtifactsValidator> artifacts;  // lists and checks the agent's images
};

// Builds the four collaborators from the bootstrapper context's Kubernetes client, REST
// configuration, gRPC connection and logger. Contacts nothing; fails only when the discovery
// client cannot be made.
base::Result<Client> NewClusterClient(const config::PreparedRun& prepared);

}  // namespace zorn::bootstrapper::cluster
