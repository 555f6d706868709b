// The Helm chart deploy/chart/ against the kustomize base it stands beside: `helm template` with a
// values file renders exactly the objects (as parsed trees, in any order) that `kubectl kustomize`
// renders for deploy/ or deploy/diagnose/ with the matching components enabled and the same
// settings made, as an operator makes them; `helm lint` passes without a warning.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/cluster/yaml_json.h"
#include "deploy/rendered.h"

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One change an operator makes to the copy of deploy/: the first `from` in `file` becomes `to`.
struct Edit {
  std::string file;  // below deploy/
  std::string from, to;
};

// Enables a component in a kustomization of deploy/ by removing the "# " of its line.
Edit Enable(const std::string& kustomization, const std::string& component) {
  return {kustomization, "  # - " + component + "\n", "  - " + component + "\n"};
}

struct Case {
  std::string name;
  std::string values;  // the chart's values file; empty: its defaults
  std::vector<Edit> edits;
  // What kustomize renders: "deploy", "deploy/diagnose", or "overlay", an overlay of the operator's
  // own (overlay/kustomization.yaml, with overlay_files beside it).
  std::string render;
  std::string overlay;
  std::map<std::string, std::string> overlay_files;
};

// A CA bundle in the form of a real one (the chart and kustomize only carry it); the values of
// "every value" hold it too.
constexpr const char* kCA =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdzCCAR2gAwIBAgIUDm3hZ0r2CvOA0Jk8pSgYb1xq5WcwCgYIKoZIzj0EAwIw\n"
    "-----END CERTIFICATE-----\n";

// A case by its name in gtest's messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"default", "", {}, "deploy", "", {}},
      // Every value set, the components of deploy/ enabled with the examples of their job-patch.yaml,
      // and the rest in an overlay.
      {"every value",
       R"(namespace: agents-7
namespaceLabels:
  pod-security.kubernetes.io/enforce: restricted
nameSuffix: -b
image:
  repository: mirror.example.net/zorn/zorn-bootstrapper
  tag: v0.1.0
  pullPolicy: Always
imagePullSecret: zorn-imagepull-secret
settings:
  server: mgmt.example.net:8443
  server-name: mgmt.example.net
serviceCA: |
  -----BEGIN CERTIFICATE-----
  MIIBdzCCAR2gAwIBAgIUDm3hZ0r2CvOA0Jk8pSgYb1xq5WcwCgYIKoZIzj0EAwIw
  -----END CERTIFICATE-----
proxySecretName: corp-proxy
extraArgs: [--request-timeout=3m, --log-level=debug]
manifestAccess: true
diagnosis: false
nodeSelector:
  node-pool: system
affinity:
  podAntiAffinity:
    preferredDuringSchedulingIgnoredDuringExecution:
      - weight: 50
        podAffinityTerm:
          topologyKey: kubernetes.io/hostname
          labelSelector:
            matchLabels: {app.kubernetes.io/name: zorn-agent}
tolerations:
  - {key: dedicated, operator: Equal, value: system, effect: NoSchedule}
priorityClassName: platform-agents
resources:
  requests: {memory: 128Mi}
  limits: {memory: 256Mi}
jobLabels: {team: platform}
jobAnnotations: {zorn.io/ticket: OPS-7}
podLabels: {azure.workload.identity/use: "true"}
podAnnotations: {eks.amazonaws.com/role-arn: "arn:aws:iam::111122223333:role/zorn-attach"}
)",
       {Enable("kustomization.yaml", "pull-secret"), Enable("kustomization.yaml", "tolerations"),
        Enable("kustomization.yaml", "node-selector"), Enable("kustomization.yaml", "priority-class"),
        Enable("kustomization.yaml", "resources")},
       "overlay",
       R"(apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources: [../deploy]
namespace: agents-7
nameSuffix: -b
images:
  - name: registry.example.com/zorn/zorn-bootstrapper
    newName: mirror.example.net/zorn/zorn-bootstrapper
    newTag: v0.1.0
configMapGenerator:
  - name: zorn-bootstrapper-settings
    behavior: merge
    envs: [settings.env]
    files: [ca.crt=service-ca.crt]
