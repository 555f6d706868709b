/*
 * Runs the bootstrapper and its diagnosis as plain processes against a real API server, with the
 * rights and settings their Pod would have. ControlPlane is the one handle per process on the
 * cluster whose folder ZORN_CLUSTER_DIR names, and its kubectl, helm and audit-log helpers serve
 * the rest. Installation starts a fake management service, puts deploy/ on the cluster through a
 * kustomize overlay or the chart, and takes the Job's arguments and an account token from the
 * result. Run then starts a program with those. A test that needs the cluster's network calls
 * EnterClusterNetwork before the first ControlPlane::Get, because Get settles once which address
 * and kubeconfig to use.
 */
#include "real/real_cluster.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// A file that cannot be opened reads as "", which AnchorNetwork and the ControlPlane constructor
// take to mean that there is no anchor or no cluster.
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

std::string TrimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The folder of the cluster the CTest fixture started.
std::string ClusterDir() {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* dir = std::getenv("ZORN_CLUSTER_DIR");
  return dir == nullptr ? "" : dir;
}

// The network namespace of the cluster's anchor process ("" for a control plane without one).
std::string AnchorNetwork(const std::string& dir) {
  const std::string anchor = TrimLine(ReadText(dir + "/anchor.pid"));
  return anchor.empty() ? "" : "/proc/" + anchor + "/ns/net";
}

// Two paths are the same file when device and inode agree. Comparing the paths would not do:
// /proc/self/ns/net and /proc/<pid>/ns/net differ as text even when both processes share one
// network namespace. A path that cannot be read makes the answer false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string MakeScratchDir(const char* prefix) {
  // mkdtemp writes the chosen name over the six X characters in place, so the template has to be a
  // writable string, and that same string is the result.
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// A name no other installation of any test process uses: the process id and a counter.
std::string UniqueSuffix() {
  // The counter separates installations within a process and the process id separates test
  // processes running at once: process 4242 gets "4242-1", then "4242-2".
  static std::atomic<int> next{1};
  return std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// CPU amounts alternate between whole cores and millicores, so a reader of nodes has to handle
// both forms. For nodes 0, 1 and 2 the capacities 4, 3500m and 4 add up to 11.5 cores, and the
// allocatable 3800m, 3 and 3800m to 10.6.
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

// "name:tag" as kustomize's newName and newTag.
std::pair<std::string, std::string> SplitImage(const std::string& image) {
  const size_t colon = image.rfind(':');
  // A slash after the last colon means that the colon belongs to a registry port, not a tag:
  // "host:5000/app" stays whole with the tag "latest", while "host:5000/app:1.2" splits into
  // "host:5000/app" and "1.2".
  if (colon == std::string::npos || image.find('/', colon) != std::string::npos) return {image, "latest"};
  return {image.substr(0, colon), image.substr(colon + 1)};
}

}  // namespace

// The definition is cluster-wide, so its group carries the namespace to keep installations from
// sharing one. Its name has to be the plural, a dot and the group, so the two change together. The
// text ends with a separator so that more documents can be appended directly.
const char* const kWidgetDefinitionAndWidget = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.{{.Namespace}}.zorn.test
spec:
  group: {{.Namespace}}.zorn.test
  scope: Namespaced
  names:
    plural: widgets
    singular: widget
    kind: Widget
    listKind: WidgetList
  versions:
    - name: v1
      served: true
      storage: true
      schema:
        openAPIV3Schema:
          type: object
          x-kubernetes-preserve-unknown-fields: true
---
apiVersion: {{.Namespace}}.zorn.test/v1
kind: Widget
metadata:
  name: first
  namespace: {{.Namespace}}
spec:
  size: 3
---
)";

// Relies on the closing "---" of kWidgetDefinitionAndWidget; without it the ServiceAccount would
// run into the Widget's document.
std::string WidgetAccountAndSettings() {
  return std::string(kWidgetDefinitionAndWidget) + R"(apiVersion: v1
kind: ServiceAccount
metadata: {name: zorn-agent, namespace: {{.Namespace}}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: agent-settings, namespace: {{.Namespace}}}
data: {level: "3"}
---
)";
}

