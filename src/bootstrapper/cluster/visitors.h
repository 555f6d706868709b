// Modifications the attach workflow applies to its agent before sending it back. The set of
// modifications is closed: a value of any other type does not compile.
#pragma once

#include <memory>
#include <variant>

#include "api/clients.h"

namespace zorn::bootstrapper::cluster {

namespace agentpb = api::agentpb;

struct Metadata;

// Sets the agent's phase.
struct PhaseForAgent {
  agentpb::Phase phase;
};

// Sets the server version, the CPU and memory figures and the provider from `metadata` and
// nothing else.
struct MetadataForAgent {
  std::shared_ptr<const Metadata> metadata;
};

// One modification of an agent.
using AgentUpdate = std::variant<PhaseForAgent, MetadataForAgent>;

AgentUpdate WithPhaseReadyToAttachForAgent();
AgentUpdate WithPhaseErrorForAgent();
AgentUpdate WithPhaseAttachCompleteForAgent();
// Captures a copy of `metadata`.
AgentUpdate WithMetadataForAgent(const Metadata& metadata);

// Applies `update` to `agent` in place, giving it an empty status first when it has none.
void ApplyToAgent(const AgentUpdate& update, agentpb::Agent& agent);

}  // namespace zorn::bootstrapper::cluster
