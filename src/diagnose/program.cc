// The program zorn-diagnose: the attach's flags and environment, every check of the links an
// attach needs, one report (text or JSON) on standard output. Exit status 0 when no check
// failed, 1 otherwise (a run cut short by SIGINT or SIGTERM included), 2 for a bad command line.
//
// With --list-images, standard output holds only the references of the images the attach checks
// in the registry, one per line, for mirroring scripts: exit status 0 when the list was made, 1
// with the reason on standard error when not.
#include "diagnose/program.h"

#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/console.h"
#include "base/environment.h"
#include "bootstrapper/config/config.h"
#include "diagnose/check.h"
#include "diagnose/registry_checks.h"
#include "diagnose/run.h"
#include "flags/flag_set.h"
#include "framework/atrium/grpc_log.h"
#include "framework/signal/handler.h"
#include "logconfig/config.h"

namespace {

// --output: "text" or "json".
class OutputValue : public zorn::flags::Value {
 public:
  explicit OutputValue(std::string* target) : target_(target) {}
  zorn::base::Status Set(const std::string& text) override {
    if (text != "text" && text != "json") return zorn::base::Error("must be \"text\" or \"json\"");
    *target_ = text;
    return zorn::base::Ok();
  }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* target_;
};

int Run(int argc, char** argv) {
  using namespace zorn;
  base::Context ctx = framework::signal::GetContextWithOSSignalHandler();
  const auto env = std::make_shared<const base::ProcessEnvironment>();

  // The attach's own configuration and flags, plus --output and --list-images. A bad flag or a
  // help request ends the process inside Parse (status 2).
  bootstrapper::config::BootstrapperConfig cfg = bootstrapper::config::DefaultBootstrapperConfig(*env);
  std::string output = "text";
  flags::FlagSet fs("zorn-diagnose-flags");
  fs.AddFlagSet(cfg.Flags(*env));
  fs.Var(std::make_shared<OutputValue>(&output), "output", "Report format (\"text\" or \"json\").");
  bool list_images = false;
  fs.Bool(&list_images, "list-images", false,
          "Print only the references of the images the attach checks in the registry, one per line.");
  fs.SetErrorHandling(flags::ErrorHandling::kExitOnError);
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // The report owns standard output. The libraries' log lines go to standard error, and only
  // their errors unless --log-level asks for more; with --list-images none (a missing image is
  // what the list is for), so that standard error holds only the reason of a failure.
  if (!fs.Changed("log-level")) {
    cfg.zorn_cfg.log.level = list_images ? logconfig::Level::kPanic : logconfig::Level::kError;
  }
  const logconfig::Logger log = logconfig::NewLogger(cfg.zorn_cfg.log, &std::cerr, isatty(STDERR_FILENO) == 1)
                                    .WithField("component", std::string("zorn-diagnose"));
  framework::atrium::RouteGRPCLog(log);

  if (list_images) {
    const std::vector<diagnose::Check> checks =
        diagnose::RunChecks(ctx, cfg, env, log, nullptr, diagnose::RunExtent::kImageList);
    auto list = ctx.Err() ? base::Result<std::vector<std::string>>(base::Error("the run was interrupted"))
                          : diagnose::ImageList(checks);
    if (!list.ok()) {
      std::cerr << "zorn-diagnose: cannot list the images: " << list.error().Text() << std::endl;
      return 1;
    }
    for (const std::string& reference : *list) std::cout << reference << '\n';
    std::cout << std::flush;
    return 0;
  }

  // Text: each check's lines as soon as it is decided, so a run cut short still shows what it had.
  // JSON: one document at the end.
  api::ConsoleOptions options;
  options.colour = api::ColourFor(*env, STDOUT_FILENO);
  const api::Console console(options);
  std::function<void(const diagnose::Check&)> on_check;
  if (output == "text") {
    on_check = [&console](const diagnose::Check& check) {
      diagnose::RenderText(console, {check});
      std::cout << std::flush;
    };
  }
  const std::vector<diagnose::Check> checks = diagnose::RunChecks(ctx, cfg, env, log, on_check);
  if (output == "json") std::cout << diagnose::JSONReport(checks) << std::flush;
  // A run cut short by a signal has not checked everything: never a clean bill.
  if (ctx.Err()) return 1;
  return diagnose::ExitStatus(checks);
}

}  // namespace

namespace zorn::diagnose {

int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    std::cerr << "zorn-diagnose: unexpected internal error" << std::endl;
    return 1;
  }
}

}  // namespace zorn::diagnose
