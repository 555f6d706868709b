// The objects of deploy/ as `kubectl kustomize` renders them, for the tests that check what an
// operator applies.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorn::testfakes {

// The installed kubectl, or empty.
std::string FindKubectl();

// Runs `kubectl kustomize <dir>` (default: deploy/ of the checkout) and returns its objects in
// order.
base::Result<std::vector<nlohmann::json>> RenderDeploy(const std::string& dir = ZORN_SOURCE_DIR "/deploy");

}  // namespace zorn::testfakes
