#include "deploy/rendered.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrapper/cluster/yaml_json.h"
#include "e2e/subprocess.h"

namespace zorn::testfakes {

std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/kubectl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

base::Result<std::vector<nlohmann::json>> RenderDeploy(const std::string& dir) {
  const std::string kubectl = FindKubectl();
  if (kubectl.empty()) return base::Error("kubectl is not installed");
  Subprocess::Options o;
  o.args = {"kustomize", dir};
  auto r = Subprocess::Run(kubectl, o, std::chrono::seconds(60));
  if (r.exit_code != 0) return base::Error("kubectl kustomize " + dir + ": " + r.err);
  return ParseRendered(r.out);
}

base::Result<std::vector<nlohmann::json>> ParseRendered(const std::string& rendered) {
  std::vector<nlohmann::json> objects;
  std::string text = "\n" + rendered;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find("\n---\n", pos);
    std::string doc = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto j = bootstrapper::cluster::YAMLToJSON(doc);
    if (!j.ok()) return j.error().Wrapped("rendered document " + std::to_string(objects.size() + 1));
    if (!j->is_null()) objects.push_back(std::move(*j));
    if (next == std::string::npos) break;
    pos = next + 4;
  }
  return objects;
}

std::string HelmProgram() { return ZORN_HELM; }

ProcessResult RunHelm(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  ProcessResult r;
  char tmpl[] = "/tmp/zorn-helm-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    r.err = "cannot make a scratch folder";
    return r;
  }
  Subprocess::Options o;
  o.args = args;
  o.env = std::move(env);
  o.env["HOME"] = tmpl;
  r = Subprocess::Run(HelmProgram(), o, std::chrono::seconds(120));
  std::filesystem::remove_all(tmpl);
  return r;
}

base::Result<std::vector<nlohmann::json>> RenderChart(const std::vector<std::string>& values_files) {
  if (HelmProgram().empty()) return base::Error("no helm configured (ZORN_HELM)");
  std::vector<std::string> args = {"template", "zorn-bootstrapper", ZORN_SOURCE_DIR "/deploy/chart"};
  for (const auto& f : values_files) {
    args.push_back("--values");
    args.push_back(f);
  }
  auto r = RunHelm(args);
  if (r.exit_code != 0) return base::Error("helm template: " + r.err);
  return ParseRendered(r.out);
}

bool ReplaceInFile(const std::filesystem::path& file, const std::string& from, const std::string& to) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::string s = text.str();
  const size_t at = s.find(from);
  if (at == std::string::npos) return false;
  std::ofstream(file) << s.replace(at, from.size(), to);
  return true;
}

std::string ObjectKey(const nlohmann::json& object) {
  std::string ns = object["metadata"].value("namespace", "");
  return object.value("kind", "") + " " + (ns.empty() ? "" : ns + "/") + object["metadata"].value("name", "");
}

ProcessResult ApplyDeploy(FakeKubeAPIServer& server, const std::string& dir) {
  ProcessResult r;
  char tmpl[] = "/tmp/zorn-deploy-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    r.err = "cannot make a scratch folder";
    return r;
  }
  const std::string home = tmpl;
  if (auto st = server.WriteKubeconfig(home + "/kubeconfig"); !st.ok()) {
    r.exit_code = -1;
    r.err = st.error().Text();
  } else {
    Subprocess::Options o;
    o.args = {"apply", "-k", dir};
    // HOME points to the scratch folder so that kubectl neither reads nor writes the user's own
    // files.
    o.env = {{"KUBECONFIG", home + "/kubeconfig"}, {"HOME", home}};
    r = Subprocess::Run(FindKubectl(), o, std::chrono::seconds(60));
  }
  std::filesystem::remove_all(home);
  return r;
}

}  // namespace zorn::testfakes
