/*
 * Turns RBAC policy text into a flat, ordered list of rules and decides whether a request is
 * allowed by it. YAML or JSON is first read into a JSON tree, which a recursive walk flattens into
 * rules that each carry a namespace and a label of their origin. Rules can only grant: evaluation
 * stops at the first match, whose label becomes the reason, and no match means denied. The
 * factories return pointers to const, so holders share one rule set without changing it. The
 * default rules for authenticated users form a separate list that evaluation does not add by
 * itself.
 */
#include "fakes/kube/rbac_rules.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zorn::testfakes {
namespace {

using nlohmann::json;

// YAML (a superset of the JSON used here) as a JSON tree; scalars stay strings.
json ToJSON(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& item : node) a.push_back(ToJSON(item));
      return a;
    }
    case YAML::NodeType::Map: {
      json o = json::object();
      // A key that is not a scalar makes as() throw a YAML exception, which Parse turns into an
      // error.
      for (const auto& kv : node) o[kv.first.as<std::string>()] = ToJSON(kv.second);
      return o;
    }
    case YAML::NodeType::Scalar:
      return node.as<std::string>();
    default:
      return nullptr;
  }
}

// A missing or null key gives an empty list, and RuleOf decides whether that is acceptable. A lone
// scalar such as "verbs: get" is an error, not a list of one.
base::Result<std::vector<std::string>> Strings(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.contains(key) || obj[key].is_null()) return out;
  if (!obj[key].is_array()) return base::Errorf("%s: want a list of strings", key);
  for (const json& v : obj[key]) {
    if (!v.is_string()) return base::Errorf("%s: want a list of strings", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// An empty apiGroups list is accepted, but such a rule matches no resource request, since
// RuleAllows needs the group or "*" in it.
base::Result<PolicyRule> RuleOf(const json& obj, std::string namespace_, std::string source) {
  if (!obj.is_object()) return base::Error("a rule must be an object");
  PolicyRule r;
  // Pairs each key with the field it fills, so all five lists get the same checks.
  for (auto [key, field] :
       {std::pair{"verbs", &r.verbs}, std::pair{"apiGroups", &r.api_groups}, std::pair{"resources", &r.resources},
        std::pair{"resourceNames", &r.resource_names}, std::pair{"nonResourceURLs", &r.non_resource_ur_ls}}) {
    auto v = Strings(obj, key);
    if (!v.ok()) return v.error();
    *field = std::move(v.value());
  }
  if (r.verbs.empty()) return base::Error("a rule needs verbs");
  if (r.resources.empty() && r.non_resource_ur_ls.empty())
    return base::Error("a rule needs resources or nonResourceURLs");
  r.namespace_ = std::move(namespace_);
  r.source = std::move(source);
  return r;
}

// Takes a list, an object with "items", an object with "rules" or a single bare rule, tested in
// that order, and appends to `out`. After an error `out` may hold the rules read so far; Parse
// then discards them.
base::Status Collect(const json& doc, std::vector<PolicyRule>& out) {
  if (doc.is_array()) {
    for (const json& item : doc) {
      if (auto st = Collect(item, out); !st.ok()) return st;
    }
    return base::Ok();
  }
  if (!doc.is_object()) return base::Error("want an object or a list");
  if (doc.contains("items")) return Collect(doc["items"], out);
  if (doc.contains("rules")) {
    std::string kind = doc.value("kind", "");
    json meta = doc.value("metadata", json::object());
    std::string name = meta.is_object() ? meta.value("name", "") : "";
    std::string ns;
    std::string source;
    if (kind == "Role") {
      ns = meta.is_object() ? meta.value("namespace", "") : "";
      // RuleAllows treats an empty namespace as every namespace, so a Role without one would
      // silently grant cluster-wide.
      if (ns.empty()) return base::Errorf("Role \"%s\" has no namespace", name.c_str());
      source = "Role \"" + ns + "/" + name + "\"";
    } else if (kind == "ClusterRole") {
      source = "ClusterRole \"" + name + "\"";
    } else if (!kind.empty()) {
      return base::Errorf("kind %s holds no rules", kind.c_str());
    }
    if (!doc["rules"].is_array()) return base::Error("rules: want a list");
    for (const json& rule : doc["rules"]) {
      // Only rules in an object without a kind may name their own namespace; under a Role its
      // metadata decides, and under a ClusterRole it stays empty.
      std::string rule_ns = kind.empty() ? rule.value("namespace", "") : ns;
      // The number counts all rules gathered so far, across documents: the first unnamed rule
      // after a Role with two rules is "rule 3".
      std::string rule_source = source.empty() ? "rule " + std::to_string(out.size() + 1) : source;
      auto r = RuleOf(rule, rule_ns, rule_source);
      if (!r.ok()) return r.error();
      out.push_back(std::move(r.value()));
    }
    return base::Ok();
  }
  auto ns = doc.contains("namespace") && doc["namespace"].is_string() ? doc["namespace"].get<std::string>() : "";
  auto r = RuleOf(doc, ns, "rule " + std::to_string(out.size() + 1));
  if (!r.ok()) return r.error();
  out.push_back(std::move(r.value()));
  return base::Ok();
}

bool Has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool AnyOrHas(const std::vector<std::string>& list, const std::string& value) {
  return Has(list, "*") || Has(list, value);
}

bool ResourceMatches(const PolicyRule& rule, const AccessRequest& req) {
  std::string combined = req.subresource.empty() ? req.resource : req.resource + "/" + req.subresource;
  for (const std::string& r : rule.resources) {
    if (r == "*" || r == combined) return true;
    if (!req.subresource.empty() && r == "*/" + req.subresource) return true;
  }
  return false;
}

bool URLMatches(const PolicyRule& rule, const std::string& path) {
  for (const std::string& u : rule.non_resource_ur_ls) {
    if (u == "*" || u == path) return true;
    if (!u.empty() && u.back() == '*' && path.rfind(u.substr(0, u.size() - 1), 0) == 0) return true;
  }
  return false;
}

std::string StringOf(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
}

}  // namespace

bool RuleAllows(const PolicyRule& rule, const AccessRequest& req) {
  if (!AnyOrHas(rule.verbs, req.verb)) return false;
  // URLs belong to no namespace, so only a rule without one can grant them.
  if (req.non_resource) return rule.namespace_.empty() && URLMatches(rule, req.path);
  if (!rule.namespace_.empty() && rule.namespace_ != req.namespace_) return false;
  if (!AnyOrHas(rule.api_groups, req.group)) return false;
  if (!ResourceMatches(rule, req)) return false;
  // With resourceNames set, a request without a name, such as a plain list, is denied.
  return rule.resource_names.empty() || Has(rule.resource_names, req.name);
}

std::shared_ptr<const RBACRules> RBACRules::AllowAll() {
  auto r = std::make_shared<RBACRules>();
  r->allow_all_ = true;
  return r;
}

std::shared_ptr<const RBACRules> RBACRules::FromRules(std::vector<PolicyRule> rules) {
  auto r = std::make_shared<RBACRules>();
  r->rules_ = std::move(rules);
  return r;
}

base::Result<std::shared_ptr<const RBACRules>> RBACRules::Parse(const std::string& text) {
  json doc;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    // A single document is walked as it is; several become one list for Collect. No documents at
    // all give an empty list, and so a rule set that allows nothing.
    if (docs.size() == 1) {
      doc = ToJSON(docs.front());
    } else {
      doc = json::array();
      for (const YAML::Node& d : docs) doc.push_back(ToJSON(d));
    }
  } catch (const YAML::Exception& e) {
    return base::Error(std::string("rbac rules: ") + e.what());
  }
  std::vector<PolicyRule> rules;
  if (auto st = Collect(doc, rules); !st.ok()) return st.error().Wrapped("rbac rules");
  return FromRules(std::move(rules));
}

