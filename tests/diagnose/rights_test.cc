// The rights the diagnosis asks about: the list against the rules deploy/ grants (both ways), the
// words and the RBAC rule of each, and the check over an API server that refuses some.
#include "diagnose/rights.h"

#include <gtest/gtest.h>

#include "deploy/rendered.h"
#include "fakes/kube/fake_client.h"
#include "fakes/kube/rbac_rules.h"

namespace zorn::diagnose {
namespace {

using nlohmann::json;

// Several tests build their rights from these names, and the expected totals of 24 requests and
// the namespace in the expected texts depend on them. All four namespaces are the same, so each
// namespaced grant made for them can sit in one namespace.
RightNames DeployNames() {
  RightNames n;
  n.pod_namespace = n.access_secret_namespace = n.proxy_secret_namespace = n.image_pull_secret_namespace =
      "zorn-system";
  n.access_secret_name = "zorn-access-secret";
  n.proxy_secret_name = "zorn-proxy-secret";
  n.image_pull_secret_name = "zorn-imagepull-secret";
  return n;
}

// Converts a right into the form the rule evaluator takes. non_resource decides which half of the
// right is filled: a path right returns early, and its resource fields are not read.
testfakes::AccessRequest RequestOf(const Right& r) {
  testfakes::AccessRequest q;
  if (r.non_resource) {
    q.non_resource = true;
    q.verb = r.path.verb;
    q.path = r.path.path;
    return q;
  }
  q.verb = r.resource.verb;
  q.group = r.resource.group;
  q.resource = r.resource.resource;
  q.namespace_ = r.resource.namespace_;
  q.name = r.resource.name;
  return q;
}

// Every right is granted by deploy/ or, for discovery and the server version, by the default
// policy's grants to every authenticated user; every rule of deploy/ grants some right.
TEST(AttachRightsTest, DeployGrantsEveryRightAndNoRuleIsUnused) {
  if (testfakes::FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; deploy/ is not rendered";
  auto objects = testfakes::RenderDeploy();
  ASSERT_TRUE(objects.ok()) << objects.error().Text();
  // The rule parser takes one document, so the rendered Roles and ClusterRoles are gathered in a
  // List and the other objects are dropped.
  json roles = {{"kind", "List"}, {"items", json::array()}};
  for (const json& o : *objects) {
    if (o.value("kind", "") == "Role" || o.value("kind", "") == "ClusterRole") roles["items"].push_back(o);
  }
  // Stops the test if rendering gives another number of roles. With none, the check for unused
  // rules below would pass without comparing anything.
  ASSERT_EQ(roles["items"].size(), 2u);
  auto rules = testfakes::RBACRules::Parse(roles.dump());
  ASSERT_TRUE(rules.ok()) << rules.error().Text();

  // The default grants go into this copy and not into the parsed rules. The first loop needs them
  // for requests such as discovery, while the second must look only at what deploy/ itself grants.
  std::vector<testfakes::PolicyRule> with_defaults = (*rules)->rules();
  for (const auto& rule : testfakes::DefaultAuthenticatedRules()) with_defaults.push_back(rule);
  const auto granted = testfakes::RBACRules::FromRules(with_defaults);

  const std::vector<Right> rights = AttachRights(DeployNames());
  for (const Right& right : rights) {
    EXPECT_TRUE(granted->Evaluate(RequestOf(right)).allowed) << DescribeRight(right) << " is not granted by deploy/";
  }
  // The opposite direction: a rule must allow at least one listed request. A rule left behind
  // after its request is removed from the list fails here, with its source in the message.
  for (const testfakes::PolicyRule& rule : (*rules)->rules()) {
    bool used = false;
    for (const Right& right : rights) used = used || testfakes::RuleAllows(rule, RequestOf(right));
    EXPECT_TRUE(used) << rule.source << " grants no request of the list";
  }
}

// The role follows from where the right applies. A namespace gives a Role in it, and no namespace
// or a URL path gives a ClusterRole. A named object adds resourceNames to the rule, while a right
// without a name, such as creating events in ns-1, has none.
TEST(AttachRightsTest, WordsAndRules) {
  struct Case {
    Right right;
    std::string words, rule, role;
  };
  Right secret;
  // The values go by position: verb, group, resource, one left empty here, namespace, name. The
  // empty group is the core API group and is printed as [""] in the rule.
  secret.resource = {"get", "", "secrets", "", "zorn-system", "zorn-access-secret"};
  Right nodes;
  nodes.resource = {"list", "", "nodes", "", "", ""};
  Right crd;
  crd.resource = {"get", "apiextensions.k8s.io", "customresourcedefinitions", "", "", "k.licensing.zorn.io"};
  Right events;
  events.resource = {"create", "", "events", "", "ns-1", ""};
  Right kesh;
  kesh.resource = {"get", "", "configmaps", "", "kesh-system-public", "kesh-metadata"};
  // Overrides the choice by namespace. The right is for one ConfigMap in kesh-system-public, yet
  // the role named is a ClusterRole and not a Role there. The words still name the namespace.
  kesh.cluster_role = true;
  Right version;
  version.non_resource = true;
  // In a path right the path comes first and the verb second, the reverse of a resource right,
  // which starts with its verb.
  version.path = {"/version", "get"};
  const std::vector<Case> cases = {
      {secret, "get secrets \"zorn-access-secret\" in namespace zorn-system",
       "- apiGroups: [\"\"] resources: [\"secrets\"] resourceNames: [\"zorn-access-secret\"] verbs: [\"get\"]",
       "a Role in namespace zorn-system"},
      {nodes, "list nodes (cluster-wide)", "- apiGroups: [\"\"] resources: [\"nodes\"] verbs: [\"list\"]",
       "a ClusterRole"},
      {crd, "get customresourcedefinitions.apiextensions.k8s.io \"k.licensing.zorn.io\" (cluster-wide)",
       "- apiGroups: [\"apiextensions.k8s.io\"] resources: [\"customresourcedefinitions\"] resourceNames: "
       "[\"k.licensing.zorn.io\"] verbs: [\"get\"]",
       "a ClusterRole"},
      {events, "create events in namespace ns-1", "- apiGroups: [\"\"] resources: [\"events\"] verbs: [\"create\"]",
       "a Role in namespace ns-1"},
      {kesh, "get configmaps \"kesh-metadata\" in namespace kesh-system-public",
       "- apiGroups: [\"\"] resources: [\"configmaps\"] resourceNames: [\"kesh-metadata\"] verbs: [\"get\"]",
       "a ClusterRole"},
      {version, "get /version", "- nonResourceURLs: [\"/version\"] verbs: [\"get\"]", "a ClusterRole"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeRight(c.right), c.words);
    EXPECT_EQ(GrantingRule(c.right), c.rule) << c.words;
    EXPECT_EQ(GrantingRole(c.right), c.role) << c.words;
  }
}

// A client whose only call is Create of an access review, answered by a rule set.
class ReviewingClient : public testfakes::UnexpectedKubeClient {
 public:
  explicit ReviewingClient(std::shared_ptr<const testfakes::RBACRules> rules) : rules_(std::move(rules)) {}
  // Plays the server's part in an access review: the object's spec is turned into a request,
  // evaluated, and the object returned with status.allowed set. The object must hold a spec, since
  // indexing a const json by a missing key is undefined.
  base::Result<json> Create(const base::Context&, const json& object) override {
    auto request = testfakes::RBACRules::RequestOfSpec(object["spec"]);
    if (!request.ok()) return request.error();
    json answer = object;
    answer["status"] = {{"allowed", rules_->Evaluate(*request).allowed}};
    // Counts answered reviews only; a spec that cannot be read returns its error before this
    // point.
    ++reviews;
    return answer;
  }
  int reviews = 0;

 private:
  std::shared_ptr<const testfakes::RBACRules> rules_;
};

// The rules leave out nodes, and they grant events only in namespace other while the attach needs
// them in zorn-system. That refuses 1 + 11 = 12 of the 24 requests. The status is a failure
// because the nodes list is among them.
TEST(CheckRightsTest, EachRefusedRightIsNamedWithItsRule) {
  auto rules = testfakes::RBACRules::Parse(R"(
- {verbs: ["*"], apiGroups: ["*"], resources: [configmaps, namespaces, customresourcedefinitions, secrets]}
- {verbs: [get], nonResourceURLs: ["*"]}
- {namespace: other, verbs: ["*"], apiGroups: [""], resources: [events]}
)");
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  ReviewingClient client(*rules);
  const auto rights = AttachRights(DeployNames());
  Check c = CheckRights(base::Context::Background(), client, rights);
  // One review for each right: a refusal does not stop the check early, so the finding can name
  // them all.
  EXPECT_EQ(client.reviews, static_cast<int>(rights.size()));
  EXPECT_EQ(c.status, CheckStatus::kFail);
  EXPECT_EQ(c.id, "cluster.rights");
  // The nodes list and the eleven Event rights are refused.
  EXPECT_EQ(c.finding.rfind("12 of 24 requests of the attach are refused: list nodes (cluster-wide); create events in "
                            "namespace zorn-system; get events \"PreFlightRun\" in namespace zorn-system; ",
                            0),
            0u)
      << c.finding;
  // The details are numbered from 1 in the order of the refusals, and missing.N and rule.N
  // describe the same right. With 12 refusals, rule.12 is the last one.
  EXPECT_EQ(c.details.at("missing.1"), "list nodes (cluster-wide)");
  EXPECT_EQ(c.details.at("rule.1"), "a ClusterRole: - apiGroups: [\"\"] resources: [\"nodes\"] verbs: [\"list\"]");
  EXPECT_EQ(c.details.at("rule.12"),
            "a Role in namespace zorn-system: - apiGroups: [\"\"] resources: [\"events\"] resourceNames: "
            "[\"AttachCluster\"] verbs: [\"update\"]");
  EXPECT_EQ(c.fix.rfind("grant in a ClusterRole: - apiGroups: [\"\"] resources: [\"nodes\"] verbs: [\"list\"]; ", 0),
            0u)
      << c.fix;

  ReviewingClient all(testfakes::RBACRules::AllowAll());
  Check ok = CheckRights(base::Context::Background(), all, rights);
  EXPECT_EQ(ok.status, CheckStatus::kPass);
  EXPECT_EQ(ok.finding, "all 24 requests of the attach are allowed");
}

// Rights the attach can do without (its Events, the classification's two probes) warn, saying
// what changes; the check fails only when one it cannot do without is refused as well.
TEST(CheckRightsTest, RightsTheAttachDoesWithoutOnlyWarn) {
  // Nodes are granted here, while namespaces and events are not. The refusals are again 12, one
  // namespace probe and eleven Event rights, but none of them stops the attach.
  auto rules = testfakes::RBACRules::Parse(R"(
- {verbs: ["*"], apiGroups: ["*"], resources: [configmaps, secrets, nodes]}
- {verbs: [get], nonResourceURLs: ["*"]}
- {verbs: [get], apiGroups: [apiextensions.k8s.io], resources: [customresourcedefinitions]}
)");
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  ReviewingClient client(*rules);
  Check c = CheckRights(base::Context::Background(), client, AttachRights(DeployNames()));
  EXPECT_EQ(c.status, CheckStatus::kWarn);
  // The consequences follow the list of refusals, one for each effect and not one for each right:
  // the eleven Event refusals share two sentences.
  const std::string tail =
      "; the attach goes on, but the Namespace counts as absent: a guest cluster is classified \"other\"; the attach "
      "reports no Events; the attach does not update the Events an earlier attempt left";
  EXPECT_EQ(c.finding.rfind("12 of 24 requests of the attach are refused: get namespaces \"corvid-system-auth\" "
                            "(cluster-wide); create events in namespace zorn-system; ",
                            0),
            0u)
      << c.finding;
  // Guards the subtraction below. On a shorter finding the unsigned difference would wrap round
  // and substr would throw.
  ASSERT_GE(c.finding.size(), tail.size());
  EXPECT_EQ(c.finding.substr(c.finding.size() - tail.size()), tail) << c.finding;
  EXPECT_EQ(c.details.at("rule.1"),
            "a ClusterRole: - apiGroups: [\"\"] resources: [\"namespaces\"] resourceNames: [\"corvid-system-auth\"] "
            "verbs: [\"get\"]");

  // The same with the nodes list refused too: the attach cannot go on.
  auto fewer = testfakes::RBACRules::Parse(R"(
- {verbs: ["*"], apiGroups: ["*"], resources: [configmaps, secrets]}
- {verbs: [get], nonResourceURLs: ["*"]}
- {verbs: [get], apiGroups: [apiextensions.k8s.io], resources: [customresourcedefinitions]}
)");
  ASSERT_TRUE(fewer.ok());
  ReviewingClient without_nodes(*fewer);
  // One refused right that the attach needs outweighs the optional ones, so the same refusals plus
  // the nodes list turn the warning into a failure.
  EXPECT_EQ(CheckRights(base::Context::Background(), without_nodes, AttachRights(DeployNames())).status,
            CheckStatus::kFail);
}

// An error from the review itself is not counted as a refused right. The check fails and names the
// request it was asking about, followed by the client's error.
TEST(CheckRightsTest, ReviewRefusedByTheServerFailsTheCheck) {
  testfakes::UnexpectedKubeClient client;  // every call fails with "unexpected call: Create"
  Check c = CheckRights(base::Context::Background(), client, AttachRights(DeployNames()));
  EXPECT_EQ(c.status, CheckStatus::kFail);
  EXPECT_EQ(c.finding.rfind("the API server answered no access review (get /version): ", 0), 0u) << c.finding;
}

}  // namespace
}  // namespace zorn::diagnose
