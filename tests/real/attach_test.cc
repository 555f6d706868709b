// The attach and the diagnosis on a real kube-apiserver, installed through deploy/ and run as its
// ServiceAccount: the real authorizer decides every request, the real admission chain and Event
// validation see every object, and the audit log tells which requests were made and refused.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "deploy/rendered.h"
#include "e2e/attach/sandbox.h"
#include "real/real_cluster.h"

namespace zorn::testfakes {
namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
using nlohmann::json;

// What an agent manifest holds: the definition and its resource, RBAC objects, a ServiceAccount
// and a Deployment. Cluster-scoped names carry the namespace so that every installation defines its
// own.
// A function, so that it is made after the definition it starts with, whatever the order in which
// the files' globals are initialised.
const std::string& AgentManifest() {
  static const std::string kManifest = std::string(kWidgetDefinitionAndWidget) + R"(apiVersion: v1
kind: ServiceAccount
metadata:
  name: zorn-agent
  namespace: {{.Namespace}}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: {{.Namespace}}-agent
rules:
  - apiGroups: [""]
    resources: ["pods"]
    verbs: ["get", "list"]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata:
  name: {{.Namespace}}-agent
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: ClusterRole
  name: {{.Namespace}}-agent
subjects:
  - kind: ServiceAccount
    name: zorn-agent
    namespace: {{.Namespace}}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: zorn-agent
  namespace: {{.Namespace}}
spec:
  replicas: 1
  selector:
    matchLabels:
      app: zorn-agent
  template:
    metadata:
      labels:
        app: zorn-agent
    spec:
      serviceAccountName: zorn-agent
      containers:
        - name: agent
          image: registry.example.test/zorn/agent:v1.4.2
)";
  return kManifest;
}

class RealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& cp = ControlPlane::Get();
    ASSERT_TRUE(cp.ok()) << cp.error();
  }
};

std::string FinalPhase(Installation& in) {
  auto agent = in.mgmt().CurrentAgent();
  return agent ? agentpb::Phase_Name(agent->status().phase()) : "no agent";
}

// "403 create customresourcedefinitions" and the like: the answers of the audit events.
std::vector<std::string> Refused(const std::vector<json>& audit) {
  std::vector<std::string> out;
  for (const auto& e : audit) {
    const int code = e["responseStatus"].value("code", 0);
    if (code != 403) continue;
    const auto& ref = e.contains("objectRef") ? e["objectRef"] : json::object();
    std::string what = ref.empty()
                           ? e.value("requestURI", "")
                           : ref.value("resource", "") + (ref.contains("name") ? " " + ref.value("name", "") : "");
    out.push_back(e.value("verb", "") + " " + what);
  }
  return out;
}

// What one attach cost and what the server answered, for `make test-versions` to set the minors
// side by side: its requests ("verb URI code", this installation's names made uniform), the
// server's warnings as the program logged them, and its wall time.
void RecordAttach(const Installation& in, const ProcessResult& r, std::chrono::milliseconds wall) {
  const auto uniform = [&](std::string text) {
    for (const std::string& name : {in.env.at("POD_NAME"), in.ns()}) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), "NAME");
      }
    }
    return text;
  };
  json requests = json::array(), warnings = json::array();
  for (const auto& e : ControlPlane::Get().AuditEvents(in.user())) {
    requests.push_back(uniform(e.value("verb", "") + " " + e.value("requestURI", "") + " " +
                               std::to_string(e.value(json::json_pointer("/responseStatus/code"), 0))));
  }
  for (const auto& line : Sandbox::LogLines(r.out)) {
    if (line.value("component", "") == "kube-client") warnings.push_back(uniform(line.value("msg", "")));
  }
  ControlPlane::Get().RecordAttach(json{{"requests", requests}, {"warnings", warnings}, {"wall_ms", wall.count()}});
}

