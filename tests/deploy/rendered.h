// The objects of deploy/ as `kubectl kustomize` renders them, for the tests that check what an
// operator applies.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "e2e/subprocess.h"
#include "fakes/kube/fake_kube_api_server.h"

namespace zorn::testfakes {

// The installed kubectl, or empty.
std::string FindKubectl();

// Runs `kubectl kustomize <dir>` (default: deploy/ of the checkout) and returns its objects in
// order.
base::Result<std::vector<nlohmann::json>> RenderDeploy(const std::string& dir = ZORN_SOURCE_DIR "/deploy");

// Replaces the first `from` in `file` with `to`, as an operator edits a kustomization; false when
// `from` is not there.
bool ReplaceInFile(const std::filesystem::path& file, const std::string& from, const std::string& to);

// "Kind namespace/name" of a rendered object ("Kind name" when cluster-scoped).
std::string ObjectKey(const nlohmann::json& object);

// Runs `kubectl apply -k <dir>` against `server`, with a kubeconfig and an empty home folder of
// its own that are removed afterwards.
ProcessResult ApplyDeploy(FakeKubeAPIServer& server, const std::string& dir);

}  // namespace zorn::testfakes
