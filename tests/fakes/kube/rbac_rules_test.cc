/*
 * Checks the parsing of RBAC rules, the matching of one rule, the evaluation of a set and the
 * reading of a review's spec, mostly through tables of cases whose name or text is printed on
 * failure. Text goes through RBACRules::Parse, whose result holds a shared pointer, so
 * `(*rules)->` reaches the set itself. Matching is tested on RuleAllows with hand-built rules and
 * requests, apart from parsing; Evaluate is then tested on parsed rules for what it adds, the
 * choice of the reason. The tests share no state, so their order does not matter.
 */
#include "fakes/kube/rbac_rules.h"

#include <gtest/gtest.h>

namespace zorn::testfakes {
namespace {

// Compares only where each rule came from and which namespace it applies to. One object may give
// several rules, such as the ClusterRole with two, and each of them carries the source of its
// object. Bare rules have no name and are numbered from 1 instead.
TEST(RBACRulesParse, Shapes) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> sources;     // of each rule, in order
    std::vector<std::string> namespaces;  // of each rule, in order
  };
  const Case cases[] = {
      {"Role",
       "kind: Role\nmetadata: {name: r, namespace: zorn}\nrules: [{verbs: [get], resources: [pods]}]\n",
       {"Role \"zorn/r\""},
       {"zorn"}},
      {"ClusterRole JSON",
       R"({"kind": "ClusterRole", "metadata": {"name": "c"}, "rules": [{"verbs": ["get"], "nonResourceURLs": ["/version"]},
           {"verbs": ["list"], "apiGroups": [""], "resources": ["nodes"]}]})",
       {"ClusterRole \"c\"", "ClusterRole \"c\""},
       {"", ""}},
      {"List",
       R"({"kind": "List", "items": [{"kind": "ClusterRole", "metadata": {"name": "c"},
           "rules": [{"verbs": ["*"], "apiGroups": ["*"], "resources": ["*"]}]}]})",
       {"ClusterRole \"c\""},
       {""}},
      {"bare rules",
       "- {namespace: zorn, verbs: [get], resources: [secrets]}\n- {verbs: [get], resources: [nodes]}\n",
       {"rule 1", "rule 2"},
       {"zorn", ""}},
      {"rules without kind", "rules:\n- {namespace: a, verbs: [get], resources: [x]}\n", {"rule 1"}, {"a"}},
      {"YAML documents",
       "kind: ClusterRole\nmetadata: {name: c}\nrules: [{verbs: [get], resources: [nodes]}]\n---\n"
       "kind: Role\nmetadata: {name: r, namespace: n}\nrules: [{verbs: [get], resources: [pods]}]\n",
       {"ClusterRole \"c\"", "Role \"n/r\""},
       {"", "n"}},
      {"empty list", "[]", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = RBACRules::Parse(c.text);
    ASSERT_TRUE(rules.ok()) << rules.error().Text();
    // Parsed text must not yield the set that allows everything, not even "[]", which gives a set
    // with no rules.
    EXPECT_FALSE((*rules)->allow_all());
    std::vector<std::string> sources, namespaces;
    for (const PolicyRule& r : (*rules)->rules()) {
      sources.push_back(r.source);
      namespaces.push_back(r.namespace_);
    }
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(namespaces, c.namespaces);
  }
}

// The full error text is compared, so a change of wording breaks these cases. `verbs: get` is a
// scalar where a list is needed and is not taken as a list of one. A Role must name its namespace
// even when its rules are empty.
TEST(RBACRulesParse, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"- {resources: [pods]}", "rbac rules: a rule needs verbs"},
      {"- {verbs: [get]}", "rbac rules: a rule needs resources or nonResourceURLs"},
      {"- {verbs: get, resources: [pods]}", "rbac rules: verbs: want a list of strings"},
      {"kind: Role\nmetadata: {name: r}\nrules: []", "rbac rules: Role \"r\" has no namespace"},
      {"kind: ConfigMap\nrules: []", "rbac rules: kind ConfigMap holds no rules"},
      {"just text", "rbac rules: want an object or a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = RBACRules::Parse(c.text);
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().Text(), c.error);
  }
  // For broken YAML only the failure is checked, not the wording of the error.
  EXPECT_FALSE(RBACRules::Parse("- [unclosed").ok());
  auto missing = RBACRules::ParseFile("/nonexistent/rules.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "rbac rules: cannot read /nonexistent/rules.yaml");
}