// The attach of an installation made with `options` completes, creates every object of the manifest
// and reports each stage, with nothing refused; the kustomize installation's figures are recorded.
void ExpectAttachCompletes(const InstallOptions& options) {
  Installation in(AgentManifest(), options);
  ASSERT_TRUE(in.ok()) << in.error();
  const auto started = std::chrono::steady_clock::now();
  auto r = in.Run();
  const auto wall = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FinalPhase(in), "ATTACH_COMPLETE");

  const auto& cp = ControlPlane::Get();
  if (options.route == InstallRoute::kKustomize) {
    RecordAttach(in, r, std::chrono::duration_cast<std::chrono::milliseconds>(wall));
  }
  // The installed Job, and every object of the manifest, the resource of the new kind included.
  EXPECT_EQ(cp.Missing({{"job", in.job_name(), "-n", in.ns()},
                        {"customresourcedefinition", "widgets." + in.ns() + ".zorn.test"},
                        {"widgets." + in.ns() + ".zorn.test", "first", "-n", in.ns()},
                        {"serviceaccount", "zorn-agent", "-n", in.ns()},
                        {"clusterrole", in.ns() + "-agent"},
                        {"clusterrolebinding", in.ns() + "-agent"},
                        {"deployment", "zorn-agent", "-n", in.ns()}}),
            std::vector<std::string>{});
  auto widget = cp.GetJSON({"widgets." + in.ns() + ".zorn.test", "first", "-n", in.ns()});
  ASSERT_TRUE(widget.ok());
  EXPECT_EQ((*widget)["spec"]["size"], 3);

  // The Events as the server stored them: one per stage, about the Pod.
  auto events = in.Events();
  std::vector<std::string> names;
  for (const auto& [name, e] : events) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"AttachCluster", "PreFlightRun", "ReadyToAttach"}));
  for (const auto& [name, e] : events) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e["type"], "Normal");
    EXPECT_EQ(e["reason"], "Success");
    EXPECT_EQ(e["count"], 1);
    EXPECT_EQ(e["involvedObject"]["name"], in.env["POD_NAME"]);
    EXPECT_EQ(e["involvedObject"]["namespace"], in.ns());
    EXPECT_EQ(e["reportingComponent"], "zorn-bootstrapper");
  }
  EXPECT_EQ(events["AttachCluster"]["message"], "agent has been applied successfully");

  // Nothing was refused on the way.
  EXPECT_EQ(Refused(cp.AuditEvents(in.user())), std::vector<std::string>{});
}

TEST_F(RealTest, AttachesAsTheOperatorDeploysIt) { ExpectAttachCompletes({}); }

// deploy/chart/ installed with `helm install` (what it installs is the kustomize base's objects;
// tests/deploy/chart_test.cc compares them): the attach passes alike.
TEST_F(RealTest, AttachesAsTheOperatorInstallsTheChart) {
  if (HelmProgram().empty()) GTEST_SKIP() << "no helm configured (ZORN_HELM); the chart is not installed";
  InstallOptions o;
  o.route = InstallRoute::kChart;
  o.diagnose_reads = false;
  ExpectAttachCompletes(o);
}

TEST_F(RealTest, WithoutManifestAccessTheFirstCreateIsForbidden) {
  InstallOptions o;
  o.manifest_access = ManifestAccess::kNone;
  Installation in(AgentManifest(), o);
  ASSERT_TRUE(in.ok()) << in.error();
  auto r = in.Run();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err,
            "attach workload cluster failed to create object: customresourcedefinitions.apiextensions.k8s.io "
            "is forbidden: User \"" +
                in.user() +
                "\" cannot create resource \"customresourcedefinitions\" in API group "
                "\"apiextensions.k8s.io\" at the cluster scope\n");
  EXPECT_EQ(FinalPhase(in), "ERROR");
  auto events = in.Events();
  ASSERT_TRUE(events.count("AttachCluster"));
  EXPECT_EQ(events["AttachCluster"]["type"], "Warning");
  EXPECT_EQ(events["AttachCluster"]["reason"], "ApplyAttachManifestFailure");
  EXPECT_EQ(Refused(ControlPlane::Get().AuditEvents(in.user())),
            std::vector<std::string>{"create customresourcedefinitions"});
}

// The rule an RBAC Role needs to allow an audited request, written as zorn-diagnose writes it.
std::string RuleOf(const json& audit_event) {
  auto quoted = [](const std::string& s) { return "[\"" + s + "\"]"; };
  const std::string verb = audit_event.value("verb", "");
  if (!audit_event.contains("objectRef")) {
    return "- nonResourceURLs: " + quoted(audit_event.value("requestURI", "")) + " verbs: " + quoted(verb);
  }
  const json& ref = audit_event["objectRef"];
  std::string rule =
      "- apiGroups: " + quoted(ref.value("apiGroup", "")) + " resources: " + quoted(ref.value("resource", ""));
  if (ref.contains("name")) rule += " resourceNames: " + quoted(ref.value("name", ""));
  return rule + " verbs: " + quoted(verb);
}

