// The rights the attach needs from the API server, one entry per request it makes, and the check
// that asks the server, with a SelfSubjectAccessReview each, whether the program's own identity
// has them. The reviews are decided and answered by the server; nothing is stored.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "diagnose/check.h"
#include "kube/access_review.h"
#include "kube/client.h"

namespace zorn::diagnose {

// One request of the attach, as an authorizer sees it.
struct Right {
  // A request on a path that names no resource (discovery, the server version): `path` is set
  // and `resource` is empty.
  kube::ResourceAttributes resource;
  kube::NonResourceAttributes path;
  bool non_resource = false;
  // Granted by a ClusterRole although the request names a namespace (one that may not exist yet).
  bool cluster_role = false;
  // What the attach makes the request for ("the access Secret").
  std::string purpose;
  // What changes when the request is refused and the attach goes on without it; empty when a
  // refusal ends the attach.
  std::string without;
};

// The names the requests depend on: the Pod's namespace and the Secrets the flags name.
struct RightNames {
  std::string pod_namespace;
  std::string access_secret_namespace, access_secret_name;
  std::string proxy_secret_namespace, proxy_secret_name;
  std::string image_pull_secret_namespace, image_pull_secret_name;
};

// Every request the attach makes of the API server, in the order it makes them (the creates of
// the attach manifest's own objects are the operator's grant and are not listed).
std::vector<Right> AttachRights(const RightNames& names);

// The reads only the diagnosis makes (deploy/diagnose/reads/): the ResourceQuotas of any namespace
// the attach manifest writes to (granted cluster-wide) and the NetworkPolicies of the Pod's
// namespace. `quota_namespace` is the namespace of the quota read the right is for ("" for any).
std::vector<Right> DiagnosisReads(const std::string& pod_namespace, const std::string& quota_namespace = "");

// The request in words: `get secrets "zorn-access-secret" in namespace zorn-system`,
// `list nodes (cluster-wide)`, `get /version`.
std::string DescribeRight(const Right& right);

// The RBAC rule that grants the request, as a line of YAML:
// `- apiGroups: [""] resources: ["secrets"] resourceNames: ["zorn-access-secret"] verbs: ["get"]`
// or `- nonResourceURLs: ["/version"] verbs: ["get"]`.
std::string GrantingRule(const Right& right);

// Where that rule goes: `a Role in namespace zorn-system` or `a ClusterRole`.
std::string GrantingRole(const Right& right);

// Asks for every right. Passes when all are allowed; fails naming each refused right with its
// rule when the attach cannot go on without one of them, or when the server answers no review;
// warns, naming each and what changes without it, when the attach goes on without all of them.
Check CheckRights(const base::Context& ctx, kube::Interface& client, const std::vector<Right>& rights);

}  // namespace zorn::diagnose
