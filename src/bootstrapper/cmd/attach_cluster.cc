/*
 * Attaches a workload cluster in three stages that run in order and stop at the first error:
 * pre-flight, ready-to-attach and attach. Pre-flight fills the credentials, agent and metadata
 * that the later stages read, and ready-to-attach fills the manifest that attach applies. Between
 * the first two, an optional image check can only warn. Progress is kept in the agent's phase at
 * the management service, which is updated as stages pass or, for some failures, set to ERROR.
 */
#include "bootstrapper/cmd/attach_cluster.h"

#include "api/message.h"
#include "base/status_macros.h"
#include "bootstrapper/cluster/visitors.h"

namespace zorn::bootstrapper::cmd {

namespace agentpb = api::agentpb;
using base::Error;
using base::Status;
using logconfig::Logger;

namespace {

constexpr const char* kSuccess = "Success";

// Treats a null agent or one without a status as PHASE_UNSPECIFIED, which both phase checks below
// reject, so neither needs a null test of its own.
agentpb::Phase PhaseOf(const std::shared_ptr<agentpb::Agent>& agent) {
  if (!agent || !agent->has_status()) return agentpb::PHASE_UNSPECIFIED;
  return agent->status().phase();
}

// The enum name, or the decimal number when the number has no name.
std::string PhaseName(agentpb::Phase phase) { return api::EnumName(phase); }

logconfig::EnumValue PhaseField(agentpb::Phase phase) {
  return logconfig::EnumValue{static_cast<int64_t>(phase), PhaseName(phase)};
}

// Holds the state of a single run. The context, prepared run, client and recorder are kept by
// reference, so they must outlive it; AttachWorkloadCluster builds it as a temporary that ends
// with the call.
class Workflow {
 public:
  Workflow(const base::Context& ctx, const config::PreparedRun& prepared, const cluster::Client& client,
           eventhandler::EventRecorder& recorder)
      : ctx_(ctx),
        prepared_(prepared),
        client_(client),
        recorder_(recorder),
        update_(client.provider),
        preflight_(prepared.Log().WithField("action", std::string(kActionPreFlightRun))),
        ready_(prepared.Log().WithField("action", std::string(kActionReadyToAttach))),
        attach_(prepared.Log().WithField("action", std::string(kActionAttachCluster))) {}

  Status Run() {
    ZORN_RETURN_IF_ERROR(PreFlight());
    // PreFlight has to succeed first, since it sets metadata_. An empty registry URL skips the
    // image check, which returns nothing and so can't stop the attach.
    if (!metadata_.cluster_metadata->agent.image_registry_url.empty()) CheckImages();
    ZORN_RETURN_IF_ERROR(ReadyToAttach());
    return Attach();
  }

 private:
  // Logs `msg` with the error on `log` and records a Warning; returns the error.
  Error Fail(const Logger& log, const std::string& msg, const char* action, const char* reason, const Error& err) {
    log.WithError(err).Error(msg);
    (void)recorder_.Warning(ctx_, action, reason, err.Text());
    return err;
  }

  void Succeed(const Logger& log, const char* action, const std::string& msg) {
    log.Info(msg);
    (void)recorder_.Normal(ctx_, action, kSuccess, msg);
  }

  // Sets the agent to ERROR after a failed step; a failure of that update is only logged.
  void MarkError(const Logger& log, bool with_metadata, const char* update_failed_msg) {
    // Options apply in order, metadata before phase. VisitWorkloadCluster reads the agent again,
    // so identity_.agent is replaced here too. Callers return the error that brought them here,
    // not one from this update.
    std::vector<cluster::AgentUpdate> opts;
    if (with_metadata) opts.emplace_back(cluster::WithMetadataForAgent(metadata_));
    opts.emplace_back(cluster::WithPhaseErrorForAgent());
    if (auto st = update_.VisitWorkloadCluster(ctx_, credentials_, identity_, opts); !st.ok()) {
      log.WithError(st.error()).Error(update_failed_msg);
    }
  }

