// Entry point of zorn-bootstrapper: one process start, at most one attach run.
#include <string>
#include <vector>

#include "base/context.h"
#include "bootstrapper/cmd/entry.h"
#include "bootstrapper/config/config.h"
#include "bootstrapper/config/context.h"
#include "flags/flag_set.h"
#include "framework/signal/handler.h"

int main(int argc, char** argv) {
  using namespace zorn;

  // 1. The one cancellation context of the process; first, so that termination signals reach it.
  base::Context ctx = framework::signal::GetContextWithOSSignalHandler();

  // 2. Defaults.
  bootstrapper::config::BootstrapperConfig cfg = bootstrapper::config::DefaultBootstrapperConfig();

  // 3. The Pod's name, for the events.
  const std::string podName = bootstrapper::cmd::GetPodName();

  // 4. The command line. A bad flag or a help request ends the process inside Parse (status 2).
  flags::FlagSet fs = cfg.Flags();
  fs.SetErrorHandling(flags::ErrorHandling::kExitOnError);
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // 5. The bootstrapper context: namespace, Kubernetes client, management-service connection,
  // authentication and cluster metadata.
  auto bctx = cfg.Build();
  bootstrapper::cmd::exitIfError(bctx, "failed to build bootstrapper context");

  // 6.
  (*bctx)->Log().Info("successfully built bootstrapper context");

  // The event recorder, the cluster client and the attach workflow follow here.
  (void)ctx;
  (void)podName;
  return 0;
}