// setns moves only the calling thread, and threads or children started later inherit the
// namespace. Call this before other threads exist and before ControlPlane::Get, whose choice
// between the inside and outside address is made once.
base::Status EnterClusterNetwork() {
  const std::string dir = ClusterDir();
  const std::string ns = AnchorNetwork(dir);
  if (ns.empty()) return base::Error("no cluster with a network namespace in '" + dir + "' (ZORN_CLUSTER_DIR)");
  const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + ns + ": " + std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // close may overwrite errno, so the reason setns failed is kept first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return base::Error("setns " + ns + ": " + std::strerror(saved));
  return base::Ok();
}

// Splits a multi-document YAML text into its objects, in order. Kubernetes Lists are flattened
// into their items and empty documents are dropped; the first document that does not parse fails
// the whole call.
base::Result<std::vector<json>> ParseObjects(const std::string& text) {
  std::vector<json> objects;
  // The added newline lets a "---" on the very first line match "\n---" like any other separator.
  // For "---\nkind: A" the first match is at 0, which gives an empty document that is skipped, and
  // then the object.
  std::string rest = "\n" + text;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t next = rest.find("\n---", pos);
    // For the last document next is npos, which as a length means the rest of the text; otherwise
    // the length is the distance to the separator.
    auto doc = bootstrapper::cluster::YAMLToJSON(rest.substr(pos, next == std::string::npos ? next : next - pos));
    if (!doc.ok()) return doc.error();
    if (doc->is_object() && doc->value("kind", "") == "List") {
      for (auto& item : (*doc)["items"]) objects.push_back(item);
    } else if (!doc->is_null()) {
      objects.push_back(std::move(*doc));
    }
    if (next == std::string::npos) break;
    // Steps over the four characters of "\n---". The newline after them stays in the next
    // document, where it does no harm.
    pos = next + 4;
  }
  return objects;
}

// ---------------------------------------------------------------------------------------------
// ControlPlane

const ControlPlane& ControlPlane::Get() {
  // Never deleted, so the handle stays usable in destructors that run at process exit. A failed
  // construction is kept too: later calls return the same instance with its error.
  static const ControlPlane* instance = new ControlPlane();
  return *instance;
}

ControlPlane::ControlPlane() : dir_(ClusterDir()) {
  const std::string network = AnchorNetwork(dir_);
  // Inside means that this process already shares the anchor's network namespace. The cluster
  // folder holds a separate server address and kubeconfig for that view.
  inside_ = !network.empty() && SameFile(network, "/proc/self/ns/net");
  server_ = TrimLine(ReadText(dir_ + (inside_ ? "/inside.server" : "/server")));
  if (server_.empty()) {
    error_ = "no cluster in '" + dir_ + "' (ZORN_CLUSTER_DIR; a CTest fixture starts it)";
    return;
  }
  const std::string hostport = server_.substr(server_.find("//") + 2);
  host_ = hostport.substr(0, hostport.rfind(':'));
  port_ = hostport.substr(hostport.rfind(':') + 1);
  ca_file_ = dir_ + "/ca.crt";
  kubeconfig_ = dir_ + (inside_ ? "/inside.kubeconfig" : "/admin.kubeconfig");
  home_ = MakeScratchDir("zorn-real-home");
  // The kubectl of the control plane's own release when its folder has one (a client of another
  // minor may speak to the server differently), else the installed one.
  kubectl_ = dir_ + "/kubectl";
  if (::access(kubectl_.c_str(), X_OK) != 0) kubectl_ = FindKubectl();
  if (kubectl_.empty()) error_ = "kubectl is not installed";
}

// Input reaches kubectl through a file, not a pipe: an argument that is exactly "-" is replaced by
// the file's path. With empty input nothing is replaced. The file's name is unique per call, so
// calls do not overwrite each other's input.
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
  // A HOME of its own keeps kubectl's caches and settings apart from those of the user who runs
  // the tests.
  o.env = {{"KUBECONFIG", kubeconfig_}, {"HOME", home_}};
  auto r = Subprocess::Run(kubectl_, o, std::chrono::seconds(120));
  if (!file.empty()) fs::remove(file);
  return r;
}

