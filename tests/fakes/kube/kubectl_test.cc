// The fake API server must satisfy the real kubectl: these tests run the installed kubectl
// against it with an ordinary kubeconfig (server URL, CA data, bearer token).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kube/fake_kube_api_server.h"

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Takes the PATH entries in order and returns the first executable `kubectl`, or "" when there is
// none. An unset PATH counts as empty, and empty entries are skipped rather than taken as the
// current directory.
std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/kubectl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// exit_code stays -1 when the command could not be started or did not exit normally, so a test
// that expects 0 or 1 fails in both cases.
struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Each test gets a new fixture object, and with it its own server and temporary directory. Tests
// that need objects or rules set them before StartServer, then run kubectl and check its output.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = FindKubectl();
    // GTEST_SKIP returns from SetUp, so dir_ stays empty and the test body is not run; TearDown
    // still is.
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not installed";
    std::string tmpl = (fs::temp_directory_path() / "zorn-kubectl-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why the path is held in a writable string.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    server_.Stop();
    // dir_ is empty after a skip or a failed mkdtemp, and there is then nothing to delete. The
    // error_code overload keeps a failed removal from throwing out of TearDown.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Start comes before the kubeconfig is written, because the file carries the server URL and
  // Start yields the port for it.
  void StartServer() {
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto st = server_.WriteKubeconfig(dir_ + "/kubeconfig");
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  // Runs kubectl with the kubeconfig of the fake; HOME keeps kubectl's caches in the test
  // directory.
  RunResult Kubectl(const std::string& args) {
    // The change of directory lets args name files such as manifest.yaml by relative path.
    // Removing KUBERNETES_SERVICE_HOST hides the usual sign of running inside a pod, and timeout
    // ends a kubectl that hangs. args is pasted in unquoted so that the shell splits it into
    // words; special characters in it need their own quoting.
    std::string cmd = "cd '" + dir_ + "' && env -u KUBERNETES_SERVICE_HOST KUBECONFIG='" + dir_ +
                      "/kubeconfig' HOME='" + dir_ + "' timeout 60 '" + kubectl_ + "' " + args + " 2>&1";
    RunResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // pclose gives a wait status, not an exit code, so the code has to be unpacked from it. It
    // comes after the loop has read to the end of the output; closing earlier could cut kubectl
    // off while it still writes.
    int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // Keeps the order of the server's record. The path is compared without the query: a list request
  // with limit=20 is found under "/api/v1/nodes", and its parameters are read through Param.
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  std::string kubectl_;
  std::string dir_;
  FakeKubeAPIServer server_;
};

TEST_F(KubectlTest, Version) {
  StartServer();
  RunResult r = Kubectl("version -o json");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Standard error is mixed into the output, so parsing starts at the first brace and skips a
  // warning printed ahead of it. With exceptions off, malformed text gives a discarded value
  // instead of a throw.
  json out = json::parse(r.output.substr(r.output.find('{')), nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.output;
  EXPECT_EQ(out["serverVersion"], server_.Version());

  r = Kubectl("version");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Server Version: v1.30.4"));
}

TEST_F(KubectlTest, GetConfigMapAsJSON) {
  ASSERT_TRUE(server_
                  .Seed(json::parse(R"({"apiVersion": "v1", "kind": "ConfigMap",
      "metadata": {"name": "stack-config", "namespace": "kube-system", "labels": {"a": "b"}},
      "data": {"clusterType": "workload", "registry": "registry.example:5000"}})"))
                  .ok());
  StartServer();
  RunResult r = Kubectl("get configmap stack-config -n kube-system -o json");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The expected value is the object as the server holds it, not the seeded text, so a field the
  // server adds must come through kubectl as well.
  EXPECT_EQ(json::parse(r.output), *server_.Get({"", "v1", "configmaps"}, "kube-system", "stack-config"));
  ASSERT_EQ(RequestsTo("GET", "/api/v1/namespaces/kube-system/configmaps/stack-config").size(), 1u);

  r = Kubectl("get configmap missing -o json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.output, HasSubstr("Error from server (NotFound): configmaps \"missing\" not found"));
}

// With 45 nodes and a chunk size of 20, kubectl has to fetch pages of 20, 20 and 5, which makes
// three list requests but one printed table.
TEST_F(KubectlTest, GetNodesInChunks) {
  json nodes = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}};
  for (int i = 0; i < 45; ++i) {
    char name[16];
    // The leading zero makes name order equal to number order, so node-02 comes before node-10 and
    // node-44 is the last row.
    std::snprintf(name, sizeof name, "node-%02d", i);
    nodes["items"].push_back(
        {{"apiVersion", "v1"},
         {"kind", "Node"},
         {"metadata", {{"name", name}}},
         {"status",
          {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}, {"nodeInfo", {{"kubeletVersion", "v1.30.4"}}}}}});
  }
  ASSERT_TRUE(server_.Seed(nodes).ok());
  StartServer();
  RunResult r = Kubectl("get nodes --chunk-size=20");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines;
  std::stringstream ss(r.output);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  // One header and 45 rows: the header must not repeat per page. As an ASSERT this also guards the
  // indexing of lines[45] below.
  ASSERT_EQ(lines.size(), 46u) << r.output;
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("NAME +STATUS +ROLES +AGE +VERSION"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("node-00 +Ready +<none> +[0-9]+s +v1.30.4"));
  EXPECT_THAT(lines[45], ::testing::StartsWith("node-44 "));

  auto lists = RequestsTo("GET", "/api/v1/nodes");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].Param("limit"), "20");
  EXPECT_EQ(lists[0].Param("continue"), "");
  EXPECT_THAT(lists[0].accept, HasSubstr("as=Table"));
  // The later pages must send back a continue token, and the two tokens must differ, since a
  // repeated one would ask for the same page again.
  for (int i : {1, 2}) {
    EXPECT_EQ(lists[i].Param("limit"), "20");
    EXPECT_FALSE(lists[i].Param("continue").empty());
  }
  EXPECT_NE(lists[1].Param("continue"), lists[2].Param("continue"));
}

