// The program zorn-bootstrapper: one process start, at most one attach run.
#include "bootstrapper/cmd/program.h"

#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "bootstrapper/cluster/cluster.h"
#include "bootstrapper/cmd/attach_cluster.h"
#include "bootstrapper/cmd/entry.h"
#include "bootstrapper/config/config.h"
#include "bootstrapper/config/prepared_run.h"
#include "bootstrapper/eventhandler/events.h"
#include "base/strings.h"
#include "flags/flag_set.h"
#include "framework/atrium/grpc_log.h"
#include "framework/signal/handler.h"
#include "kube/log.h"
#include "logconfig/line_writer.h"

namespace {

// The fatal-line message of each step that can fail.
constexpr const char* kBuildContext = "failed to build bootstrapper context";
constexpr const char* kSetupRecorder = "failed to setup event recorder";
constexpr const char* kSetupClusterClient = "failed to setup cluster client";
constexpr const char* kAttach = "attach workload cluster";

int Run(int argc, char** argv) {
  using namespace zorn;
  namespace cmd = bootstrapper::cmd;

  cmd::EnterStep(kBuildContext);

  // 1. The one cancellation context of the process; first, so that termination signals reach it.
  base::Context ctx = framework::signal::GetContextWithOSSignalHandler();

  // The process environment: the one reader of variables and configuration files.
  const auto env = std::make_shared<const base::ProcessEnvironment>();

  // 2. Defaults.
  bootstrapper::config::BootstrapperConfig cfg = bootstrapper::config::DefaultBootstrapperConfig(*env);

  // 3. The Pod's name, for the events.
  const std::string pod_name = cmd::GetPodName(*env);

  // 4. The command line. A bad flag or a help request ends the process inside Parse (status 2).
  flags::FlagSet fs = cfg.Flags(*env);
  fs.SetErrorHandling(flags::ErrorHandling::kExitOnError);
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  framework::atrium::RouteGRPCLog(cfg.zorn_cfg.log.Logger());  // before anything starts gRPC

  // 5. The bootstrapper context: namespace, Kubernetes client, management-service connection,
  // authentication and cluster metadata.
  auto prepared = cfg.Build(env);
  cmd::ExitIfError(prepared, kBuildContext);

  // 6.
  const bootstrapper::config::PreparedRun& bc = **prepared;
  const logconfig::Logger log = bc.Log();
  log.Info("successfully built bootstrapper context");

  // 7. The Kubernetes client library's own log lines become entries of our log.
  logconfig::LineWriter library_log(log.WithField("component", std::string(kube::kLogFacility)));
  kube::SetLogOutput([&library_log](std::string_view line) {
    library_log.Write(line);
    library_log.Write("\n");
  });

  // 8.
  cmd::EnterStep(kSetupRecorder);
  // Events go through the run's client, like every other request to the API server.
  bootstrapper::eventhandler::EventRecorderOptions recorder_options;
  recorder_options.new_client = [client = bc.KubeClient()](const std::shared_ptr<const kube::RESTConfig>&)
      -> base::Result<std::shared_ptr<kube::Interface>> { return client; };
  auto recorder = bootstrapper::eventhandler::NewEventRecorder(
      bc.RESTConfig(), pod_name, bc.PodNamespace(), "zorn-bootstrapper", "main", std::move(recorder_options));
  cmd::ExitIfError(recorder, kSetupRecorder);
  bootstrapper::eventhandler::EventRecorder& events = **recorder;

  // 9.
  log.Info("successfully setup event recorder");

  // 10.
  cmd::EnterStep(kSetupClusterClient);
  auto client = bootstrapper::cluster::NewClusterClient(bc);
  if (!client.ok()) {
    log.WithError(client.error()).Error("failed to setup cluster client");
    (void)events.Warning(ctx, cmd::kActionPreFlightRun, "ClusterClientFailure", client.error().Text());
    cmd::ExitWithError(client.error(), kSetupClusterClient);
  }

  // 11.
  log.Info("successfully setup cluster client");

  // 12. Only a workload cluster is attached; any other type has nothing to do.
  cmd::EnterStep(kAttach);
  if (base::EqualFold(bc.ClusterType(), "workload")) {
    cmd::ExitIfError(cmd::AttachWorkloadCluster(ctx, bc, *client, events), kAttach);
  }

  // 13.
  kube::SetLogOutput(nullptr);
  library_log.Close();
  return 0;
}

}  // namespace

namespace zorn::bootstrapper::cmd {

int Main(int argc, char** argv) {
  // Whatever still escapes as an exception, on this thread or another, ends the run like any
  // failure of the step in progress: one line on standard error and status 1.
  InstallTerminateHandler();
  try {
    return Run(argc, argv);
  } catch (...) {
    ExitUnexpected();
  }
}

}  // namespace zorn::bootstrapper::cmd
