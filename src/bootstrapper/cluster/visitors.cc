#include "bootstrapper/cluster/visitors.h"

#include "bootstrapper/cluster/clustermetadata.h"
#include "bootstrapper/cluster/conversion.h"

namespace zorn::bootstrapper::cluster {

static UpdateAgentOptions WithPhase(agentpb::Phase phase) {
  return [phase](agentpb::Agent& agent) { agent.mutable_status()->set_phase(phase); };
}

UpdateAgentOptions WithPhaseReadyToAttachForAgent() { return WithPhase(agentpb::READY_TO_ATTACH); }
UpdateAgentOptions WithPhaseErrorForAgent() { return WithPhase(agentpb::ERROR); }
UpdateAgentOptions WithPhaseAttachCompleteForAgent() { return WithPhase(agentpb::ATTACH_COMPLETE); }

UpdateAgentOptions WithMetadataForAgent(const Metadata& metadata) {
  return [metadata](agentpb::Agent& agent) {
    auto* status = agent.mutable_status();
    status->set_kube_server_version(metadata.KubernetesVersion ? metadata.KubernetesVersion->gitVersion : "");
    *status->mutable_allocated_cpu() = convertResourceAllocationFromClusterToCommonCluster(metadata.CPUDetails);
    *status->mutable_allocated_memory() = convertResourceAllocationFromClusterToCommonCluster(metadata.MemoryDetails);
    *status->mutable_kubernetes_provider() =
        metadata.ClusterMetadata ? convertKubernetesProviderFromStringToCommonCluster(*metadata.ClusterMetadata)
                                 : convertKubernetesProviderFromStringToCommonCluster({});
  };
}

}  // namespace zorn::bootstrapper::cluster
