// Modifications the attach workflow applies to its agent before sending it back.
#pragma once

#include "bootstrapper/cluster/zorn_client.h"

namespace zorn::bootstrapper::cluster {

struct Metadata;

UpdateAgentOptions WithPhaseReadyToAttachForAgent();
UpdateAgentOptions WithPhaseErrorForAgent();
UpdateAgentOptions WithPhaseAttachCompleteForAgent();
// Sets the server version, the CPU and memory figures and the provider from `metadata`
// (captured by value) and nothing else.
UpdateAgentOptions WithMetadataForAgent(const Metadata& metadata);

}  // namespace zorn::bootstrapper::cluster
