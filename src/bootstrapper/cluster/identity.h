// What the attach workflow carries from stage to stage.
#pragma once

#include <memory>
#include <string>

#include "agent/v1alpha1/agent/agent.pb.h"

namespace zorn::bootstrapper::cluster {

struct WorkloadClusterIdentity {
  std::string manifest;                                          // the attach manifest once fetched
  std::shared_ptr<yarrow::agent::v1alpha1::agent::Agent> agent;  // the last agent read
};

}  // namespace zorn::bootstrapper::cluster