void ControlPlane::RecordAttach(const json& figures) const { WriteText(dir_ + "/attach.json", figures.dump(2) + "\n"); }

// Takes the arguments that follow "get": {"-n", ns, "configmap", "first"} runs "get -n NS
// configmap first -o json". A non-zero exit becomes an error with kubectl's own message.
base::Result<json> ControlPlane::GetJSON(std::vector<std::string> args) const {
  args.insert(args.begin(), "get");
  args.push_back("-o");
  args.push_back("json");
  auto r = Kubectl(args);
  if (r.exit_code != 0) return base::Error(r.err);
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be checked
  // before use.
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return base::Error("kubectl get printed no JSON");
  return j;
}

// Each entry is an argument list for GetJSON. A get that fails for whatever reason counts as
// missing, so the error text is kept beside the arguments to tell a true absence from, say, a
// refused request.
std::vector<std::string> ControlPlane::Missing(const std::vector<std::vector<std::string>>& gets) const {
  std::vector<std::string> missing;
  for (const auto& get : gets) {
    auto obj = GetJSON(get);
    if (obj.ok()) continue;
    std::string what;
    for (const auto& a : get) what += (what.empty() ? "" : " ") + a;
    missing.push_back(what + ": " + obj.error().Text());
  }
  return missing;
}

base::Status ControlPlane::Apply(const std::string& objects) const {
  // The "-" is what Kubectl swaps for the input file, so the objects must not be empty.
  auto r = Kubectl({"apply", "-f", "-"}, objects);
  if (r.exit_code != 0) return base::Error("kubectl apply: " + r.err);
  return base::Ok();
}

ProcessResult ControlPlane::Helm(const std::vector<std::string>& args) const {
  if (HelmProgram().empty()) {
    ProcessResult r;
    r.err = "no helm configured (ZORN_HELM; make tools, then configure the tree)";
    return r;
  }
  return RunHelm(args, {{"KUBECONFIG", kubeconfig_}});
}

