// The diagnosis's view of what the cluster will do to the attach, on the real API server: quotas
// that add up over the manifest's creates, objects the attach leaves as they are, network policies
// that select the attach's Pod, and the reads that only the diagnosis makes. Each case runs the
// diagnosis, then the attach, with the same account.
#include <gtest/gtest.h>

#include "real/real_cluster.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;

class RealDiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& cp = ControlPlane::Get();
    ASSERT_TRUE(cp.ok()) << cp.error();
  }
};

// The check `id` of a JSON report; null when absent.
json CheckOf(const ProcessResult& r, const std::string& id) {
  auto report = json::parse(r.out, nullptr, false);
  if (report.is_array()) {
    for (const json& c : report) {
      if (c.value("id", "") == id) return c;
    }
  }
  ADD_FAILURE() << "no check " << id << " in\n" << r.out << r.err;
  return json();
}

constexpr const char* kTwoConfigMaps = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: first, namespace: {{.Namespace}}}
data: {mode: agent}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: second, namespace: {{.Namespace}}}
data: {mode: agent}
)";

// A quota on ConfigMaps with its usage written as the quota controller would (this server runs
// none; its admission then counts each create itself).
void MakeQuota(const std::string& ns, int hard, int used) {
  const auto& cp = ControlPlane::Get();
  ASSERT_EQ(
      cp.Kubectl({"-n", ns, "create", "quota", "agents", "--hard=count/configmaps=" + std::to_string(hard)}).exit_code,
      0);
  const std::string status = R"({"status":{"hard":{"count/configmaps":")" + std::to_string(hard) +
                             R"("},"used":{"count/configmaps":")" + std::to_string(used) + R"("}}})";
  auto patched =
      cp.Kubectl({"-n", ns, "patch", "resourcequota", "agents", "--subresource=status", "--type=merge", "-p", status});
  ASSERT_EQ(patched.exit_code, 0) << patched.err;
}

