#include "real/real_cluster.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "bootstrapper/cluster/yaml_json.h"
#include "deploy/rendered.h"
#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string MakeScratchDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// A name no other installation of any test process uses: the process id and a counter.
std::string UniqueSuffix() {
  static std::atomic<int> next{1};
  return std::to_string(::getpid()) + "-" + std::to_string(next++);
}

json Node(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", "real-node-" + std::to_string(i)}}},
          {"status",
           {{"capacity", {{"cpu", i % 2 == 0 ? "4" : "3500m"}, {"memory", "16Gi"}, {"pods", "110"}}},
            {"allocatable", {{"cpu", i % 2 == 0 ? "3800m" : "3"}, {"memory", "15Gi"}, {"pods", "110"}}}}}};
}

// The product metadata of a workload cluster.
constexpr const char* kKeshMetadata =
    "cluster:\n"
    "  name: workload-1\n"
    "  type: workload\n"
    "  kubernetesProvider: Corvid Lattice\n"
    "  keshVersion: 8.0.1\n"
    "  infrastructure:\n"
    "    provider: strata\n";

}  // namespace

base::Result<std::vector<json>> ParseObjects(const std::string& text) {
  std::vector<json> objects;
  std::string rest = "\n" + text;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t next = rest.find("\n---", pos);
    auto doc = bootstrapper::cluster::YAMLToJSON(rest.substr(pos, next == std::string::npos ? next : next - pos));
    if (!doc.ok()) return doc.error();
    if (doc->is_object() && doc->value("kind", "") == "List") {
      for (auto& item : (*doc)["items"]) objects.push_back(item);
    } else if (!doc->is_null()) {
      objects.push_back(std::move(*doc));
    }
    if (next == std::string::npos) break;
    pos = next + 4;
  }
  return objects;
}

// ---------------------------------------------------------------------------------------------
// ControlPlane

const ControlPlane& ControlPlane::Get() {
  static const ControlPlane* instance = new ControlPlane();
  return *instance;
}

ControlPlane::ControlPlane() : dir_(ZORN_REAL_CONTROLPLANE_DIR) {
  server_ = ReadText(dir_ + "/server");
  while (!server_.empty() && (server_.back() == '\n' || server_.back() == ' ')) server_.pop_back();
  if (server_.empty()) {
    error_ = "no control plane in " + dir_ + " (the CTest fixture real_controlplane starts it)";
    return;
  }
  const std::string hostport = server_.substr(server_.find("//") + 2);
  host_ = hostport.substr(0, hostport.rfind(':'));
  port_ = hostport.substr(hostport.rfind(':') + 1);
  ca_file_ = dir_ + "/ca.crt";
  kubeconfig_ = dir_ + "/admin.kubeconfig";
  home_ = MakeScratchDir("zorn-real-home");
  if (FindKubectl().empty()) error_ = "kubectl is not installed";
}

ProcessResult ControlPlane::Kubectl(std::vector<std::string> args, const std::string& input) const {
  std::string file;
  if (!input.empty()) {
    file = home_ + "/input-" + UniqueSuffix() + ".yaml";
    WriteText(file, input);
    for (auto& a : args) {
      if (a == "-") a = file;
    }
  }
  Subprocess::Options o;
  o.args = std::move(args);
  o.env = {{"KUBECONFIG", kubeconfig_}, {"HOME", home_}};
  auto r = Subprocess::Run(FindKubectl(), o, std::chrono::seconds(120));
  if (!file.empty()) fs::remove(file);
  return r;
}

base::Result<json> ControlPlane::GetJSON(std::vector<std::string> args) const {
  args.insert(args.begin(), "get");
  args.push_back("-o");
  args.push_back("json");
  auto r = Kubectl(args);
  if (r.exit_code != 0) return base::Error(r.err);
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return base::Error("kubectl get printed no JSON");
  return j;
}

base::Status ControlPlane::Apply(const std::string& objects) const {
  auto r = Kubectl({"apply", "-f", "-"}, objects);
  if (r.exit_code != 0) return base::Error("kubectl apply: " + r.err);
  return base::Ok();
}

