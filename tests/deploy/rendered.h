// The objects of deploy/ as `kubectl kustomize` renders them, and of the Helm chart deploy/chart/ as
// `helm template` renders it, for the tests that check what an operator applies.
#pragma once

#include <filesystem>
#include <map>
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

// The helm of `make tools` the tree was configured with (ZORN_HELM), or empty.
std::string HelmProgram();

// Runs helm with `args` and `env`, and a home folder of its own (its cache and configuration) that
// is removed afterwards.
ProcessResult RunHelm(const std::vector<std::string>& args, std::map<std::string, std::string> env = {});

// Runs `helm template` of deploy/chart/ with `values_files` and returns its objects in order.
base::Result<std::vector<nlohmann::json>> RenderChart(const std::vector<std::string>& values_files);

// The objects of a stream of YAML documents, in order (empty documents left out).
base::Result<std::vector<nlohmann::json>> ParseRendered(const std::string& text);

// Replaces the first `from` in `file` with `to`, as an operator edits a kustomization; false when
// `from` is not there.
bool ReplaceInFile(const std::filesystem::path& file, const std::string& from, const std::string& to);

// "Kind namespace/name" of a rendered object ("Kind name" when cluster-scoped).
std::string ObjectKey(const nlohmann::json& object);

// Runs `kubectl apply -k <dir>` against `server`, with a kubeconfig and an empty home folder of
// its own that are removed afterwards.
ProcessResult ApplyDeploy(FakeKubeAPIServer& server, const std::string& dir);

}  // namespace zorn::testfakes