TEST_F(KubectlTest, CreateMultiDocumentManifestTwice) {
  StartServer();
  const std::string manifest = R"(apiVersion: v1
kind: Namespace
metadata:
  name: zorn-agent
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: agent
  namespace: zorn-agent
imagePullSecrets:
- name: pull-secret
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: agent
  namespace: zorn-agent
spec:
  selector:
    matchLabels: {app: agent}
  template:
    metadata:
      labels: {app: agent}
    spec:
      serviceAccountName: agent
      containers:
      - name: agent
        image: registry.example/agent:v1
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: zorn-agent
rules:
- apiGroups: [""]
  resources: [configmaps]
  verbs: [get]
)";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // kubectl reads it.
  std::ofstream(dir_ + "/manifest.yaml") << manifest;

  RunResult first = Kubectl("create -f manifest.yaml");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  // The comparison is for equality, so the lines must follow the order of the manifest and no
  // warning may appear on standard error.
  EXPECT_EQ(first.output,
            "namespace/zorn-agent created\n"
            "serviceaccount/agent created\n"
            "deployment.apps/agent created\n"
            "clusterrole.rbac.authorization.k8s.io/zorn-agent created\n");
  auto sa = server_.Get({"", "v1", "serviceaccounts"}, "zorn-agent", "agent");
  ASSERT_TRUE(sa.has_value());
  EXPECT_EQ((*sa)["imagePullSecrets"][0]["name"], "pull-secret");
  EXPECT_TRUE(server_.Get({"apps", "v1", "deployments"}, "zorn-agent", "agent").has_value());
  EXPECT_TRUE(server_.Get({"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "zorn-agent"));
  auto posts = RequestsTo("POST", "/apis/apps/v1/namespaces/zorn-agent/deployments");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Param("fieldValidation"), "Strict");  // kubectl found the server-side check

  // kubectl goes on after a document that fails, so one run must report all four conflicts and
  // then exit with 1.
  RunResult second = Kubectl("create -f manifest.yaml");
  EXPECT_EQ(second.exit_code, 1);
  for (const char* line : {"Error from server (AlreadyExists): error when creating \"manifest.yaml\": namespaces "
                           "\"zorn-agent\" already exists",
                           "Error from server (AlreadyExists): error when creating \"manifest.yaml\": "
                           "serviceaccounts \"agent\" already exists",
                           "Error from server (AlreadyExists): error when creating \"manifest.yaml\": "
                           "deployments.apps \"agent\" already exists",
                           "Error from server (AlreadyExists): error when creating \"manifest.yaml\": "
                           "clusterroles.rbac.authorization.k8s.io \"zorn-agent\" already exists"}) {
    EXPECT_THAT(second.output, HasSubstr(line));
  }
}

TEST_F(KubectlTest, GetEvents) {
  ASSERT_TRUE(server_
                  .Seed(json::parse(R"({"apiVersion": "v1", "kind": "Event",
      "metadata": {"name": "AttachCluster", "namespace": "default"},
      "involvedObject": {"kind": "job", "name": "bootstrapper-x7k2", "namespace": "default"},
      "reason": "Success", "message": "cluster attached", "type": "Normal", "count": 2,
      "firstTimestamp": "2026-01-01T00:00:00Z", "lastTimestamp": "2026-01-01T00:00:00Z",
      "action": "None", "reportingComponent": "zorn-bootstrapper", "reportingInstance": "main"})"))
                  .ok());
  StartServer();
  RunResult r = Kubectl("get events");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The seeded count of 2 gives the form "<last> (x2 over <first>)". The ages are matched loosely
  // because the seeded timestamps are fixed and their distance from the clock keeps growing.
  EXPECT_THAT(r.output, ::testing::MatchesRegex("LAST SEEN +TYPE +REASON +OBJECT +MESSAGE\n"
                                                "[0-9a-z]+ \\(x2 over [0-9a-z]+\\) +Normal +Success +"
                                                "job/bootstrapper-x7k2 +cluster attached\n"));

  r = Kubectl("get events -n kube-system");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("No resources found in kube-system namespace."));
}