base::Result<std::shared_ptr<const RBACRules>> RBACRules::ParseFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("rbac rules: cannot read %s", path.c_str());
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

AccessDecision RBACRules::Evaluate(const AccessRequest& request) const {
  if (allow_all_) return {true, ""};
  for (const PolicyRule& rule : rules_) {
    if (RuleAllows(rule, request)) return {true, "RBAC: allowed by " + rule.source};
  }
  return {false, ""};
}

base::Result<AccessRequest> RBACRules::RequestOfSpec(const json& spec) {
  bool has_resource = spec.is_object() && spec.contains("resourceAttributes") && spec["resourceAttributes"].is_object();
  bool has_url =
      spec.is_object() && spec.contains("nonResourceAttributes") && spec["nonResourceAttributes"].is_object();
  // Equal flags mean that both or neither are present; a spec that is not an object counts as
  // neither.
  if (has_resource == has_url) {
    return base::Error("exactly one of nonResourceAttributes or resourceAttributes must be specified");
  }
  AccessRequest r;
  if (has_url) {
    const json& a = spec["nonResourceAttributes"];
    r.non_resource = true;
    r.verb = StringOf(a, "verb");
    r.path = StringOf(a, "path");
    return r;
  }
  const json& a = spec["resourceAttributes"];
  r.verb = StringOf(a, "verb");
  r.group = StringOf(a, "group");
  r.resource = StringOf(a, "resource");
  r.subresource = StringOf(a, "subresource");
  r.namespace_ = StringOf(a, "namespace");
  r.name = StringOf(a, "name");
  return r;
}

const std::vector<PolicyRule>& DefaultAuthenticatedRules() {
  static const std::vector<PolicyRule> kRules = {
      {{"get"},
       {},
       {},
       {},
       {"/livez", "/readyz", "/healthz", "/version", "/version/", "/openapi", "/openapi/*", "/api", "/api/*", "/apis",
        "/apis/*"},
       "",
       "ClusterRole \"system:discovery\""},
      {{"get"},
       {},
       {},
       {},
       {"/livez", "/readyz", "/healthz", "/version", "/version/"},
       "",
       "ClusterRole \"system:public-info-viewer\""},
      {{"create"},
       {"authorization.k8s.io"},
       {"selfsubjectaccessreviews", "selfsubjectrulesreviews"},
       {},
       {},
       "",
       "ClusterRole \"system:basic-user\""},
      {{"create"}, {"authentication.k8s.io"}, {"selfsubjectreviews"}, {}, {}, "", "ClusterRole \"system:basic-user\""},
  };
  return kRules;
}

}  // namespace zorn::testfakes