  // Leaves the agent at the service untouched when the credentials, the agent read or the phase
  // check fail. Only a failed metadata discovery, reached once the phase is known to be allowed,
  // marks it ERROR.
  Status PreFlight() {
    const Logger& log = preflight_;
    auto credentials = prepared_.ReadCallCredentials(ctx_);
    if (!credentials.ok()) {
      return Fail(log, "failed to get auth context", kActionPreFlightRun, "GetAuthContextFailure", credentials.error());
    }
    credentials_ = std::move(credentials).value();

    auto agent = update_.GetWorkloadCluster(ctx_, credentials_);
    if (!agent.ok()) return Fail(log, "failed to get agent", kActionPreFlightRun, "GetAgentFailure", agent.error());
    identity_.agent = *agent;

    agentpb::Phase phase = PhaseOf(identity_.agent);
    if (!PhaseMayAttach(phase)) {
      Error err(
          base::Sprintf("agent phase %s is not in PENDING|READY_TO_ATTACH|ERROR phase", PhaseName(phase).c_str()));
      log.Error(err.Text());
      (void)recorder_.Warning(ctx_, kActionPreFlightRun, "GetAgentFailure", err.Text());
      return err;
    }

    auto md = client_.metadata->DiscoverClusterMetadata(ctx_, prepared_.ClusterDetails());
    if (!md.ok()) {
      Fail(log, "failed to discover cluster metadata", kActionPreFlightRun, "DiscoverClusterMetadataFailure",
           md.error());
      // metadata_ has not been filled yet, so it is left out of this update.
      MarkError(log, /*with_metadata=*/false, "failed to update agent in ZORN");
      return md.error();
    }
    metadata_ = *md;

    const auto& cm = *metadata_.cluster_metadata;
    log.WithFields(
           {{"kube_server_version", metadata_.kubernetes_version ? metadata_.kubernetes_version->git_version : ""},
            {"cluster_type", std::string(cm.cluster_type)},
            {"kubernetes_provider", cm.kubernetes_provider},
            {"infrastructure_provider", cm.infrastructure_provider},
            {"kesh_version", cm.kesh_version}})
        .Info("discovered metadata");
    Succeed(log, kActionPreFlightRun, "pre-flight runs ran successfully");
    return base::Ok();
  }

  // Failures here only warn.
  void CheckImages() {
    // Shares the pre-flight logger, though its events carry action names of their own.
    const Logger& log = preflight_;
    auto images = client_.artifacts->GetAgentArtifacts(ctx_, credentials_);
    if (!images.ok()) {
      Fail(log, "failed to List agent artifacts from ZORN", kActionListAgentArtifacts, "ListAgentArtifactsFailure",
           images.error());
      return;
    }
    (void)recorder_.Normal(ctx_, kActionListAgentArtifacts, kSuccess, "agent artifacts list fetched from ZORN");

    auto st = client_.artifacts->CheckIfImagesExist(
        ctx_, prepared_.ImagePullSecret(), metadata_.cluster_metadata->agent.image_registry_url, *images, nullptr);
    if (!st.ok()) {
      Fail(log, "failed to check if the images of core extensions are present in the image registry",
           kActionCheckAgentImagesOnRegistry, "CheckAgentImagesOnRegistryFailure", st.error());
      return;
    }
    (void)recorder_.Normal(ctx_, kActionCheckAgentImagesOnRegistry, kSuccess, "core agent images present in registry");
  }