std::vector<json> ControlPlane::AuditEvents(const std::string& user) const {
  std::vector<json> out;
  std::ifstream in(dir_ + "/audit.log");
  for (std::string line; std::getline(in, line);) {
    auto e = json::parse(line, nullptr, false);
    if (e.is_discarded() || e.value("stage", "") != "ResponseComplete") continue;
    if (e["user"].value("username", "") == user) out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Installation

Installation::Installation(const std::string& manifest, InstallOptions options) {
  if (auto st = Install(manifest, options); !st.ok()) error_ = st.error().Text();
}

Installation::~Installation() {
  if (mgmt_) mgmt_->Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Status Installation::Install(const std::string& manifest, const InstallOptions& options) {
  const ControlPlane& cp = ControlPlane::Get();
  if (!cp.ok()) return base::Error(cp.error());
  dir_ = MakeScratchDir("zorn-real");
  if (dir_.empty()) return base::Error("cannot make a scratch folder");
  suffix_ = UniqueSuffix();
  ns_ = "zorn-real-" + suffix_;
  service_account_ = "zorn-bootstrapper-" + suffix_;

  // The fake management service, as in the end-to-end sandbox.
  auto pki = TestPKI::Create({});
  if (!pki.ok()) return pki.error();
  pki_ = std::make_unique<TestPKI>(std::move(*pki));
  auto leaf = pki_->IssueLocalhostServer("management");
  if (!leaf.ok()) return leaf.error();
  FakeManagementService::Options mo;
  mo.cert_pem = leaf->chain_pem;
  mo.key_pem = leaf->key_pem;
  mo.token = kAccessToken;
  mgmt_ = std::make_unique<FakeManagementService>(mo);
  auto mport = mgmt_->Start();
  if (!mport.ok()) return mport.error();
  mgmt_->SetAgent(PendingAgent());
  mgmt_->SetManifest(manifest);

  // The overlay an operator would write: deploy/'s components, the settings filled in, and (for
  // these tests) a namespace and names of its own, which every binding follows.
  fs::create_directories(dir_ + "/base");
  fs::create_directories(dir_ + "/overlay");
  fs::create_directory_symlink(ZORN_SOURCE_DIR "/deploy", dir_ + "/deploy");
  std::string base =
      "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\ncomponents:\n  - ../deploy/job\n";
  if (options.manifest_access == ManifestAccess::kClusterAdmin) base += "  - ../deploy/manifest-access\n";
  base += "  - ../deploy/common\n";
  WriteText(dir_ + "/base/kustomization.yaml", base);

  json patches = json::array();
  if (options.drop) {
    patches.push_back(
        {{"target", {{"kind", options.drop->kind}, {"name", "zorn-bootstrapper"}}},
         {"patch",
          json::array({{{"op", "remove"}, {"path", "/rules/" + std::to_string(options.drop->index)}}}).dump()}});
  }
  if (!options.namespace_labels.empty()) {
    json add = json::array();
    for (const auto& [k, v] : options.namespace_labels) {
      std::string key = k;
      for (size_t at; (at = key.find('/')) != std::string::npos;) key.replace(at, 1, "~1");
      add.push_back({{"op", "add"}, {"path", "/metadata/labels/" + key}, {"value", v}});
    }
    patches.push_back({{"target", {{"kind", "Namespace"}}}, {"patch", add.dump()}});
  }
  json overlay = {{"apiVersion", "kustomize.config.k8s.io/v1beta1"},
                  {"kind", "Kustomization"},
                  {"resources", {"../base"}},
                  {"namespace", ns_},
                  {"nameSuffix", "-" + suffix_},
                  {"patches", patches},
                  {"configMapGenerator",
                   {{{"name", "zorn-bootstrapper-settings"},
                     {"behavior", "merge"},
                     {"envs", {"settings.env"}},
                     {"files", {"ca.crt=service-ca.crt"}}}}}};
  WriteText(dir_ + "/overlay/kustomization.yaml", overlay.dump(2));
  WriteText(dir_ + "/overlay/settings.env", "server=127.0.0.1:" + std::to_string(*mport) + "\nserver-name=localhost\n");
  WriteText(dir_ + "/overlay/service-ca.crt", pki_->Root().cert_pem);

  auto rendered = RenderDeploy(dir_ + "/overlay");
  if (!rendered.ok()) return rendered.error();
  applied_ = std::move(*rendered);
  auto apply = cp.Kubectl({"apply", "-k", dir_ + "/overlay"});
  if (apply.exit_code != 0) return base::Error("kubectl apply -k: " + apply.err);
  apply_warnings_ = apply.err;

  // The Job's flags and environment, with the settings as the Pod would see them.
  std::vector<std::string> job_args;
  for (const auto& o : applied_) {
    if (o["kind"] != "Job") continue;
    for (const auto& a : o["spec"]["template"]["spec"]["containers"][0]["args"]) job_args.push_back(a);
  }
  if (job_args.empty()) return base::Error("deploy/ rendered no Job with arguments");
  WriteText(dir_ + "/ca.crt", pki_->Root().cert_pem);
  for (auto a : job_args) {
    auto replace = [&](const std::string& from, const std::string& to) {
      if (auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
    };
    replace("$(ZORN_SERVER)", "127.0.0.1:" + std::to_string(*mport));
    replace("$(ZORN_SERVER_NAME)", "localhost");
    replace("/etc/zorn-bootstrapper/ca.crt", dir_ + "/ca.crt");
    args.push_back(a);
  }
  env = {{"POD_NAMESPACE", ns_},
         {"POD_NAME", "zorn-bootstrapper-" + suffix_ + "-x7k2p"},
         {"KUBERNETES_SERVICE_HOST", cp.host()},
         {"KUBERNETES_SERVICE_PORT", cp.port()},
         {"HOME", dir_}};

  // The account's token, as the kubelet would ask for it.
  auto token = cp.Kubectl({"create", "token", service_account_, "-n", ns_, "--duration", "1h"});
  if (token.exit_code != 0) return base::Error("kubectl create token: " + token.err);
  std::string tok = token.out;
  while (!tok.empty() && (tok.back() == '\n' || tok.back() == '\r')) tok.pop_back();
  fs::create_directories(dir_ + "/serviceaccount");
  WriteText(dir_ + "/serviceaccount/token", tok);
  WriteText(dir_ + "/serviceaccount/ca.crt", ReadText(cp.ca_file()));
  WriteText(dir_ + "/serviceaccount/namespace", ns_);

  if (options.manifest_access == ManifestAccess::kConfigMapsAndServiceAccounts) {
    json role = {
        {"apiVersion", "rbac.authorization.k8s.io/v1"},
        {"kind", "Role"},
        {"metadata", {{"name", "manifest-objects"}, {"namespace", ns_}}},
        {"rules", {{{"apiGroups", {""}}, {"resources", {"configmaps", "serviceaccounts"}}, {"verbs", {"create"}}}}}};
    json binding = {
        {"apiVersion", "rbac.authorization.k8s.io/v1"},
        {"kind", "RoleBinding"},
        {"metadata", {{"name", "manifest-objects"}, {"namespace", ns_}}},
        {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "manifest-objects"}}},
        {"subjects", {{{"kind", "ServiceAccount"}, {"name", service_account_}, {"namespace", ns_}}}}};
    if (auto st = cp.Apply(json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", {role, binding}}}.dump()); !st.ok()) {
      return st;
    }
  }
  if (!options.workload) return base::Ok();
  json token_info = {{"access_token", kAccessToken}};
  json items = json::array();
  items.push_back({{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "stack-config"}, {"namespace", ns_}}},
                   {"data", {{"cluster_name", "workload-1"}, {"resource_uid", "3f0c5b2e"}, {"org_id", "org-7"}}}});
  items.push_back({{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "zorn-access-secret"}, {"namespace", ns_}}},
                   {"type", "Opaque"},
                   {"data", {{"access_token_info", base::Base64Encode(base::Base64Encode(token_info.dump()))}}}});
  items.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "kesh-system-public"}}}});
  // A Node keeps the status it is created with (its capacity and allocatable).
  for (int i = 0; i < 3; ++i) items.push_back(Node(i));
  if (auto st = cp.Apply(json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump()); !st.ok()) return st;
  return SetKeshMetadata(options.kesh_metadata);
}

