/*
 * Builds the list of API requests the attach and the diagnosis make, and asks the API server which
 * of them it would allow. The list is plain data: AttachRights and DiagnosisReads fill Right
 * values, CheckRights sends one access review per entry and gathers the refused ones, and the
 * remaining functions turn a refused entry into the words, the rule and the place of the grant
 * shown in the report. An entry's `without` text decides how much a refusal weighs: when it is
 * empty the check fails, otherwise it only warns. No state is kept between calls.
 */
#include "diagnose/rights.h"

#include <algorithm>

#include "diagnose/text.h"
#include "bootstrapper/cmd/attach_cluster.h"
#include "framework/clustermetadata/metadata.h"
#include "framework/proxy/config.h"

namespace zorn::diagnose {

namespace {

namespace md = framework::clustermetadata;

constexpr const char* kID = "cluster.rights";
constexpr const char* kTitle = "Rights of the ServiceAccount";

// Leaves `cluster_role` false and `without` empty, so a refusal of the right counts as fatal until
// the caller sets `without` on the entry it has just pushed.
Right Resource(std::string verb, std::string group, std::string resource, std::string ns, std::string name,
               std::string purpose) {
  Right r;
  r.resource.verb = std::move(verb);
  r.resource.group = std::move(group);
  r.resource.resource = std::move(resource);
  r.resource.namespace_ = std::move(ns);
  r.resource.name = std::move(name);
  r.purpose = std::move(purpose);
  return r;
}

Right Path(std::string path, std::string purpose) {
  Right r;
  r.non_resource = true;
  r.path.path = std::move(path);
  r.path.verb = "get";
  r.purpose = std::move(purpose);
  return r;
}

// Gives a YAML list of one string; an empty group becomes [""], the way RBAC names the core API
// group.
std::string Quoted(const std::string& s) { return "[\"" + s + "\"]"; }

}  // namespace

std::vector<Right> DiagnosisReads(const std::string& pod_namespace, const std::string& quota_namespace) {
  std::vector<Right> out;
  out.push_back(Resource("list", "", "resourcequotas", quota_namespace, "", "the quotas of the manifest's namespaces"));
  // Matters when a quota namespace is given: GrantingRole would otherwise name a Role there, while
  // an empty namespace leads to a ClusterRole anyway.
  out.back().cluster_role = true;
  out.push_back(
      Resource("list", "networking.k8s.io", "networkpolicies", pod_namespace, "", "the egress policies of the Pod"));
  return out;
}

// Gives 24 entries: 4 paths, 9 reads of cluster objects, 1 create of Events, and a get and an
// update for each of 5 Event names. A new request of the attach needs an entry here, or
// CheckRights will pass without having asked for it.
std::vector<Right> AttachRights(const RightNames& n) {
  std::vector<Right> out;
  // Discovery and the server version, read when the client is made and by the classification.
  for (const char* path : {"/version", "/api", "/apis", "/api/v1"}) out.push_back(Path(path, "discovery"));
  // The proxy settings: the point-of-presence ConfigMap, else the proxy Secret.
  out.push_back(Resource("get", "", "configmaps", n.pod_namespace, framework::proxy::kPoPConfigMapName,
                         "the point-of-presence ConfigMap"));
  out.push_back(Resource("get", "", "secrets", n.proxy_secret_namespace, n.proxy_secret_name, "the proxy Secret"));
  // The classification of the cluster.
  out.push_back(Resource("get", "", "configmaps", n.pod_namespace, md::kStackConfigName, "the stack-config"));
  out.push_back(Resource("get", "", "configmaps", md::kKeshMetadataNamespace, md::kKeshMetadataName,
                         "the cluster classification"));
  out.back().cluster_role = true;
  // The two probes count a refusal as absence: the attach goes on, classifying by what it saw.
  out.push_back(Resource("get", "", "namespaces", "", md::kGuestAuthNamespace, "the cluster classification"));
  out.back().without = "the Namespace counts as absent: a guest cluster is classified \"other\"";
  out.push_back(Resource("get", "apiextensions.k8s.io", "customresourcedefinitions", "", md::MarkerCRDName(),
                         "the cluster classification"));
  out.back().without = "the marker definition counts as absent: a supervisor cluster is not recognised";
  // The access token, the cluster's size and the image-pull Secret of the registry check.
  out.push_back(Resource("get", "", "secrets", n.access_secret_namespace, n.access_secret_name, "the access Secret"));
  out.push_back(Resource("list", "", "nodes", "", "", "the cluster's size"));
  out.push_back(
      Resource("get", "", "secrets", n.image_pull_secret_namespace, n.image_pull_secret_name, "the image-pull Secret"));
  // One Event per stage: created, or read and updated when an earlier attempt left it.
  // Events are reports: the attach goes on without them.
  constexpr const char* kNoEvents = "the attach reports no Events";
  // No name is given, because the name of a new object is not known when a create is authorized,
  // so RBAC cannot limit a create by resourceNames.
  out.push_back(Resource("create", "", "events", n.pod_namespace, "", "the Events of the attach"));
  out.back().without = kNoEvents;
  namespace cmd = bootstrapper::cmd;
  for (const char* action :
       {cmd::kActionPreFlightRun, cmd::kActionListAgentArtifacts, cmd::kActionCheckAgentImagesOnRegistry,
        cmd::kActionReadyToAttach, cmd::kActionAttachCluster}) {
    for (const char* verb : {"get", "update"}) {
      out.push_back(Resource(verb, "", "events", n.pod_namespace, action, "the Events of the attach"));
      out.back().without = "the attach does not update the Events an earlier attempt left";
    }
  }
  return out;
}

// The API group is joined to the resource with a dot and left out for the core group: a list in
// networking.k8s.io reads `list networkpolicies.networking.k8s.io in namespace team-a`.
std::string DescribeRight(const Right& right) {
  if (right.non_resource) return right.path.verb + " " + right.path.path;
  const kube::ResourceAttributes& a = right.resource;
  std::string text = a.verb + " " + a.resource + (a.group.empty() ? "" : "." + a.group);
  if (!a.name.empty()) text += " \"" + a.name + "\"";
  text += a.namespace_.empty() ? " (cluster-wide)" : " in namespace " + a.namespace_;
  return text;
}

std::string GrantingRule(const Right& right) {
  if (right.non_resource) {
    return "- nonResourceURLs: " + Quoted(right.path.path) + " verbs: " + Quoted(right.path.verb);
  }
  const kube::ResourceAttributes& a = right.resource;
  std::string rule = "- apiGroups: " + Quoted(a.group) + " resources: " + Quoted(a.resource);
  // Without a name the rule has no resourceNames and covers every object of the resource, as a
  // list or a create needs.
  if (!a.name.empty()) rule += " resourceNames: " + Quoted(a.name);
  return rule + " verbs: " + Quoted(a.verb);
}

std::string GrantingRole(const Right& right) {
  if (right.non_resource || right.cluster_role || right.resource.namespace_.empty()) return "a ClusterRole";
  return "a Role in namespace " + right.resource.namespace_;
}

Check CheckRights(const base::Context& ctx, kube::Interface& client, const std::vector<Right>& rights) {
  // Points into `rights`, in its order, so the entries are not copied and the vector must not
  // change during the call.
  std::vector<const Right*> refused;
  for (const Right& right : rights) {
    auto review = right.non_resource ? kube::ReviewAccess(ctx, client, right.path)
                                     : kube::ReviewAccess(ctx, client, right.resource);
    // One unanswered review ends the check and drops the refusals found so far, since an error
    // tells nothing about whether the right is granted.
    if (!review.ok()) {
      return Check::Fail(
          kID, kTitle,
          "the API server answered no access review (" + DescribeRight(right) + "): " + review.error().Text(),
          "allow the ServiceAccount to create selfsubjectaccessreviews.authorization.k8s.io "
          "(every authenticated user may by default)");
    }
    if (!review->allowed) refused.push_back(&right);
  }
  if (refused.empty()) {
    return Check::Pass(kID, kTitle, base::Sprintf("all %zu requests of the attach are allowed", rights.size()));
  }
  std::vector<std::string> missing, fixes;
  bool fatal = false;
  for (size_t i = 0; i < refused.size(); ++i) {
    missing.push_back(DescribeRight(*refused[i]));
    fixes.push_back("in " + GrantingRole(*refused[i]) + ": " + GrantingRule(*refused[i]));
    // A single refused entry with an empty `without` is enough to fail: refused Events alone give
    // a warning, refused Events plus a refused access Secret a failure.
    fatal = fatal || refused[i]->without.empty();
  }
  const std::string fix =
      "grant " + JoinText(fixes, "; ") + " (deploy/common/role.yaml, deploy/common/clusterrole.yaml)";
  Check check;
  if (fatal) {
    check =
        Check::Fail(kID, kTitle,
                    base::Sprintf("%zu of %zu requests of the attach are refused: ", refused.size(), rights.size()) +
                        JoinText(missing, "; "),
                    fix);
  } else {
    // The attach goes on without every refused request: say what changes, once per consequence.
    std::vector<std::string> consequences;
    for (const Right* r : refused) {
      // Several entries can share one text: if all ten Event gets and updates are refused, their
      // consequence is said once, in the place of the first.
      if (std::find(consequences.begin(), consequences.end(), r->without) == consequences.end()) {
        consequences.push_back(r->without);
      }
    }
    check =
        Check::Warn(kID, kTitle,
                    base::Sprintf("%zu of %zu requests of the attach are refused: ", refused.size(), rights.size()) +
                        JoinText(missing, "; ") + "; the attach goes on, but " + JoinText(consequences, "; "),
                    fix);
  }
  // `missing` and `refused` run in parallel, so missing.1 and rule.1 describe the same right;
  // numbering starts at 1.
  for (size_t i = 0; i < refused.size(); ++i) {
    check.With(base::Sprintf("missing.%zu", i + 1), missing[i]);
    check.With(base::Sprintf("rule.%zu", i + 1), GrantingRole(*refused[i]) + ": " + GrantingRule(*refused[i]));
  }
  return check;
}

}  // namespace zorn::diagnose