TEST_F(KubectlTest, AuthCanIAsksTheRules) {
  auto rules = RBACRules::Parse(R"(
- kind: Role
  metadata: {name: zorn-bootstrapper, namespace: zorn}
  rules: [{verbs: [get], apiGroups: [""], resources: [secrets], resourceNames: [zorn-access]}]
- kind: ClusterRole
  metadata: {name: zorn-reader}
  rules:
  - {verbs: [list], apiGroups: [""], resources: [nodes]}
  - {verbs: [get], nonResourceURLs: [/version]}
)");
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  server_.SetRBACRules(rules.value());
  StartServer();
  struct Case {
    std::string args;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"auth can-i get secrets/zorn-access -n zorn", 0, "yes\n"},
      {"auth can-i get secrets/other -n zorn", 1, "no\n"},
      {"auth can-i get secrets/zorn-access -n default", 1, "no\n"},
      // kubectl finds nodes cluster-scoped in discovery and says so, as against a real cluster.
      {"auth can-i list nodes", 0, "Warning: resource 'nodes' is not namespace scoped\n\nyes\n"},
      {"auth can-i delete nodes", 1, "Warning: resource 'nodes' is not namespace scoped\n\nno\n"},
      {"auth can-i get /version", 0, "yes\n"},
      // Every authenticated user may read the health endpoints (the default policy), not /metrics.
      {"auth can-i get /healthz", 0, "yes\n"},
      {"auth can-i get /metrics", 1, "no\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Kubectl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output, c.output) << c.args;
  }
  // An access review is answered, not stored, so posting one must leave no object behind. The
  // request count shows that each case asked the server once.
  EXPECT_TRUE(server_.Objects({"authorization.k8s.io", "v1", "selfsubjectaccessreviews"}).empty());
  EXPECT_EQ(RequestsTo("POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews").size(), std::size(cases));
}

TEST_F(KubectlTest, WrongTokenIsRefused) {
  StartServer();
  // The same server, but the kubeconfig carries another token.
  std::ifstream in(dir_ + "/kubeconfig");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  const std::string token_line = "token: zorn-fake-token";
  // Checked first because replace throws when given npos as its position.
  ASSERT_NE(config.find(token_line), std::string::npos);
  config.replace(config.find(token_line), token_line.size(), "token: not-the-token");
  std::ofstream(dir_ + "/kubeconfig") << config;
  RunResult r = Kubectl("get configmaps");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.output, HasSubstr("error: You must be logged in to the server ("));
  // No request may get past the token check, so any discovery request kubectl makes before the
  // list must be refused as well.
  for (const auto& req : server_.Requests()) EXPECT_EQ(req.status, 401) << req.path;
}

}  // namespace
}  // namespace zorn::testfakes
