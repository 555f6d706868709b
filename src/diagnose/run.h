// The diagnosis: every check in order, over the program's own configuration and clients. A check
// that cannot run because an earlier one failed is reported as skipped with the reason. Nothing
// is created, updated or deleted, in the cluster or at the service.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "bootstrapper/config/config.h"
#include "diagnose/check.h"
#include "logconfig/logger.h"

namespace zorn::diagnose {

// How far a run goes: every check, or those the image list needs (all but manifest.dry-run).
enum class RunExtent { kAll, kImageList };

// The checks, in report order:
//   cluster.config, cluster.api, cluster.rights,
//   settings.stack-config, settings.access-secret, settings.proxy, settings.imagepull-secret,
//   service.reach, service.tls, service.agent,
//   registry.artifacts, registry.images (only when the stack-config names a registry),
//   manifest.dry-run.
// `cfg` holds the parsed command line; `log` receives the library's own log lines. Every step
// that talks to a peer is bounded by --connect-timeout, and each request of a step to the API
// server or the registry by --request-timeout too; once `ctx` ends (a signal), the steps left
// end at once and the checks made so far are returned. `on_check`, when set, is called with each
// check as soon as it is decided, in report order.
std::vector<Check> RunChecks(const base::Context& ctx, bootstrapper::config::BootstrapperConfig& cfg,
                             std::shared_ptr<const base::Environment> env, const logconfig::Logger& log,
                             const std::function<void(const Check&)>& on_check = nullptr,
                             RunExtent extent = RunExtent::kAll);

}  // namespace zorn::diagnose