  // Moves the agent to READY_TO_ATTACH, reads it back to confirm, then fetches the manifest. A
  // failed update, read or phase check returns without marking the agent ERROR; a failed manifest
  // fetch does mark it.
  Status ReadyToAttach() {
    const Logger& log = ready_;
    if (auto st = update_.VisitWorkloadCluster(
            ctx_, credentials_, identity_,
            {cluster::WithMetadataForAgent(metadata_), cluster::WithPhaseReadyToAttachForAgent()});
        !st.ok()) {
      // Reported under the attach action: the update is the first step towards attaching.
      return Fail(log, "failed to update agent", kActionAttachCluster, "UpdateAgentFailure", st.error());
    }

    // The update reports only success or failure, so the phase the service now holds is known only
    // after this second read. If it answers PENDING, for example, the run stops before the
    // manifest is fetched.
    auto agent = update_.GetWorkloadCluster(ctx_, credentials_);
    if (!agent.ok()) return Fail(log, "failed to get agent", kActionReadyToAttach, "GetAgentFailure", agent.error());
    identity_.agent = *agent;

    agentpb::Phase phase = PhaseOf(identity_.agent);
    if (phase != agentpb::READY_TO_ATTACH) {
      log.WithField("phase", PhaseField(phase)).Error("invalid agent phase");
      (void)recorder_.Warning(ctx_, kActionReadyToAttach, "GetAgentFailure",
                              base::Sprintf("invalid agent phase %s", PhaseName(phase).c_str()));
      return Error("invalid agent phase");
    }

    auto manifest = update_.GetWorkloadClusterManifest(ctx_, credentials_);
    if (!manifest.ok()) {
      Fail(log, "failed to get attach manifest", kActionReadyToAttach, "GetAttachManifestFailure", manifest.error());
      MarkError(log, /*with_metadata=*/true, "failed to update cluster in ZORN");
      return manifest.error();
    }
    identity_.manifest = *manifest;

    Succeed(log, kActionReadyToAttach, "cluster is ready to be attached");
    return base::Ok();
  }

  // Applies the manifest stored by ReadyToAttach and reports completion only afterwards, so the
  // phase never claims an attach whose manifest failed to apply.
  Status Attach() {
    const Logger& log = attach_;
    if (auto st = client_.manifest->ApplyManifestInCluster(ctx_, identity_.manifest, prepared_.PodNamespace());
        !st.ok()) {
      Fail(log, "failed to apply manifest", kActionAttachCluster, "ApplyAttachManifestFailure", st.error());
      MarkError(log, /*with_metadata=*/true, "failed to update cluster in ZORN");
      return st.error();
    }

    // If this last update fails, the manifest is already applied; the error is returned and the
    // agent isn't marked ERROR.
    if (auto st = update_.VisitWorkloadCluster(
            ctx_, credentials_, identity_,
            {cluster::WithMetadataForAgent(metadata_), cluster::WithPhaseAttachCompleteForAgent()});
        !st.ok()) {
      return Fail(log, "failed to update agent", kActionAttachCluster, "UpdateAgentFailure", st.error());
    }

    Succeed(log, kActionAttachCluster, "agent has been applied successfully");
    return base::Ok();
  }

  const base::Context& ctx_;
  const config::PreparedRun& prepared_;
  const cluster::Client& client_;
  eventhandler::EventRecorder& recorder_;
  cluster::UpdateOperation update_;
  // One logger for each stage, differing only in the `action` field.
  Logger preflight_, ready_, attach_;

  api::CallCredentials credentials_;  // read in PreFlight
  // The agent is replaced at each successful read; the manifest is set once, by ReadyToAttach.
  cluster::WorkloadClusterIdentity identity_;
  cluster::Metadata metadata_;
};

}  // namespace

// Accepting ERROR lets a later run retry after MarkError. PHASE_UNSPECIFIED is refused, and with
// it a missing agent.
bool PhaseMayAttach(agentpb::Phase phase) {
  return phase == agentpb::PENDING || phase == agentpb::ERROR || phase == agentpb::READY_TO_ATTACH;
}

Status AttachWorkloadCluster(const base::Context& ctx, const config::PreparedRun& prepared,
                             const cluster::Client& client, eventhandler::EventRecorder& recorder) {
  return Workflow(ctx, prepared, client, recorder).Run();
}

}  // namespace zorn::bootstrapper::cmd