// A plain "pods" does not cover pods/log, while "*" covers secrets/status too. A rule with
// resource names refuses a request that has no name, such as a list. A namespaced rule refuses a
// request with an empty namespace, and a URL request too.
TEST(RuleAllows, Matching) {
  struct Case {
    std::string name;
    PolicyRule rule;
    AccessRequest request;
    bool want;
  };
  using Strings = std::vector<std::string>;
  // These helpers fill PolicyRule and AccessRequest by position, so a field added or moved in
  // either struct changes what the values mean. Here the empty braces are the URL list, which
  // keeps this a resource rule.
  auto rule = [](const Strings& verbs, const Strings& groups, const Strings& resources, const Strings& names = {},
                 const std::string& ns = "") { return PolicyRule{verbs, groups, resources, names, {}, ns, "r"}; };
  // Leaves groups, resources and names empty, so that the rule can match only by URL.
  auto url_rule = [](const Strings& verbs, const Strings& urls, const std::string& ns = "") {
    return PolicyRule{verbs, {}, {}, {}, urls, ns, "r"};
  };
  auto req = [](const std::string& verb, const std::string& group, const std::string& resource,
                const std::string& sub = "", const std::string& ns = "", const std::string& name = "") {
    return AccessRequest{verb, group, resource, sub, ns, name, false, ""};
  };
  // With non_resource set the request is decided by its path, and the resource fields stay empty.
  auto url = [](const std::string& verb, const std::string& path) {
    return AccessRequest{verb, "", "", "", "", "", true, path};
  };
  const Case cases[] = {
      {"exact", rule({"get"}, {""}, {"pods"}), req("get", "", "pods"), true},
      {"other verb", rule({"get"}, {""}, {"pods"}), req("list", "", "pods"), false},
      {"verb wildcard", rule({"*"}, {""}, {"pods"}), req("delete", "", "pods"), true},
      {"other group", rule({"get"}, {""}, {"pods"}), req("get", "apps", "pods"), false},
      {"group wildcard", rule({"get"}, {"*"}, {"deployments"}), req("get", "apps", "deployments"), true},
      {"resource wildcard", rule({"get"}, {""}, {"*"}), req("get", "", "secrets", "status"), true},
      {"subresource needs naming", rule({"get"}, {""}, {"pods"}), req("get", "", "pods", "log"), false},
      {"named subresource", rule({"get"}, {""}, {"pods/log"}), req("get", "", "pods", "log"), true},
      {"any resource's subresource", rule({"get"}, {""}, {"*/status"}), req("get", "", "nodes", "status"), true},
      {"resource name listed", rule({"get"}, {""}, {"secrets"}, {"a"}), req("get", "", "secrets", "", "", "a"), true},
      {"resource name not listed", rule({"get"}, {""}, {"secrets"}, {"a"}), req("get", "", "secrets", "", "", "b"),
       false},
      {"names and a collection", rule({"list"}, {""}, {"secrets"}, {"a"}), req("list", "", "secrets"), false},
      {"namespaced rule, its namespace", rule({"get"}, {""}, {"pods"}, {}, "zorn"), req("get", "", "pods", "", "zorn"),
       true},
      {"namespaced rule, another", rule({"get"}, {""}, {"pods"}, {}, "zorn"), req("get", "", "pods", "", "kube"),
       false},
      {"namespaced rule, cluster-wide request", rule({"list"}, {""}, {"pods"}, {}, "zorn"), req("list", "", "pods"),
       false},
      {"cluster rule, any namespace", rule({"get"}, {""}, {"pods"}), req("get", "", "pods", "", "zorn"), true},
      {"url exact", url_rule({"get"}, {"/version"}), url("get", "/version"), true},
      {"url prefix", url_rule({"get"}, {"/apis/*"}), url("get", "/apis/apps"), true},
      {"url other", url_rule({"get"}, {"/version"}), url("get", "/healthz"), false},
      {"url wildcard", url_rule({"get"}, {"*"}), url("get", "/anything"), true},
      {"url from a namespaced rule", url_rule({"get"}, {"/version"}, "zorn"), url("get", "/version"), false},
      {"resource rule for a url", rule({"*"}, {"*"}, {"*"}), url("get", "/version"), false},
      {"url rule for a resource", url_rule({"*"}, {"*"}), req("get", "", "pods"), false},
  };
  // EXPECT rather than ASSERT lets one run report every wrong case by name.
  for (const Case& c : cases) EXPECT_EQ(RuleAllows(c.rule, c.request), c.want) << c.name;
}