patches:
  - target: {kind: Namespace}
    patch: |
      - {op: add, path: /metadata/labels/pod-security.kubernetes.io~1enforce, value: restricted}
  - target: {kind: Role, name: zorn-bootstrapper}
    patch: |
      - {op: replace, path: /rules/0/resourceNames/1, value: corp-proxy}
  - target: {kind: Job}
    patch: |
      - {op: replace, path: /spec/template/spec/containers/0/imagePullPolicy, value: Always}
      - {op: add, path: /spec/template/spec/containers/0/args/-, value: --proxy-secret-name=corp-proxy}
      - {op: add, path: /spec/template/spec/containers/0/args/-, value: --request-timeout=3m}
      - {op: add, path: /spec/template/spec/containers/0/args/-, value: --log-level=debug}
      - op: add
        path: /spec/template/spec/affinity/podAntiAffinity
        value:
          preferredDuringSchedulingIgnoredDuringExecution:
            - weight: 50
              podAffinityTerm:
                topologyKey: kubernetes.io/hostname
                labelSelector:
                  matchLabels: {app.kubernetes.io/name: zorn-agent}
      - {op: add, path: /metadata/labels/team, value: platform}
      - {op: add, path: /metadata/annotations, value: {zorn.io/ticket: OPS-7}}
      - {op: add, path: /spec/template/metadata/labels/azure.workload.identity~1use, value: "true"}
      - op: add
        path: /spec/template/metadata/annotations
        value: {eks.amazonaws.com/role-arn: "arn:aws:iam::111122223333:role/zorn-attach"}
)",
       {{"settings.env", "server=mgmt.example.net:8443\nserver-name=mgmt.example.net\n"}, {"service-ca.crt", kCA}}},
      {"diagnosis", "diagnosis: true\nmanifestAccess: false\n", {}, "deploy/diagnose", "", {}},
      // The diagnosis with the rights of its dry run and placement components.
      {"diagnosis with manifest access and placement",
       "diagnosis: true\nmanifestAccess: true\npriorityClassName: platform-agents\n"
       "tolerations: [{key: dedicated, operator: Equal, value: system, effect: NoSchedule}]\n",
       {Enable("diagnose/kustomization.yaml", "manifest-access"),
        Enable("diagnose/kustomization.yaml", "../tolerations"),
        Enable("diagnose/kustomization.yaml", "../priority-class")},
       "deploy/diagnose",
       "",
       {}},
      // A pull secret of the operator's own, and the image by digest.
      {"pull secret",
       "imagePullSecret: mirror-pull\nimage:\n  digest: "
       "sha256:4f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19\n",
       {Enable("kustomization.yaml", "pull-secret"),
        {"pull-secret/settings.env", "pull-secret=zorn-imagepull-secret\n", "pull-secret=mirror-pull\n"}},
       "overlay",
       R"(resources: [../deploy]
images:
  - name: registry.example.com/zorn/zorn-bootstrapper
    digest: sha256:4f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19
)",
       {}},
      // The namespace managed elsewhere: its file dropped from deploy/common/kustomization.yaml.
      {"namespace managed elsewhere",
       "createNamespace: false\n",
       {{"common/kustomization.yaml", "  - namespace.yaml\n", ""}},
       "deploy",
       "",
       {}},
  };
  return kCases;
}

std::string ReadText(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// What tells `chart` from `kustomize`, one line each: the objects only one of them renders and,
// for an object both render, the JSON patch that turns kustomize's into the chart's. Empty when
// they render the same objects.
std::string Difference(const std::vector<json>& chart, const std::vector<json>& kustomize) {
  std::map<std::string, std::vector<json>> c, k;
  for (const json& o : chart) c[ObjectKey(o)].push_back(o);
  for (const json& o : kustomize) k[ObjectKey(o)].push_back(o);
  std::string out;
  for (const auto& [key, objects] : c) {
    if (!k.count(key)) out += "only in the chart: " + key + "\n";
  }
  for (const auto& [key, objects] : k) {
    if (!c.count(key)) {
      out += "only in kustomize: " + key + "\n";
    } else if (c[key].size() != objects.size()) {
      out += key + ": the chart renders it " + std::to_string(c[key].size()) + " times, kustomize " +
             std::to_string(objects.size()) + "\n";
    } else if (c[key] != objects) {
      const bool one = objects.size() == 1;
      out += key + ": " + json::diff(one ? objects[0] : json(objects), one ? c[key][0] : json(c[key])).dump() + "\n";
    }
  }
  return out;
}

class ChartTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; the chart is not compared";
    ASSERT_EQ(::access(HelmProgram().c_str(), X_OK), 0) << HelmProgram() << " is missing: make tools";
    char tmpl[] = "/tmp/zorn-chart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The case's values file, or none for the defaults.
  std::vector<std::string> ValuesFiles() {
    if (GetParam().values.empty()) return {};
    std::ofstream(dir_ / "values.yaml") << GetParam().values;
    return {(dir_ / "values.yaml").string()};
  }
  fs::path dir_;
};

