/*
 * Builds and applies the edits made to an agent message. A With... function packs an edit as a
 * variant value, and ApplyToAgent dispatches on the type it holds to the matching Apply overload,
 * which writes into the agent's status.
 */
#include "bootstrapper/cluster/visitors.h"

#include "bootstrapper/cluster/clustermetadata.h"
#include "bootstrapper/cluster/conversion.h"

namespace zorn::bootstrapper::cluster {

namespace {

void Apply(const PhaseForAgent& update, agentpb::Agent& agent) { agent.mutable_status()->set_phase(update.phase); }

void Apply(const MetadataForAgent& update, agentpb::Agent& agent) {
  const Metadata& metadata = *update.metadata;
  auto* status = agent.mutable_status();
  // An unknown version clears the field, so a value from an earlier update does not stay behind.
  status->set_kube_server_version(metadata.kubernetes_version ? metadata.kubernetes_version->git_version : "");
  *status->mutable_allocated_cpu() = ConvertResourceAllocationFromClusterToCommonCluster(metadata.cpu_details);
  *status->mutable_allocated_memory() = ConvertResourceAllocationFromClusterToCommonCluster(metadata.memory_details);
  *status->mutable_kubernetes_provider() =
      metadata.cluster_metadata ? ConvertKubernetesProviderFromStringToCommonCluster(*metadata.cluster_metadata)
                                : ConvertKubernetesProviderFromStringToCommonCluster({});
}

}  // namespace

AgentUpdate WithPhaseReadyToAttachForAgent() { return PhaseForAgent{agentpb::READY_TO_ATTACH}; }
AgentUpdate WithPhaseErrorForAgent() { return PhaseForAgent{agentpb::ERROR}; }
AgentUpdate WithPhaseAttachCompleteForAgent() { return PhaseForAgent{agentpb::ATTACH_COMPLETE}; }

AgentUpdate WithMetadataForAgent(const Metadata& metadata) {
  // Copies of the update share this one record, which stays valid after the caller's own is gone.
  return MetadataForAgent{std::make_shared<const Metadata>(metadata)};
}

void ApplyToAgent(const AgentUpdate& update, agentpb::Agent& agent) {
  // A new alternative in AgentUpdate needs an Apply overload, or this visit does not compile.
  std::visit([&agent](const auto& u) { Apply(u, agent); }, update);
}

}  // namespace zorn::bootstrapper::cluster