// Reads the log anew on each call and returns the user's requests in the order of the log. A line
// that does not parse, such as one still being written, is skipped.
std::vector<json> ControlPlane::AuditEvents(const std::string& user) const {
  std::vector<json> out;
  std::ifstream in(dir_ + "/audit.log");
  for (std::string line; std::getline(in, line);) {
    auto e = json::parse(line, nullptr, false);
    // The server may log one request at several stages. Keeping only the final one counts each
    // request once, with the response code that tests look at.
    if (e.is_discarded() || e.value("stage", "") != "ResponseComplete") continue;
    if (e["user"].value("username", "") == user) out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Installation

Installation::Installation(const std::string& manifest, const InstallOptions& options) {
  // A constructor has no status to return, so the failure is stored, and tests have to check ok()
  // before they use the installation.
  if (auto st = Install(manifest, options); !st.ok()) error_ = st.error().Text();
}

// Stops the local service and removes the scratch folder, but leaves the objects on the cluster,
// which is why each installation needs names of its own. After an early failure mgmt_ or dir_ may
// be unset. remove_all deletes the link to deploy/ without following it, and the error code keeps
// it from throwing in a destructor.
Installation::~Installation() {
  if (mgmt_) mgmt_->Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Stops at the first step that fails. The order matters: the service must have its port before the
// settings are written, the deploy objects must exist before a token can be asked for their
// account, and on the overlay route the Job comes after everything its Pod reads.
base::Status Installation::Install(const std::string& manifest, const InstallOptions& options) {
  const ControlPlane& cp = ControlPlane::Get();
  if (!cp.ok()) return base::Error(cp.error());
  dir_ = MakeScratchDir("zorn-real");
  if (dir_.empty()) return base::Error("cannot make a scratch folder");
  suffix_ = UniqueSuffix();
  ns_ = "zorn-real-" + suffix_;
  service_account_ = "zorn-bootstrapper-" + suffix_;

  // The fake management service, as in the end-to-end sandbox. Inside the cluster's network
  // namespace it listens on the node's address, which the Pods reach.
  const std::string mgmt_host = cp.inside() ? cp.host() : "127.0.0.1";
  auto pki = TestPKI::Create({});
  if (!pki.ok()) return pki.error();
  pki_ = std::make_unique<TestPKI>(std::move(*pki));
  LeafOptions leaf_options;
  // The certificate must cover the name "localhost", which the settings give as the server name,
  // as well as the address that is dialled.
  leaf_options.dns_names = {"localhost"};
  leaf_options.ip_addresses = {"127.0.0.1", "::1"};
  if (mgmt_host != "127.0.0.1") leaf_options.ip_addresses.push_back(mgmt_host);
  auto leaf = pki_->Issue("management", leaf_options);
  if (!leaf.ok()) return leaf.error();
  FakeManagementService::Options mo;
  // Port 0 lets the system pick a free port, so parallel tests do not clash. Start returns the
  // real one, which goes into mgmt_address.
  mo.address = mgmt_host + ":0";
  mo.cert_pem = leaf->chain_pem;
  mo.key_pem = leaf->key_pem;
  mo.token = kAccessToken;
  mgmt_ = std::make_unique<FakeManagementService>(mo);
  auto mport = mgmt_->Start();
  if (!mport.ok()) return mport.error();
  mgmt_->SetAgent(PendingAgent());
  mgmt_->SetManifest(manifest);

  const std::string mgmt_address = mgmt_host + ":" + std::to_string(*mport);
  job_name_ = std::string(options.job == JobKind::kDiagnosis ? "zorn-diagnose-" : "zorn-bootstrapper-") + suffix_;
  WriteText(dir_ + "/ca.crt", pki_->Root().cert_pem);
  if (auto st = options.route == InstallRoute::kChart ? InstallChart(options, mgmt_address)
                                                      : ApplyOverlay(options, mgmt_address);
      !st.ok()) {
    return st;
  }

  // The Job's flags and environment, with the settings as the Pod would see them.
  std::vector<std::string> job_args;
  // The arguments come from the rendered Job, so a change to deploy/ changes what the tests run.
  // applied_ holds the Job on both routes, although the overlay has not yet put it on the cluster.
  for (const auto& o : applied_) {
    if (o["kind"] != "Job") continue;
    for (const auto& a : o["spec"]["template"]["spec"]["containers"][0]["args"]) job_args.push_back(a);
  }
  if (job_args.empty()) return base::Error("deploy/ rendered no Job with arguments");
  for (auto a : job_args) {
    // Does what the kubelet does with $(NAME) references, for the first occurrence in each
    // argument. The closing parenthesis is part of the search text, so "$(ZORN_SERVER)" does not
    // match within "$(ZORN_SERVER_NAME)". The mounted CA path is pointed at the copy in the
    // scratch folder.
    auto replace = [&](const std::string& from, const std::string& to) {
      if (auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
    };
    replace("$(ZORN_SERVER)", mgmt_address);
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

  // Without cluster-admin the account gets just the right to create these two kinds in its own
  // namespace. It cannot read them back through this Role, so a request beyond the rules of
  // deploy/ is refused by the server and shows up in the audit log.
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
  if (options.workload) {
    if (auto st = MakeWorkload(options); !st.ok()) return st;
  }
  // The chart installed the Job with the rest.
  if (options.route == InstallRoute::kChart) return base::Ok();
  // Applies the whole overlay, of which only the Job is new by now. On success kubectl's stderr
  // holds the server's warnings, which are kept for tests to read.
  auto apply = cp.Kubectl({"apply", "-k", dir_ + "/overlay"});
  if (apply.exit_code != 0) return base::Error("kubectl apply -k: " + apply.err);
  apply_warnings_ = apply.err;
  return base::Ok();
}

base::Status Installation::ApplyOverlay(const InstallOptions& options, const std::string& mgmt_address) {
  const ControlPlane& cp = ControlPlane::Get();
  // The overlay an operator would write: deploy/'s components, the settings filled in, and (for
  // these tests) a namespace and names of its own, which every binding follows.
  fs::create_directories(dir_ + "/base");
  fs::create_directories(dir_ + "/overlay");
  // The link lets the base refer to the source tree by a relative path, as an overlay beside
  // deploy/ would.
  fs::create_directory_symlink(ZORN_SOURCE_DIR "/deploy", dir_ + "/deploy");
  // The file is built as text, and each "  - " line joins the list opened last. Both branches
  // therefore finish with "components:" open, so that the pull secret's line below lands in it.
  std::string base = "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n";
  const bool access = options.manifest_access == ManifestAccess::kClusterAdmin;
  if (options.job == JobKind::kDiagnosis) {
    base += "resources:\n  - ../deploy/diagnose\ncomponents:\n";
    if (access) base += "  - ../deploy/manifest-access\n";
  } else {
    base += "components:\n  - ../deploy/job\n";
    if (access) base += "  - ../deploy/manifest-access\n";
    if (options.diagnose_reads) base += "  - ../deploy/diagnose/reads\n";
    base += "  - ../deploy/common\n";
  }
  if (options.pull_secret) base += "  - ../deploy/pull-secret\n";
  WriteText(dir_ + "/base/kustomization.yaml", base);

  json patches = json::array();
  if (options.drop) {
    // Removes a rule by its position: an index of 0 gives the path "/rules/0". Reordering the
    // rules in deploy/ changes which one a test drops. Kustomize takes an inline patch as a
    // string, hence the dump.
    patches.push_back(
        {{"target", {{"kind", options.drop->kind}, {"name", options.drop->name}}},
         {"patch",
          json::array({{{"op", "remove"}, {"path", "/rules/" + std::to_string(options.drop->index)}}}).dump()}});
  }
  if (!options.extra_args.empty()) {
    json add = json::array();
    for (const auto& a : options.extra_args) {
      // A path ending in "/-" appends to the array, so the extra arguments follow the Job's own in
      // the order given.
      add.push_back({{"op", "add"}, {"path", "/spec/template/spec/containers/0/args/-"}, {"value", a}});
    }
    patches.push_back({{"target", {{"kind", "Job"}}}, {"patch", add.dump()}});
  }
  if (!options.namespace_labels.empty()) {
    json add = json::array();
    for (const auto& [k, v] : options.namespace_labels) {
      std::string key = k;
      // In a JSON Pointer a slash separates steps, so one inside a key is written "~1":
      // "example.com/team" becomes "example.com~1team". The loop ends because the replacement
      // contains no slash.
      for (size_t at = 0; (at = key.find('/')) != std::string::npos;) key.replace(at, 1, "~1");
      add.push_back({{"op", "add"}, {"path", "/metadata/labels/" + key}, {"value", v}});
    }
    patches.push_back({{"target", {{"kind", "Namespace"}}}, {"patch", add.dump()}});
  }
  // JSON is also valid YAML, so the dump serves as kustomization.yaml. The merge behavior
  // overrides the generated settings of deploy/ key by key and leaves the other keys alone.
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
  if (!options.image.empty()) {
    auto [name, tag] = SplitImage(options.image);
    overlay["images"] = {{{"name", "registry.example.com/zorn/zorn-bootstrapper"}, {"newName", name}, {"newTag", tag}}};
  }
  WriteText(dir_ + "/overlay/kustomization.yaml", overlay.dump(2));
  WriteText(dir_ + "/overlay/settings.env", "server=" + mgmt_address + "\nserver-name=localhost\n");
  WriteText(dir_ + "/overlay/service-ca.crt", pki_->Root().cert_pem);

  // Rendered before applying, so that the Job can be held back and Install can read its arguments.
  auto rendered = RenderDeploy(dir_ + "/overlay");
  if (!rendered.ok()) return rendered.error();
  applied_ = std::move(*rendered);
  // Everything but the Job first: on a cluster with a node, the Job's Pod starts at once and must
  // find the workload's objects in place. The Job comes last, with `kubectl apply -k` of the whole
  // overlay, which leaves the rest as it is.
  json ahead = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}};
  for (const auto& o : applied_) {
    if (o["kind"] != "Job") ahead["items"].push_back(o);
  }
  return cp.Apply(ahead.dump());
}

// Installs through helm in one step, Job included. Options that the chart cannot express are
// refused up front, so a test does not pass without the condition it asked for.
base::Status Installation::InstallChart(const InstallOptions& options, const std::string& mgmt_address) {
  const ControlPlane& cp = ControlPlane::Get();
  if (options.drop) return base::Error("the chart has no rule to drop");
  if (options.job == JobKind::kAttach && options.diagnose_reads) {
    return base::Error("the chart grants the diagnosis's reads to the diagnosis only (diagnose_reads)");
  }
  // The values an operator would write: the settings filled in, and (for these tests) a namespace
  // and names of its own, which every binding follows.
  json values = {{"namespace", ns_},
                 {"nameSuffix", "-" + suffix_},
                 {"settings", {{"server", mgmt_address}, {"server-name", "localhost"}}},
                 {"serviceCA", pki_->Root().cert_pem},
                 {"diagnosis", options.job == JobKind::kDiagnosis},
                 {"manifestAccess", options.manifest_access == ManifestAccess::kClusterAdmin},
                 {"extraArgs", options.extra_args},
                 {"namespaceLabels", options.namespace_labels}};
  if (!options.image.empty()) {
    auto [name, tag] = SplitImage(options.image);
    values["image"] = {{"repository", name}, {"tag", tag}};
  }
  if (options.pull_secret) values["imagePullSecret"] = "zorn-imagepull-secret";
  WriteText(dir_ + "/values.json", values.dump(2));
  // The release is kept in the namespace default, which exists before the chart makes its own.
  const std::string release = "zorn-" + suffix_;
  auto install = cp.Helm({"install", release, ZORN_SOURCE_DIR "/deploy/chart", "--namespace", "default", "--values",
                          dir_ + "/values.json"});
  if (install.exit_code != 0) return base::Error("helm install: " + install.err);
  apply_warnings_ = install.err;
  // The objects are read back from the stored release, because Install needs the rendered Job to
  // find its arguments.
  auto manifest = cp.Helm({"get", "manifest", release, "--namespace", "default"});
  if (manifest.exit_code != 0) return base::Error("helm get manifest: " + manifest.err);
  auto objects = ParseRendered(manifest.out);
  if (!objects.ok()) return objects.error().Wrapped("helm get manifest");
  applied_ = std::move(*objects);
  return base::Ok();
}

// Creates what the program expects to find on a workload cluster. The ConfigMap and the Secret
// belong to this installation's namespace; the kesh-system-public namespace and the nodes have
// fixed names that installations share, and applying them again is harmless.
base::Status Installation::MakeWorkload(const InstallOptions& options) const {
  const ControlPlane& cp = ControlPlane::Get();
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
  if (options.fake_nodes) {
    for (int i = 0; i < 3; ++i) items.push_back(Node(i));
  }
  if (auto st = cp.Apply(json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump()); !st.ok()) return st;
  // Has to follow the apply above, which makes the namespace that this ConfigMap lives in.
  return SetKeshMetadata(options.kesh_metadata);
}

// Changes state shared by the whole cluster, so the last caller decides what each installation
// sees. Removing a ConfigMap that is already absent succeeds, which makes both directions
// repeatable.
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
  // With "sh -c" the first operand after the script becomes $0, here the service-account folder,
  // and the rest become "$@", the program and its arguments. Private propagation keeps the mounts
  // out of the host's view, and the tmpfs gives an empty /run to create the path in. exec replaces
  // the shell, so the exit code is the program's own. The caller needs the right to mount.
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

// Runs the diagnosis with the same arguments, environment and account as the attach, plus the
// extra ones. They are put into args only for this run and taken out afterwards, so a later Run
// does not see them; the two must not overlap on one installation.
ProcessResult Installation::RunDiagnose(std::vector<std::string> extra_args) {
  auto saved = args;
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto r = Run(ZORN_DIAGNOSE);
  args = std::move(saved);
  return r;
}

// Keyed by event name, which is unique within the namespace. A failed read also gives an empty
// map, so a test that expects no events cannot tell the two apart from this result.
std::map<std::string, json> Installation::Events() const {
  std::map<std::string, json> out;
  auto list = ControlPlane::Get().GetJSON({"events", "-n", ns_});
  if (!list.ok()) return out;
  for (auto& e : (*list)["items"]) out[e["metadata"]["name"].get<std::string>()] = e;
  return out;
}

}  // namespace zorn::testfakes