TEST_P(ChartTest, RendersTheObjectsOfTheMatchingKustomization) {
  const Case& c = GetParam();
  fs::copy(ZORN_SOURCE_DIR "/deploy", dir_ / "deploy", fs::copy_options::recursive);
  for (const Edit& e : c.edits) {
    ASSERT_TRUE(ReplaceInFile(dir_ / "deploy" / e.file, e.from, e.to)) << e.file << ": " << e.from;
  }
  if (!c.overlay.empty()) {
    fs::create_directory(dir_ / "overlay");
    std::ofstream(dir_ / "overlay/kustomization.yaml") << c.overlay;
    for (const auto& [name, text] : c.overlay_files) std::ofstream(dir_ / "overlay" / name) << text;
  }
  auto kustomize = RenderDeploy((dir_ / c.render).string());
  ASSERT_TRUE(kustomize.ok()) << kustomize.error().Text();
  auto chart = RenderChart(ValuesFiles());
  ASSERT_TRUE(chart.ok()) << chart.error().Text();
  EXPECT_EQ(Difference(*chart, *kustomize), "");
  // Something of substance was compared: the Job and the program's account at least.
  std::set<std::string> kinds;
  for (const json& o : *chart) kinds.insert(o.value("kind", ""));
  EXPECT_TRUE(kinds.count("Job") && kinds.count("ServiceAccount") && kinds.count("ConfigMap"));
}

TEST_P(ChartTest, LintsWithoutWarnings) {
  std::vector<std::string> args = {"lint", "--strict", ZORN_SOURCE_DIR "/deploy/chart"};
  for (const auto& f : ValuesFiles()) {
    args.push_back("--values");
    args.push_back(f);
  }
  auto r = RunHelm(args);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 chart(s) linted, 0 chart(s) failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[WARNING]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Values, ChartTest, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The values schema (values.schema.json) refuses a key the chart does not know, which would otherwise
// be ignored, and a value of the wrong kind, naming it.
TEST(ChartValuesTest, RefusesUnknownKeysAndWrongKinds) {
  struct Refused {
    std::string values;
    std::string error;  // the line of helm's error that names the value
  };
  const std::vector<Refused> cases = {
      {"imagePullSecrets: [mirror-pull]\n", "- at '': additional properties 'imagePullSecrets' not allowed"},
      {"image: {pullPolicy: Sometimes}\n",
       "- at '/image/pullPolicy': value must be one of 'Always', 'IfNotPresent', 'Never'"},
      {"image: {digest: latest}\n", "- at '/image/digest': 'latest' does not match pattern '^(|sha256:[0-9a-f]{64})$'"},
      {"manifestAccess: \"no\"\n", "- at '/manifestAccess': got string, want boolean"},
  };
  char tmpl[] = "/tmp/zorn-chart-values-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string values = std::string(tmpl) + "/values.yaml";
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.values);
    std::ofstream(values) << c.values;
    auto r = RunHelm({"template", "zorn-bootstrapper", ZORN_SOURCE_DIR "/deploy/chart", "--values", values});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\n" + c.error + "\n"), std::string::npos) << r.err;
  }
  fs::remove_all(tmpl);
}

// The chart's version and appVersion are the program's (the project version of CMakeLists.txt,
// which the User-Agent carries).
TEST(ChartVersionTest, IsTheProgramsVersion) {
  auto chart = bootstrapper::cluster::YAMLToJSON(ReadText(ZORN_SOURCE_DIR "/deploy/chart/Chart.yaml"));
  ASSERT_TRUE(chart.ok()) << chart.error().Text();
  EXPECT_EQ((*chart)["name"], "zorn-bootstrapper");
  EXPECT_EQ((*chart)["version"], ZORN_PROJECT_VERSION);
  EXPECT_EQ((*chart)["appVersion"], ZORN_PROJECT_VERSION);
}

}  // namespace
}  // namespace zorn::testfakes