base::Status SetKeshMetadata(bool present) {
  const ControlPlane& cp = ControlPlane::Get();
  if (!present) {
    auto r = cp.Kubectl({"delete", "configmap", "kesh-metadata", "-n", "kesh-system-public", "--ignore-not-found"});
    if (r.exit_code != 0) return base::Error("kubectl delete: " + r.err);
    return base::Ok();
  }
  return cp.Apply(json{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "kesh-metadata"}, {"namespace", "kesh-system-public"}}},
                       {"data", {{"metadata.yaml", kKeshMetadata}}}}
                      .dump());
}

ProcessResult Installation::Run(const std::string& program, std::chrono::milliseconds timeout) {
  // The Pod's service-account folder, mounted where the program looks for it, in a mount
  // namespace of the child's own.
  Subprocess::Options o;
  o.args = {"--mount",
            "--propagation",
            "private",
            "--",
            "/bin/sh",
            "-c",
            "mount -t tmpfs tmpfs /run && mkdir -p /run/secrets/kubernetes.io/serviceaccount && "
            "mount --bind \"$0\" /run/secrets/kubernetes.io/serviceaccount && exec \"$@\"",
            dir_ + "/serviceaccount",
            program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env;
  return Subprocess::Run("/usr/bin/unshare", o, timeout);
}

ProcessResult Installation::RunDiagnose(std::vector<std::string> extra_args) {
  auto saved = args;
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto r = Run(ZORN_DIAGNOSE);
  args = std::move(saved);
  return r;
}

std::map<std::string, json> Installation::Events() const {
  std::map<std::string, json> out;
  auto list = ControlPlane::Get().GetJSON({"events", "-n", ns_});
  if (!list.ok()) return out;
  for (auto& e : (*list)["items"]) out[e["metadata"]["name"].get<std::string>()] = e;
  return out;
}

}  // namespace zorn::testfakes
