// The attach workflow: one pass that takes the cluster's agent from a phase where attaching may
// start to ATTACH_COMPLETE, narrating each stage in the log and as Kubernetes Events.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "bootstrapper/cluster/cluster.h"
#include "bootstrapper/config/prepared_run.h"
#include "bootstrapper/eventhandler/events.h"

namespace zorn::bootstrapper::cmd {

// Event and log action names of the stages.
inline constexpr const char* kActionPreFlightRun = "PreFlightRun";
inline constexpr const char* kActionListAgentArtifacts = "ListAgentArtifacts";
inline constexpr const char* kActionCheckAgentImagesOnRegistry = "CheckAgentImagesOnRegistry";
inline constexpr const char* kActionReadyToAttach = "ReadyToAttach";
inline constexpr const char* kActionAttachCluster = "AttachCluster";

// The phase gate of the workflow: an attach may start from PENDING, ERROR or READY_TO_ATTACH.
bool PhaseMayAttach(api::agentpb::Phase phase);

// Runs the workflow once. Management-service calls use the authenticated context derived from
// `ctx`; Kubernetes calls and events use `ctx` itself.
base::Status AttachWorkloadCluster(const base::Context& ctx, const config::PreparedRun& prepared,
                                   const cluster::Client& client, eventhandler::EventRecorder& recorder);

}  // namespace zorn::bootstrapper::cmd
