// Build of the bootstrapper context from the parsed configuration.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "bootstrapper/config/config.h"
#include "bootstrapper/config/prepared_run.h"
#include "framework/clustermetadata/metadata.h"

namespace zorn::bootstrapper::config {

// Collaborators of Build that tests may replace; unset members take the real ones.
struct BuildHooks {
  // The process-wide signal-aware context.
  std::function<base::Context()> signal_context;
  // Cluster metadata discovery.
  std::function<base::Result<framework::clustermetadata::ClusterMetadata>(const base::Context&,
                                                                          std::shared_ptr<const kube::RESTConfig>)>
      discover_cluster_metadata;
};

// Build with replaced collaborators (tests). Variables and files are read through `env`.
base::Result<std::shared_ptr<PreparedRun>> BuildWith(BootstrapperConfig& cfg,
                                                     const std::shared_ptr<const base::Environment>& env,
                                                     const BuildHooks& hooks);

}  // namespace zorn::bootstrapper::config