// A dry run judges each create alone; the attach's creates add up. With room for one more
// ConfigMap, the diagnosis fails at the object where the attach then fails, with the server's
// figures; with room for both, both pass.
TEST_F(RealDiagnosisTest, QuotaFailsWhereTheAttachFails) {
  for (const int hard : {3, 4}) {
    SCOPED_TRACE("hard " + std::to_string(hard));
    Installation in(kTwoConfigMaps);
    ASSERT_TRUE(in.ok()) << in.error();
    MakeQuota(in.ns(), hard, 2);
    auto d = in.RunDiagnose({"--output=json"});
    const json quota = CheckOf(d, "manifest.quota");
    EXPECT_EQ(CheckOf(d, "manifest.dry-run")["status"], "pass") << d.out;
    auto r = in.Run();
    EXPECT_EQ(d.exit_code == 0, r.exit_code == 0) << d.out << r.err;
    if (hard == 3) {
      const std::string refusal =
          "exceeded quota: agents, requested: count/configmaps=1, used: count/configmaps=3, limited: "
          "count/configmaps=3";
      EXPECT_EQ(d.exit_code, 1);
      EXPECT_EQ(quota["status"], "fail");
      EXPECT_EQ(quota["finding"], "ConfigMap " + in.ns() + "/second: " + refusal);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "attach workload cluster failed to create object: configmaps \"second\" is forbidden: " +
                           refusal + "\n");
    } else {
      EXPECT_EQ(d.exit_code, 0) << d.out;
      EXPECT_EQ(quota["status"], "pass");
      EXPECT_EQ(quota["finding"], "2 objects fit the 1 ResourceQuota of namespace " + in.ns());
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
}

// An object that is there already is left as it is by the attach: the diagnosis names it and what
// differs from the manifest, and passes as the attach succeeds.
TEST_F(RealDiagnosisTest, ExistingObjectIsNamedWithWhatDiffers) {
  Installation in(kTwoConfigMaps);
  ASSERT_TRUE(in.ok()) << in.error();
  const auto& cp = ControlPlane::Get();
  ASSERT_EQ(cp.Kubectl({"-n", in.ns(), "create", "configmap", "first", "--from-literal=mode=manual"}).exit_code, 0);
  auto d = in.RunDiagnose({"--output=json"});
  EXPECT_EQ(d.exit_code, 0) << d.out;
  const json dry_run = CheckOf(d, "manifest.dry-run");
  EXPECT_EQ(dry_run["status"], "pass");
  EXPECT_EQ(dry_run["finding"], "2 objects: 1 would be created, 1 already exists; ConfigMap " + in.ns() +
                                    "/first: already exists: left as it is by the attach, differs in: data.mode");
  auto r = in.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto first = cp.GetJSON({"-n", in.ns(), "configmap", "first"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["data"]["mode"], "manual");
}

// A NetworkPolicy selecting the attach's Pod by the labels deploy/ gives it. This control plane
// has no network plugin, so no policy is enforced and the attach reaches the service whatever the
// policy says: the diagnosis tells what a cluster that enforces it would do.
TEST_F(RealDiagnosisTest, EgressPolicyThatSelectsThePod) {
  struct Case {
    std::string name;
    json egress;
    std::string status;
    std::string finding_start;
  };
  const json dns_only = json::array(
      {{{"ports", json::array({{{"protocol", "UDP"}, {"port", 53}}, {{"protocol", "TCP"}, {"port", 53}}})}}});
  const json loopback = json::array({{{"to", json::array({{{"ipBlock", {{"cidr", "127.0.0.1/32"}}}}})}}});
  const std::vector<Case> cases = {
      {"DNSOnly", dns_only, "fail", "NetworkPolicy NS/agent-egress selects the Pod"},
      {"ServiceAddress", loopback, "pass", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in(kTwoConfigMaps);
    ASSERT_TRUE(in.ok()) << in.error();
    json policy = {{"apiVersion", "networking.k8s.io/v1"},
                   {"kind", "NetworkPolicy"},
                   {"metadata", {{"name", "agent-egress"}, {"namespace", in.ns()}}},
                   {"spec",
                    {{"podSelector", {{"matchLabels", {{"app.kubernetes.io/name", "zorn-bootstrapper"}}}}},
                     {"policyTypes", {"Egress"}},
                     {"egress", c.egress}}}};
    ASSERT_TRUE(ControlPlane::Get().Apply(policy.dump()).ok());
    auto d = in.RunDiagnose({"--output=json"});
    const json egress = CheckOf(d, "cluster.egress");
    EXPECT_EQ(egress["status"], c.status) << egress.dump(2);
    std::string start = c.finding_start;
    if (auto at = start.find("NS/"); at != std::string::npos) start.replace(at, 2, in.ns());
    EXPECT_EQ(egress["finding"].get<std::string>().rfind(start, 0), 0u) << egress["finding"];
    EXPECT_EQ(d.exit_code, c.status == "fail" ? 1 : 0) << d.out;
    auto r = in.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// Each rule of deploy/diagnose/reads/ is needed: without it the server refuses the diagnosis's
// list, and the check it serves warns, naming the right. The attach never makes these reads.
TEST_F(RealDiagnosisTest, EachReadOfTheDiagnosisIsNeeded) {
  struct Case {
    DroppedRule drop;
    std::string check;
    std::string refused;  // "list resourcequotas"
    std::string fix_part;
  };
  const std::vector<Case> cases = {
      {{"ClusterRole", 0, "zorn-diagnose"}, "manifest.quota", "resourcequotas", "list resourcequotas (cluster-wide)"},
      {{"Role", 0, "zorn-diagnose"}, "cluster.egress", "networkpolicies", "networkpolicies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    InstallOptions o;
    o.drop = c.drop;
    // Not cluster-admin: the rules of deploy/ and the manifest's creates are all it has.
    o.manifest_access = ManifestAccess::kConfigMapsAndServiceAccounts;
    Installation in(kTwoConfigMaps, o);
    ASSERT_TRUE(in.ok()) << in.error();
    auto d = in.RunDiagnose({"--output=json"});
    EXPECT_EQ(d.exit_code, 0) << d.out;
    const json check = CheckOf(d, c.check);
    EXPECT_EQ(check["status"], "warn") << check.dump(2);
    EXPECT_NE(check["fix"].get<std::string>().find(c.fix_part), std::string::npos) << check["fix"];
    std::vector<std::string> refused;
    for (const json& e : ControlPlane::Get().AuditEvents(in.user())) {
      if (e["responseStatus"].value("code", 0) == 403) {
        refused.push_back(e.value("verb", "") + " " + e["objectRef"].value("resource", ""));
      }
    }
    EXPECT_EQ(refused, std::vector<std::string>{"list " + c.refused});
    auto r = in.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
}  // namespace zorn::testfakes
