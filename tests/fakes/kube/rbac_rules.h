// A set of RBAC rules and the access decisions they give, as a cluster's RBAC authorizer makes
// them for one user: what the fake API server answers to SelfSubjectAccessReviews.
//
// Rules are read from JSON or YAML, in any of these shapes:
//   - a Role or ClusterRole object: its "rules", in the Role's namespace (metadata.namespace) or
//     cluster-wide for a ClusterRole;
//   - a List ("items") or a plain sequence of such objects or of bare rules;
//   - a bare rule: a PolicyRule ("verbs", "apiGroups", "resources", "resourceNames",
//     "nonResourceURLs") with an optional "namespace" (absent or "": cluster-wide);
//   - an object with "rules" and no kind: bare rules.
// For example:
//   - {namespace: zorn, verbs: [get, list], apiGroups: [""], resources: [secrets, configmaps]}
//   - {verbs: [get], apiGroups: [""], resources: [nodes]}
//   - {verbs: [get], nonResourceURLs: ["/version", "/apis/*"]}
//
// Matching follows RBAC: "*" matches any verb, group, resource or URL; "<resource>/<sub>" names a
// subresource and "*/<sub>" that subresource of any resource; an empty resourceNames list allows
// every name; a URL rule ending in "*" matches by prefix; a namespaced rule applies to requests
// in its namespace only, a cluster-wide one to every namespace and to cluster-scoped requests;
// non-resource URLs are allowed by cluster-wide rules only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorn::testfakes {

struct PolicyRule {
  std::vector<std::string> verbs;
  std::vector<std::string> api_groups;
  std::vector<std::string> resources;
  std::vector<std::string> resource_names;
  std::vector<std::string> non_resource_ur_ls;
  std::string namespace_;  // "": cluster-wide
  // Where the rule came from, for the reason of an allowed review: `Role "zorn/reader"`,
  // `ClusterRole "viewer"`, or `rule 3` for a bare rule (counted from 1).
  std::string source;
};

// The attributes of one review (spec.resourceAttributes or spec.nonResourceAttributes).
struct AccessRequest {
  std::string verb;
  // Resource requests:
  std::string group;
  std::string resource;
  std::string subresource;
  std::string namespace_;  // "": cluster-scoped, or all namespaces
  std::string name;
  // Non-resource requests: a path, and no resource.
  bool non_resource = false;
  std::string path;
};

struct AccessDecision {
  bool allowed = false;
  std::string reason;  // "RBAC: allowed by <source>" when a rule allowed it; "" otherwise
};

class RBACRules {
 public:
  // Everything is allowed (no rule is consulted); the reason is empty.
  static std::shared_ptr<const RBACRules> AllowAll();
  static std::shared_ptr<const RBACRules> FromRules(std::vector<PolicyRule> rules);
  // Parses JSON or YAML text in the shapes above.
  static base::Result<std::shared_ptr<const RBACRules>> Parse(const std::string& text);
  static base::Result<std::shared_ptr<const RBACRules>> ParseFile(const std::string& path);

  AccessDecision Evaluate(const AccessRequest& request) const;
  bool allow_all() const { return allow_all_; }
  const std::vector<PolicyRule>& rules() const { return rules_; }

  // The request of a review's spec; an error names what is missing or doubled.
  static base::Result<AccessRequest> RequestOfSpec(const nlohmann::json& spec);

 private:
  bool allow_all_ = false;
  std::vector<PolicyRule> rules_;
};

// Whether one rule allows a request.
bool RuleAllows(const PolicyRule& rule, const AccessRequest& request);

// What every authenticated user may do on a cluster with the API server's default RBAC policy:
// the rules of the ClusterRoles system:discovery (discovery documents, /version, health),
// system:public-info-viewer and system:basic-user (its own access reviews), which the server
// binds to the group system:authenticated.
const std::vector<PolicyRule>& DefaultAuthenticatedRules();

}  // namespace zorn::testfakes