// `get secrets` in zorn is allowed by both rules, and the reason must name the Role because it
// comes first. `list nodes` fits only the ClusterRole, and `delete` fits neither.
TEST(RBACRulesEvaluate, FirstAllowingRuleIsTheReason) {
  auto rules = RBACRules::Parse(R"(
- kind: Role
  metadata: {name: r, namespace: zorn}
  rules: [{verbs: [get], apiGroups: [""], resources: [secrets]}]
- kind: ClusterRole
  metadata: {name: c}
  rules: [{verbs: [get, list], apiGroups: [""], resources: [secrets, nodes]}]
)");
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  AccessRequest in_zorn{"get", "", "secrets", "", "zorn", "", false, ""};
  AccessRequest nodes{"list", "", "nodes", "", "", "", false, ""};
  AccessRequest del{"delete", "", "nodes", "", "", "", false, ""};
  EXPECT_EQ((*rules)->Evaluate(in_zorn).reason, "RBAC: allowed by Role \"zorn/r\"");
  EXPECT_EQ((*rules)->Evaluate(nodes).reason, "RBAC: allowed by ClusterRole \"c\"");
  EXPECT_TRUE((*rules)->Evaluate(nodes).allowed);
  EXPECT_FALSE((*rules)->Evaluate(del).allowed);
  // A refusal has an empty reason, and so has AllowAll below, so the two can be told apart only by
  // `allowed`.
  EXPECT_EQ((*rules)->Evaluate(del).reason, "");
  EXPECT_TRUE(RBACRules::AllowAll()->Evaluate(del).allowed);
  EXPECT_EQ(RBACRules::AllowAll()->Evaluate(del).reason, "");
}

// A spec must hold exactly one of the two attribute objects: both together are refused, and so is
// neither.
TEST(RBACRulesRequestOfSpec, OneKindOfAttributes) {
  auto both = RBACRules::RequestOfSpec(nlohmann::json::parse(
      R"({"resourceAttributes": {"verb": "get"}, "nonResourceAttributes": {"path": "/", "verb": "get"}})"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(), "exactly one of nonResourceAttributes or resourceAttributes must be specified");
  EXPECT_FALSE(RBACRules::RequestOfSpec(nlohmann::json::object()).ok());
  // Each field gets a different value, so that a swap of two fields while reading would show.
  auto r = RBACRules::RequestOfSpec(nlohmann::json::parse(
      R"({"resourceAttributes": {"verb": "get", "group": "apps", "resource": "deployments", "subresource": "scale",
          "namespace": "zorn", "name": "d"}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->verb, "get");
  EXPECT_EQ(r->group, "apps");
  EXPECT_EQ(r->resource, "deployments");
  EXPECT_EQ(r->subresource, "scale");
  EXPECT_EQ(r->namespace_, "zorn");
  EXPECT_EQ(r->name, "d");
  EXPECT_FALSE(r->non_resource);
}

}  // namespace
}  // namespace zorn::testfakes