// The rules the rights check of a JSON report names.
std::set<std::string> DiagnosedRules(const std::string& report) {
  std::set<std::string> out;
  auto checks = json::parse(report, nullptr, false);
  if (!checks.is_array()) return out;
  for (const auto& c : checks) {
    if (c.value("id", "") != "cluster.rights") continue;
    for (const auto& [key, value] : c["details"].items()) {
      if (key.rfind("rule.", 0) != 0) continue;
      const std::string text = value.get<std::string>();
      out.insert(text.substr(text.find(": ") + 2));
    }
  }
  return out;
}

// One rule of deploy/common/ left out, and what the attach does without it.
struct RuleCase {
  std::string name;
  DroppedRule drop;
  // The first request the server refuses ("get secrets zorn-access-secret").
  std::string refused;
  int exit_code = 1;
  // The cluster's product metadata is there (without it the classification probes further).
  bool kesh_metadata = true;
  // The Events of an earlier attempt are there (a stage then reads and updates its Event).
  bool retried = false;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RuleNeededTest : public RealTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleNeededTest, RefusedWithoutItAndNamedByTheDiagnosis) {
  const RuleCase& c = GetParam();
  InstallOptions o;
  o.drop = c.drop;
  o.kesh_metadata = c.kesh_metadata;
  // Not cluster-admin: the program's own rules are all it has beside the manifest's creates.
  o.manifest_access = ManifestAccess::kConfigMapsAndServiceAccounts;
  Installation in(DemoManifest(), o);
  ASSERT_TRUE(in.ok()) << in.error();
  // The rule is really gone from what was applied.
  auto rules_of = [&](const std::vector<json>& objects) {
    size_t n = 0;
    for (const auto& obj : objects) {
      const std::string name = obj["metadata"].value("name", "");
      if (obj["kind"] == c.drop.kind && name.rfind(c.drop.name, 0) == 0 && obj["rules"].is_array()) {
        n = obj["rules"].size();
      }
    }
    return n;
  };
  auto deploy = RenderDeploy();
  ASSERT_TRUE(deploy.ok()) << deploy.error().Text();
  EXPECT_EQ(rules_of(in.applied()) + 1, rules_of(*deploy));
  if (c.retried) {
    const auto& cp = ControlPlane::Get();
    for (const char* stage : {"PreFlightRun", "ReadyToAttach", "AttachCluster"}) {
      json event = {{"apiVersion", "v1"},
                    {"kind", "Event"},
                    {"metadata", {{"name", stage}, {"namespace", in.ns()}}},
                    {"involvedObject", {{"kind", "job"}, {"namespace", in.ns()}, {"name", in.env["POD_NAME"]}}},
                    {"reason", "Success"},
                    {"message", "an earlier attempt"},
                    {"type", "Normal"},
                    {"count", 1},
                    {"firstTimestamp", "2026-01-01T00:00:00Z"},
                    {"lastTimestamp", "2026-01-01T00:00:00Z"},
                    {"source", {{"component", "zorn-bootstrapper"}}}};
      ASSERT_TRUE(cp.Apply(event.dump()).ok());
    }
  }

  // The diagnosis first (it writes nothing), with the same identity: it agrees with the attach
  // that follows (it fails exactly when the attach fails; a right the attach does without is a
  // warning).
  auto d = in.RunDiagnose({"--output=json"});
  EXPECT_EQ(d.exit_code, c.exit_code) << d.out << d.err;
  auto checks = json::parse(d.out, nullptr, false);
  ASSERT_TRUE(checks.is_array()) << d.out;
  for (const auto& check : checks) {
    if (check["id"] == "cluster.rights") {
      EXPECT_EQ(check["status"], c.exit_code == 0 ? "warn" : "fail") << check.dump();
    }
  }
  const size_t diagnosed = ControlPlane::Get().AuditEvents(in.user()).size();

  auto r = in.Run();
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
  auto audit = ControlPlane::Get().AuditEvents(in.user());
  audit.erase(audit.begin(), audit.begin() + static_cast<std::ptrdiff_t>(std::min(diagnosed, audit.size())));
  std::vector<json> refused;
  for (const auto& e : audit) {
    if (e["responseStatus"].value("code", 0) == 403) refused.push_back(e);
  }
  ASSERT_FALSE(refused.empty()) << "the server refused nothing without the rule";
  EXPECT_EQ(Refused(refused).front(), c.refused);

  // The diagnosis named the rule of every request the attach was refused.
  const auto named = DiagnosedRules(d.out);
  for (const auto& e : refused) {
    EXPECT_TRUE(named.count(RuleOf(e))) << RuleOf(e) << " is not named in\n" << d.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deploy, RuleNeededTest,
    ::testing::Values(
        RuleCase{"RoleSecrets", {"Role", 0}, "get secrets zorn-proxy-secret"},
        RuleCase{"RoleConfigMaps", {"Role", 1}, "get configmaps brio-quarn-proxy"},
        RuleCase{"RoleEventCreate", {"Role", 2}, "create events", 0},
        RuleCase{"RoleEventUpdate", {"Role", 3}, "get events PreFlightRun", 0, true, true},
        RuleCase{"ClusterRoleNodes", {"ClusterRole", 0}, "list nodes"},
        RuleCase{"ClusterRoleProductMetadata", {"ClusterRole", 1}, "get configmaps kesh-metadata"},
        RuleCase{"ClusterRoleGuestNamespace", {"ClusterRole", 2}, "get namespaces corvid-system-auth", 0, false},
        RuleCase{"ClusterRoleMarkerDefinition",
                 {"ClusterRole", 3},
                 "get customresourcedefinitions kuberneteslicenses.licensing.zorn.io",
                 0,
                 false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST_F(RealTest, DiagnosisPassesOnAHealthyInstallation) {
  Installation in(AgentManifest());
  ASSERT_TRUE(in.ok()) << in.error();
  auto d = in.RunDiagnose({"--output=json"});
  EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
  auto checks = json::parse(d.out, nullptr, false);
  ASSERT_TRUE(checks.is_array()) << d.out;
  std::set<std::string> ids;
  for (const auto& c : checks) {
    ids.insert(c.value("id", ""));
    EXPECT_EQ(c.value("status", ""), "pass") << c.dump();
  }
  EXPECT_TRUE(ids.count("cluster.rights")) << d.out;
  // It only reads: the agent is still PENDING, and nothing of the manifest was created.
  EXPECT_EQ(FinalPhase(in), "PENDING");
  EXPECT_FALSE(ControlPlane::Get().GetJSON({"serviceaccount", "zorn-agent", "-n", in.ns()}).ok());
}

// A manifest whose objects the server would each decide otherwise: a definition and a resource of
// its kind right after it, a ServiceAccount, a ConfigMap, a resource of a kind nothing defines, and
// a Deployment whose Pods would run as root.
const std::string kDryRunManifest = WidgetAccountAndSettings();
constexpr const char* kDryRunGadget = R"(apiVersion: missing.zorn.test/v1
kind: Gadget
metadata: {name: first, namespace: {{.Namespace}}}
---
)";
constexpr const char* kDryRunDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: zorn-agent, namespace: {{.Namespace}}}
spec:
  selector: {matchLabels: {app: zorn-agent}}
  template:
    metadata: {labels: {app: zorn-agent}}
    spec:
      containers: [{name: agent, image: registry.example.test/zorn/agent:v1.4.2}]
)";

// The dry run of the attach manifest on the real server: with the attach's rights, in a namespace
// under Pod Security "restricted" with a quota of no ConfigMaps and the ServiceAccount already
// there; and without any right to create (and no kind missing). Each object is named with what the
// server decided, and nothing is stored.
TEST_F(RealTest, DryRunOfTheManifestNamesWhatTheServerWouldDecide) {
  const auto& cp = ControlPlane::Get();
  struct Case {
    std::string name;
    ManifestAccess access;
    bool gadget;  // the manifest holds the Gadget
    int exit_code;
    std::string status;
    // The outcome of each object, after "<Kind> <namespace>/<name>: " (NS: the namespace); one
    // ending in a space is the start of the outcome.
    std::vector<std::string> outcomes;
    std::string fix;  // the start of the fix
  };
  const std::string forbidden = "forbidden: no right to create ";
  const std::string waits =
      "its kind is defined by an earlier object of the manifest: checked when the definition exists";
  const std::vector<Case> cases = {
      {"WithTheAttachRights",
       ManifestAccess::kClusterAdmin,
       true,
       1,
       "fail",
       {"would be created", waits, "already exists: left as it is by the attach, the same",
        "refused: configmaps \"agent-settings\" is forbidden: exceeded quota: manifest-quota, requested: "
        "count/configmaps=1, used: count/configmaps=0, limited: count/configmaps=0",
        "kind not served: no matches for kind \"Gadget\" in version \"missing.zorn.test/v1\"",
        "would be created; server warning: would violate PodSecurity \"restricted:latest\": "},
       "the attach would fail on the refused objects: change what refuses them (the namespace's Pod Security level, "
       "the admission webhook, the ResourceQuota) or have the service change them; install the "
       "CustomResourceDefinitions of missing.zorn.test/Gadget before the attach; the server accepts the objects it "
       "warned about"},
      {"WithoutCreateRights",
       ManifestAccess::kNone,
       false,
       1,
       "warn",
       {forbidden + "customresourcedefinitions.apiextensions.k8s.io (cluster-wide)", waits,
        forbidden + "serviceaccounts in namespace NS", forbidden + "configmaps in namespace NS",
        forbidden + "deployments.apps in namespace NS"},
       "the diagnosis may not create these objects, so the server did not judge them: give it the attach's rights "
       "with the component manifest-access of deploy/diagnose/ (uncomment it in deploy/diagnose/kustomization.yaml), "
       "or grant in a ClusterRole: - apiGroups: [\"apiextensions.k8s.io\"] resources: "
       "[\"customresourcedefinitions\"] verbs: [\"create\"] - apiGroups: [\"\"] resources: [\"serviceaccounts\"] "
       "verbs: [\"create\"] - apiGroups: [\"\"] resources: [\"configmaps\"] verbs: [\"create\"] - apiGroups: "
       "[\"apps\"] resources: [\"deployments\"] verbs: [\"create\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o;
    o.manifest_access = c.access;
    o.namespace_labels = {{"pod-security.kubernetes.io/enforce", "restricted"}};
    Installation in(kDryRunManifest + (c.gadget ? kDryRunGadget : "") + kDryRunDeployment, o);
    ASSERT_TRUE(in.ok()) << in.error();
    const std::string ns = in.ns();
    // The ServiceAccount is there already; the quota allows no ConfigMap (its usage is written as a
    // controller would: the server runs none).
    ASSERT_EQ(cp.Kubectl({"-n", ns, "create", "serviceaccount", "zorn-agent"}).exit_code, 0);
    ASSERT_EQ(cp.Kubectl({"-n", ns, "create", "quota", "manifest-quota", "--hard=count/configmaps=0"}).exit_code, 0);
    auto status =
        cp.Kubectl({"-n", ns, "patch", "resourcequota", "manifest-quota", "--subresource=status", "--type=merge", "-p",
                    R"({"status":{"hard":{"count/configmaps":"0"},"used":{"count/configmaps":"0"}}})"});
    ASSERT_EQ(status.exit_code, 0) << status.err;

    auto d = in.RunDiagnose({"--output=json"});
    EXPECT_EQ(d.exit_code, c.exit_code) << d.out << d.err;
    auto report = json::parse(d.out, nullptr, false);
    ASSERT_TRUE(report.is_array()) << d.out << d.err;
    json check, quota;
    for (const json& c : report) {
      if (c["id"] == "manifest.dry-run") check = c;
      if (c["id"] == "manifest.quota") quota = c;
    }
    ASSERT_TRUE(check.is_object()) << d.out;
    // The quota refuses the ConfigMap whatever the rights: the attach would fail there.
    EXPECT_EQ(quota["status"], "fail") << quota.dump(2);
    EXPECT_EQ(quota["finding"], "ConfigMap " + ns +
                                    "/agent-settings: exceeded quota: manifest-quota, requested: count/configmaps=1, "
                                    "used: count/configmaps=0, limited: count/configmaps=0");
    EXPECT_EQ(check["title"], "Attach manifest (server-side dry run)");
    EXPECT_EQ(check["status"], c.status) << check.dump(2);
    EXPECT_EQ(check["fix"].get<std::string>().rfind(c.fix, 0), 0u) << check["fix"];
    std::vector<std::string> objects = {"CustomResourceDefinition widgets." + ns + ".zorn.test",
                                        "Widget " + ns + "/first", "ServiceAccount " + ns + "/zorn-agent",
                                        "ConfigMap " + ns + "/agent-settings"};
    if (c.gadget) objects.push_back("Gadget " + ns + "/first");
    objects.push_back("Deployment " + ns + "/zorn-agent");
    ASSERT_EQ(c.outcomes.size(), objects.size());
    ASSERT_EQ(check["details"].size(), objects.size()) << check.dump(2);
    for (size_t i = 0; i < objects.size(); ++i) {
      std::string want = objects[i] + ": " + c.outcomes[i];
      for (size_t at = 0; (at = want.find(" NS")) != std::string::npos;) want.replace(at, 3, " " + ns);
      const std::string got = check["details"].value("object." + std::to_string(i + 1), "");
      // The Pod Security warning lists every rule the Pods break; its start is checked.
      EXPECT_EQ(got.substr(0, want.size()), want);
      if (want.back() != ' ') {
        EXPECT_EQ(got, want);
      }
    }
    // Nothing was stored: only the ServiceAccount made above exists, and the agent is untouched.
    for (const std::vector<std::string>& get :
         {std::vector<std::string>{"customresourcedefinition", "widgets." + ns + ".zorn.test"},
          {"-n", ns, "configmap", "agent-settings"},
          {"-n", ns, "deployment", "zorn-agent"}}) {
      auto got = cp.GetJSON(get);
      ASSERT_FALSE(got.ok()) << got->dump();
      EXPECT_NE(got.error().Text().find("NotFound"), std::string::npos) << got.error().Text();
    }
    EXPECT_EQ(FinalPhase(in), "PENDING");
  }
}

// "GET /api" and the like, with the namespace written as NS and without the query.
std::vector<std::string> Requests(const std::vector<std::pair<std::string, std::string>>& method_paths,
                                  const std::string& ns) {
  std::vector<std::string> out;
  for (auto [method, path] : method_paths) {
    path = path.substr(0, path.find('?'));
    for (size_t at = 0; (at = path.find("/" + ns + "/")) != std::string::npos;) path.replace(at, ns.size() + 2, "/NS/");
    out.push_back(method + " " + path);
  }
  return out;
}

// The verbs of the audit log as the HTTP methods that carried them.
std::string MethodOf(const std::string& verb) {
  if (verb == "create") return "POST";
  if (verb == "update") return "PUT";
  if (verb == "patch") return "PATCH";
  if (verb == "delete" || verb == "deletecollection") return "DELETE";
  return "GET";
}

TEST_F(RealTest, DiscoveryOfSixtyDefinitionsCostsWhatItCostsOnTheFake) {
  const auto& cp = ControlPlane::Get();
  json items = json::array();
  for (int i = 0; i < 60; ++i) {
    // The definitions the fake's crd_groups seeds, each in a group of its own.
    json crd = FakeKubeAPIServer::WidgetDefinition("g" + std::to_string(i) + ".crds.zorn.test");
    crd["metadata"]["labels"] = {{"zorn.test/crd60", "yes"}};
    items.push_back(std::move(crd));
  }
  ASSERT_TRUE(cp.Apply(json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump()).ok());
  auto wait = cp.Kubectl({"wait", "--for=condition=Established", "crd", "-l", "zorn.test/crd60=yes", "--timeout=120s"});
  ASSERT_EQ(wait.exit_code, 0) << wait.err;

  InstallOptions o;
  o.kesh_metadata = false;  // as in the fake's sandbox
  Installation in(DemoManifest(), o);
  ASSERT_TRUE(in.ok()) << in.error();
  auto r = in.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  std::vector<std::pair<std::string, std::string>> real;
  for (const auto& e : cp.AuditEvents(in.user()))
    real.emplace_back(MethodOf(e.value("verb", "")), e.value("requestURI", ""));

  // The same attach on the fake with 60 definition groups.
  FakeKubeAPIServer::Options ko;
  ko.crd_groups = 60;
  Sandbox sb(ko);
  ASSERT_TRUE(sb.ok()) << sb.error();
  auto fr = sb.Run();
  ASSERT_EQ(fr.exit_code, 0) << fr.err << fr.out;
  std::vector<std::pair<std::string, std::string>> fake;
  for (const auto& q : sb.kube().Requests()) fake.emplace_back(q.method, q.path);

  const auto real_requests = Requests(real, in.ns());
  EXPECT_EQ(real_requests, Requests(fake, kNamespace));
  // Discovery is /api and /apis in the aggregated form, once each, whatever the number of groups:
  // no group version's own document is read.
  std::vector<std::string> discovery;
  for (const auto& q : real_requests) {
    const size_t segments = std::count(q.begin(), q.end(), '/');
    if (q == "GET /api" || q == "GET /apis" || q == "GET /api/v1" || (q.rfind("GET /apis/", 0) == 0 && segments == 3)) {
      discovery.push_back(q);
    }
  }
  EXPECT_EQ(discovery, (std::vector<std::string>{"GET /api", "GET /apis"}));
}

TEST_F(RealTest, SpeaksHTTP11OnOneConnectionToTheRealServer) {
  // A relay that offers HTTP/2 and HTTP/1.1, as the API server does, in front of the real server,
  // with the server's own certificate.
  const auto& cp = ControlPlane::Get();
  Installation in(DemoManifest());
  ASSERT_TRUE(in.ok()) << in.error();
  const std::string counts = std::string(ZORN_REAL_CONTROLPLANE_DIR) + "/relay-" + in.ns() + ".json";
  Subprocess relay;
  Subprocess::Options ro;
  ro.args = {ZORN_SOURCE_DIR "/scripts/bench_relay.py",
             "--upstream",
             cp.host() + ":" + cp.port(),
             "--mode",
             "tls",
             "--cert",
             std::string(ZORN_REAL_CONTROLPLANE_DIR) + "/pki/apiserver.crt",
             "--key",
             std::string(ZORN_REAL_CONTROLPLANE_DIR) + "/pki/apiserver.key",
             "--alpn",
             "h2,http/1.1",
             "--counts",
             counts};
  ASSERT_TRUE(relay.Start("/usr/bin/python3", ro));
  ASSERT_TRUE(relay.WaitForOutput("listening on", std::chrono::seconds(20))) << relay.out() << relay.err();
  const std::string listening = relay.out().substr(relay.out().find("127.0.0.1:") + 10);
  in.env["KUBERNETES_SERVICE_PORT"] = listening.substr(0, listening.find_first_not_of("0123456789"));

  auto r = in.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  relay.Signal(SIGTERM);
  relay.Wait(std::chrono::seconds(20));
  std::ifstream f(counts);
  auto c = json::parse(f, nullptr, false);
  ASSERT_FALSE(c.is_discarded()) << relay.err();
  EXPECT_EQ(c["connections"], 1);
  EXPECT_EQ(c["protocols"], json::parse(R"({"http/1.1": 1})"));
  EXPECT_EQ(c["requests"].get<size_t>(), cp.AuditEvents(in.user()).size());
}

// Installed with kustomize or with the chart alike.
TEST_F(RealTest, JobIsAdmittedUnderRestrictedPodSecurityWithoutWarning) {
  for (InstallRoute route : {InstallRoute::kKustomize, InstallRoute::kChart}) {
    SCOPED_TRACE(route == InstallRoute::kChart ? "chart" : "kustomize");
    if (route == InstallRoute::kChart && HelmProgram().empty()) continue;
    InstallOptions o;
    o.route = route;
    o.diagnose_reads = route == InstallRoute::kKustomize;
    o.namespace_labels = {{"pod-security.kubernetes.io/enforce", "restricted"},
                          {"pod-security.kubernetes.io/warn", "restricted"}};
    o.workload = false;
    Installation in(DemoManifest(), o);
    ASSERT_TRUE(in.ok()) << in.error();
    auto ns = ControlPlane::Get().GetJSON({"namespace", in.ns()});
    ASSERT_TRUE(ns.ok());
    EXPECT_EQ((*ns)["metadata"]["labels"]["pod-security.kubernetes.io/enforce"], "restricted");
    auto job = ControlPlane::Get().GetJSON({"job", "-n", in.ns()});
    ASSERT_TRUE(job.ok());
    EXPECT_EQ((*job)["items"].size(), 1u);
    EXPECT_EQ(in.apply_warnings(), "");

    // A Pod of that template is admitted as well (the Job's own Pods are made by its controller).
    json pod;
    for (const auto& obj : in.applied()) {
      if (obj["kind"] != "Job") continue;
      pod = {{"apiVersion", "v1"},
             {"kind", "Pod"},
             {"metadata", {{"name", "zorn-bootstrapper-pod"}, {"namespace", in.ns()}}},
             {"spec", obj["spec"]["template"]["spec"]}};
    }
    ASSERT_FALSE(pod.is_null());
    auto dry = ControlPlane::Get().Kubectl({"create", "--dry-run=server", "-f", "-"}, pod.dump());
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.err, "");
  }
}

}  // namespace
}  // namespace zorn::testfakes
