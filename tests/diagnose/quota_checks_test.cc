// The manifest's objects added up against the ResourceQuotas of their namespaces, object by object
// in manifest order, as the attach's creates add up on the server.
#include "diagnose/quota_checks.h"

#include <gtest/gtest.h>

namespace zorn::diagnose {
namespace {

using nlohmann::json;

// The limits and the counted use both go into status, where the API server's quota controller
// publishes them, and spec stays empty unless a test passes scopes. The namespace is fixed, so a
// quota named q appears as agents/q in results.
json Quota(const std::string& name, const json& hard, const json& used, const json& spec = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ResourceQuota"},
          {"metadata", {{"name", name}, {"namespace", "agents"}}},
          {"spec", spec},
          {"status", {{"hard", hard}, {"used", used}}}};
}

// The first value is the label that findings print, such as "ConfigMap agents/a". The usage is one
// count/configmaps and one configmaps, so a quota on either name would limit the object.
QuotaObject ConfigMap(const std::string& name, const std::string& ns = "agents") {
  return {"ConfigMap " + ns + "/" + name, ns, QuotaUsage(json::object(), "", "configmaps")};
}

// Turns quantities into text so that a whole usage map can be compared with the expected strings
// in one step.
std::map<std::string, std::string> Texts(const std::map<std::string, kube::Quantity>& usage) {
  std::map<std::string, std::string> out;
  for (const auto& [name, q] : usage) out[name] = q.String();
  return out;
}

// Each kind gives count/ and its resource, with the group appended when there is one: deployments
// in apps become count/deployments.apps. ConfigMaps and Services also count under their bare
// resource name. An empty resource stands for a kind that could not be mapped and gives no usage.
TEST(QuotaUsageTest, CountsAndTheCoreNamesOfEachKind) {
  struct Case {
    std::string name;
    json object;
    std::string group, resource;
    std::map<std::string, std::string> usage;
  };
  // Two ports, so a Service that takes node ports must show services.nodeports=2. A LoadBalancer
  // takes them too unless allocateLoadBalancerNodePorts is false. A spec that is no object still
  // gives the plain Service counts.
  const json ports = json::array({{{"port", 80}}, {{"port", 443}}});
  const std::vector<Case> cases = {
      {"ConfigMap", json::object(), "", "configmaps", {{"count/configmaps", "1"}, {"configmaps", "1"}}},
      {"Deployment", json::object(), "apps", "deployments", {{"count/deployments.apps", "1"}}},
      {"ServiceAccount", json::object(), "", "serviceaccounts", {{"count/serviceaccounts", "1"}}},
      {"ClusterIP Service",
       {{"spec", {{"ports", ports}}}},
       "",
       "services",
       {{"count/services", "1"}, {"services", "1"}}},
      {"NodePort Service",
       {{"spec", {{"type", "NodePort"}, {"ports", ports}}}},
       "",
       "services",
       {{"count/services", "1"}, {"services", "1"}, {"services.nodeports", "2"}}},
      {"LoadBalancer Service",
       {{"spec", {{"type", "LoadBalancer"}, {"ports", ports}}}},
       "",
       "services",
       {{"count/services", "1"}, {"services", "1"}, {"services.loadbalancers", "1"}, {"services.nodeports", "2"}}},
      {"LoadBalancer Service without node ports",
       {{"spec", {{"type", "LoadBalancer"}, {"allocateLoadBalancerNodePorts", false}, {"ports", ports}}}},
       "",
       "services",
       {{"count/services", "1"}, {"services", "1"}, {"services.loadbalancers", "1"}}},
      {"malformed Service", {{"spec", "NodePort"}}, "", "services", {{"count/services", "1"}, {"services", "1"}}},
      {"kind not mapped", json::object(), "", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(QuotaUsage(c.object, c.group, c.resource)), c.usage) << c.name;
  }
}

// With 2 used of 3, object a brings the count to 3 and fits, and b would make it 4. The finding
// therefore shows used 3, not the 2 in the quota's status, because a has been added.
TEST(CheckQuotasTest, ObjectsAddUpInManifestOrder) {
  // The secrets limit is there to show that a resource no object asks for neither fails the check
  // nor changes: it stays at 1/10.
  const json quota =
      Quota("q", {{"count/configmaps", "3"}, {"secrets", "10"}}, {{"count/configmaps", "2"}, {"secrets", "1"}});
  // Room for one more ConfigMap: the second fails, in the server's words.
  Check c = CheckQuotas({ConfigMap("a"), ConfigMap("b"), ConfigMap("c")}, {{"agents", std::vector<json>{quota}}});
  EXPECT_EQ(c.id, "manifest.quota");
  EXPECT_EQ(c.status, CheckStatus::kFail);
  EXPECT_EQ(c.finding,
            "ConfigMap agents/b: exceeded quota: q, requested: count/configmaps=1, used: count/configmaps=3, limited: "
            "count/configmaps=3");
  // The 2 objects still to be created are b, which failed, and c after it.
  EXPECT_EQ(c.fix,
            "the attach stops at this object: raise count/configmaps in ResourceQuota agents/q (the manifest still "
            "creates 2 objects in namespace agents from this one on), or remove unused objects from namespace agents");

  // One fits; objects of other namespaces count against theirs only.
  c = CheckQuotas({ConfigMap("a"), ConfigMap("x", "other")}, {{"agents", std::vector<json>{quota}}});
  EXPECT_EQ(c.status, CheckStatus::kPass) << c.finding;
  // The count of 2 includes the object in namespace other, although it adds nothing to the quota
  // of agents.
  EXPECT_EQ(c.finding, "2 objects fit the 1 ResourceQuota of namespace agents");
  EXPECT_EQ(c.details.at("agents/q"), "count/configmaps=3/3,secrets=1/10");
}

TEST(CheckQuotasTest, UncountedScopedAndUnreadQuotas) {
  // The controller has not counted a limited resource yet: the server refuses the create.
  Check c = CheckQuotas({ConfigMap("a")},
                        {{"agents", std::vector<json>{Quota("fresh", {{"count/configmaps", "5"}}, json::object())}}});
  // The quota sets a hard limit but its used map is empty. A missing count is not read as zero,
  // even though one object would fit under 5.
  EXPECT_EQ(c.status, CheckStatus::kFail);
  EXPECT_EQ(c.finding, "ConfigMap agents/a: status unknown for quota: fresh, resources: count/configmaps");

  // A quota with scopes limits Pods of its scope only.
  c = CheckQuotas({ConfigMap("a")},
                  {{"agents", std::vector<json>{Quota("pods", {{"count/configmaps", "0"}}, {{"count/configmaps", "0"}},
                                                      {{"scopes", {"BestEffort"}}})}}});
  // A hard limit of 0 would refuse the ConfigMap if this quota were applied, so the pass proves
  // that it was left out.
  EXPECT_EQ(c.status, CheckStatus::kPass);
  EXPECT_EQ(c.finding,
            "no ResourceQuota limits the manifest's objects in namespace agents (left out, with scopes that limit "
            "Pods only: agents/pods)");

  c = CheckQuotas({ConfigMap("a")},
                  {{"agents", base::Error("resourcequotas is forbidden: User \"u\" cannot list resource "
                                          "\"resourcequotas\" in API group \"\" in the namespace \"agents\"")}});
  // A list that cannot be read leaves the outcome unknown, so the check warns and neither passes
  // nor fails.
  EXPECT_EQ(c.status, CheckStatus::kWarn);
  EXPECT_EQ(c.finding,
            "cannot list the ResourceQuotas of namespace agents: resourcequotas is forbidden: User \"u\" cannot list "
            "resource \"resourcequotas\" in API group \"\" in the namespace \"agents\"");
  EXPECT_EQ(c.fix,
            "give the diagnosis the right to list resourcequotas (cluster-wide) with the component reads of "
            "deploy/diagnose/, or grant it in a ClusterRole: - apiGroups: [\"\"] resources: [\"resourcequotas\"] "
            "verbs: [\"list\"]");
}

}  // namespace
}  // namespace zorn::diagnose
