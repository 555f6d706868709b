/*
 * Holds the table of resource types and renders the discovery and OpenAPI documents from it.
 * Built-in rows and CustomResourceDefinitions both enter through Add, which updates types_ and
 * groups_ together; RemoveDefinition prunes both again. The documents are built anew on each call,
 * so a change to the table shows in the next one. The core group exists only in types_, which is
 * why the methods that walk groups_ leave it out or handle it apart. Lookups return pointers into
 * types_, which must not be kept across a later add or removal.
 */
#include "fakes/kube/resource_types.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace zorn::testfakes {
namespace {

using nlohmann::json;

struct BuiltinRow {
  const char* group;
  const char* version;
  const char* resource;
  const char* singular;
  const char* kind;
  bool namespaced;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
};

// Built once, on the first call, and shared from then on. Row order is visible outside: groups are
// listed in the order in which their first row appears, and resources in the order of their rows.
const std::vector<BuiltinRow>& BuiltinRows() {
  static const std::vector<BuiltinRow> kRows = {
      {"", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}, {}},
      {"", "v1", "endpoints", "endpoints", "Endpoints", true, {"ep"}, {}},
      {"", "v1", "events", "event", "Event", true, {"ev"}, {}},
      {"", "v1", "limitranges", "limitrange", "LimitRange", true, {"limits"}, {}},
      {"", "v1", "namespaces", "namespace", "Namespace", false, {"ns"}, {}},
      {"", "v1", "nodes", "node", "Node", false, {"no"}, {}},
      {"", "v1", "persistentvolumeclaims", "persistentvolumeclaim", "PersistentVolumeClaim", true, {"pvc"}, {}},
      {"", "v1", "persistentvolumes", "persistentvolume", "PersistentVolume", false, {"pv"}, {}},
      {"", "v1", "pods", "pod", "Pod", true, {"po"}, {"all"}},
      {"", "v1", "podtemplates", "podtemplate", "PodTemplate", true, {}, {}},
      {"", "v1", "replicationcontrollers", "replicationcontroller", "ReplicationController", true, {"rc"}, {"all"}},
      {"", "v1", "resourcequotas", "resourcequota", "ResourceQuota", true, {"quota"}, {}},
      {"", "v1", "secrets", "secret", "Secret", true, {}, {}},
      {"", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"}, {}},
      {"", "v1", "services", "service", "Service", true, {"svc"}, {"all"}},
      {"apps", "v1", "controllerrevisions", "controllerrevision", "ControllerRevision", true, {}, {}},
      {"apps", "v1", "daemonsets", "daemonset", "DaemonSet", true, {"ds"}, {"all"}},
      {"apps", "v1", "deployments", "deployment", "Deployment", true, {"deploy"}, {"all"}},
      {"apps", "v1", "replicasets", "replicaset", "ReplicaSet", true, {"rs"}, {"all"}},
      {"apps", "v1", "statefulsets", "statefulset", "StatefulSet", true, {"sts"}, {"all"}},
      {"batch", "v1", "cronjobs", "cronjob", "CronJob", true, {"cj"}, {"all"}},
      {"batch", "v1", "jobs", "job", "Job", true, {}, {"all"}},
      {"networking.k8s.io", "v1", "ingressclasses", "ingressclass", "IngressClass", false, {}, {}},
      {"networking.k8s.io", "v1", "ingresses", "ingress", "Ingress", true, {"ing"}, {}},
      {"networking.k8s.io", "v1", "networkpolicies", "networkpolicy", "NetworkPolicy", true, {"netpol"}, {}},
      {"policy", "v1", "poddisruptionbudgets", "poddisruptionbudget", "PodDisruptionBudget", true, {"pdb"}, {}},
      {"rbac.authorization.k8s.io",
       "v1",
       "clusterrolebindings",
       "clusterrolebinding",
       "ClusterRoleBinding",
       false,
       {},
       {}},
      {"rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true, {}, {}},
      {"storage.k8s.io", "v1", "csidrivers", "csidriver", "CSIDriver", false, {}, {}},
      {"storage.k8s.io", "v1", "storageclasses", "storageclass", "StorageClass", false, {"sc"}, {}},
      {"admissionregistration.k8s.io",
       "v1",
       "mutatingwebhookconfigurations",
       "mutatingwebhookconfiguration",
       "MutatingWebhookConfiguration",
       false,
       {},
       {"api-extensions"}},
      {"admissionregistration.k8s.io",
       "v1",
       "validatingwebhookconfigurations",
       "validatingwebhookconfiguration",
       "ValidatingWebhookConfiguration",
       false,
       {},
       {"api-extensions"}},
      {"apiextensions.k8s.io",
       "v1",
       "customresourcedefinitions",
       "customresourcedefinition",
       "CustomResourceDefinition",
       false,
       {"crd", "crds"},
       {"api-extensions"}},
      {"scheduling.k8s.io", "v1", "priorityclasses", "priorityclass", "PriorityClass", false, {"pc"}, {}},
      {"coordination.k8s.io", "v1", "leases", "lease", "Lease", true, {}, {}},
      {"node.k8s.io", "v1", "runtimeclasses", "runtimeclass", "RuntimeClass", false, {}, {}},
      {"authorization.k8s.io", "v1", "selfsubjectaccessreviews", "", "SelfSubjectAccessReview", false, {}, {}},
  };
  return kRows;
}

std::vector<std::string> Verbs(const ResourceType& t) {
  // Reviews are only ever created (and not stored).
  if (t.group == "authorization.k8s.io") return {"create"};
  // The group is tested too, so that a custom resource that happens to be called namespaces still
  // offers deletecollection, which the core one lacks.
  if (t.group.empty() && t.resource == "namespaces") {
    return {"create", "delete", "get", "list", "patch", "update", "watch"};
  }
  return {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};
}

// The group must not be empty, or the result would begin with a slash. APIGroup, the one caller,
// takes names from groups_, where the core group is never entered.
json GroupVersionForDiscovery(const std::string& group, const std::string& version) {
  return {{"groupVersion", group + "/" + version}, {"version", version}};
}

// Equal documents give equal hashes, because json keeps object keys sorted and dump is therefore
// repeatable. The value is padded to 16 hex digits, so 0xABC becomes 0000000000000ABC. std::hash
// promises the same result only within one run of the program, so the value must not be stored or
// written into an expected result.
std::string Hash(const json& doc) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016zX", std::hash<std::string>{}(doc.dump()));
  return buf;
}

}  // namespace

ResourceRegistry ResourceRegistry::Builtin() {
  ResourceRegistry r;
  for (const BuiltinRow& row : BuiltinRows()) {
    ResourceType t;
    t.group = row.group;
    t.version = row.version;
    t.resource = row.resource;
    t.singular = row.singular;
    t.kind = row.kind;
    t.namespaced = row.namespaced;
    t.short_names = row.short_names;
    t.categories = row.categories;
    t.builtin = true;
    r.Add(std::move(t));
  }
  return r;
}

// Registers a type, or replaces one with the same group, version and resource in its old position.
// A new version goes to the end of its group's list, and the front one is the preferred version,
// so the order of calls counts: adding v2 and then v1 to a new group leaves v2 preferred.
void ResourceRegistry::Add(ResourceType type) {
  if (!type.group.empty()) {
    auto g = std::find_if(groups_.begin(), groups_.end(), [&](const Group& x) { return x.name == type.group; });
    if (g == groups_.end()) {
      groups_.push_back(Group{type.group, {type.version}});
    } else if (std::find(g->versions.begin(), g->versions.end(), type.version) == g->versions.end()) {
      g->versions.push_back(type.version);
    }
  }
  auto same = [&](const ResourceType& x) {
    return x.group == type.group && x.version == type.version && x.resource == type.resource;
  };
  auto it = std::find_if(types_.begin(), types_.end(), same);
  if (it != types_.end()) {
    *it = std::move(type);
  } else {
    types_.push_back(std::move(type));
  }
}

// Each served version becomes a type of its own, with the names and scope of the definition shared
// among them. Absent keys fall back to defaults, but a key that holds the wrong type of value
// makes json throw, as does a crd that isn't an object.
void ResourceRegistry::AddDefinition(const json& crd) {
  const json spec = crd.value("spec", json::object());
  const json names = spec.value("names", json::object());
  std::string group = spec.value("group", "");
  std::string plural = names.value("plural", "");
  if (group.empty() || plural.empty()) return;
  // Removing first lets a changed definition drop versions it no longer serves. As this comes
  // before the check for served versions, a definition that serves none ends up unregistered,
  // while one without a group or plural has returned above and changed nothing.
  RemoveDefinition(plural + "." + group);

  std::vector<std::string> served;
  std::string storage;
  for (const json& v : spec.value("versions", json::array())) {
    if (!v.value("served", false)) continue;
    std::string name = v.value("name", "");
    if (name.empty()) continue;
    served.push_back(name);
    // Only a served version gets here, so if the storage version isn't served, storage stays empty
    // and the order of the definition is kept.
    if (v.value("storage", false)) storage = name;
  }
  if (served.empty()) return;
  // The storage version is offered first (the preferred version).
  if (!storage.empty()) {
    // Stable, so the other versions keep their order: v1alpha1, v1beta1, v1 with v1 as storage
    // become v1, v1alpha1, v1beta1. Add appends to a group that already has versions, so the
    // storage version becomes the preferred one only if no other type has kept the group alive.
    std::stable_partition(served.begin(), served.end(), [&](const std::string& v) { return v == storage; });
  }
  for (const std::string& version : served) {
    ResourceType t;
    t.group = group;
    t.version = version;
    t.resource = plural;
    t.singular = names.value("singular", "");
    t.kind = names.value("kind", "");
    // A missing scope counts as Namespaced; a value other than that word makes the type
    // cluster-scoped.
    t.namespaced = spec.value("scope", "Namespaced") == "Namespaced";
    t.short_names = names.value("shortNames", std::vector<std::string>{});
    t.categories = names.value("categories", std::vector<std::string>{});
    t.builtin = false;
    Add(std::move(t));
  }
}

void ResourceRegistry::RemoveDefinition(const std::string& crd_name) {
  // Splits at the first dot, since a group may contain dots and a plural doesn't:
  // backups.demo.test gives backups and demo.test. A name without a dot is ignored.
  auto dot = crd_name.find('.');
  if (dot == std::string::npos) return;
  std::string plural = crd_name.substr(0, dot);
  std::string group = crd_name.substr(dot + 1);
  std::erase_if(types_, [&](const ResourceType& t) { return !t.builtin && t.group == group && t.resource == plural; });
  // Drop versions (and groups) no longer served by any type.
  for (Group& g : groups_) {
    // This scans types_, so it must run after the erase above. A version stays as long as a
    // built-in type or another definition still uses it.
    std::erase_if(g.versions, [&](const std::string& v) {
      return std::none_of(types_.begin(), types_.end(),
                          [&](const ResourceType& t) { return t.group == g.name && t.version == v; });
    });
  }
  // A group left without versions has to go, since APIGroup takes the first version as the
  // preferred one.
  std::erase_if(groups_, [](const Group& g) { return g.versions.empty(); });
}

const ResourceType* ResourceRegistry::ByResource(const std::string& group, const std::string& version,
                                                 const std::string& resource) const {
  for (const ResourceType& t : types_) {
    if (t.group == group && t.version == version && t.resource == resource) return &t;
  }
  return nullptr;
}

const ResourceType* ResourceRegistry::ByKind(const std::string& api_version, const std::string& kind) const {
  std::string group, version = api_version;
  // Without a slash the whole string is the version and the group stays empty, as for the core
  // group: v1 gives "" and v1, apps/v1 gives apps and v1.
  if (auto slash = api_version.find('/'); slash != std::string::npos) {
    group = api_version.substr(0, slash);
    version = api_version.substr(slash + 1);
  }
  for (const ResourceType& t : types_) {
    if (t.group == group && t.version == version && t.kind == kind) return &t;
  }
  return nullptr;
}

json ResourceRegistry::APIVersions(const std::string& server_address) const {
  return {{"kind", "APIVersions"},
          {"versions", {"v1"}},
          {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}};
}

// Gives nullopt for an unknown group and also for the core group, which isn't in groups_.
std::optional<json> ResourceRegistry::APIGroup(const std::string& group) const {
  for (const Group& g : groups_) {
    if (g.name != group) continue;
    json versions = json::array();
    for (const std::string& v : g.versions) versions.push_back(GroupVersionForDiscovery(g.name, v));
    return json{{"kind", "APIGroup"},
                {"apiVersion", "v1"},
                {"name", g.name},
                {"versions", versions},
                {"preferredVersion", GroupVersionForDiscovery(g.name, g.versions.front())}};
  }
  return std::nullopt;
}

json ResourceRegistry::APIGroupList() const {
  json groups = json::array();
  for (const Group& g : groups_) {
    json one = *APIGroup(g.name);
    one.erase("kind");
    one.erase("apiVersion");
    groups.push_back(std::move(one));
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<json> ResourceRegistry::APIResourceList(const std::string& group, const std::string& version) const {
  json resources = json::array();
  for (const ResourceType& t : types_) {
    if (t.group != group || t.version != version) continue;
    json r = {{"name", t.resource},
              {"singularName", t.singular},
              {"namespaced", t.namespaced},
              {"kind", t.kind},
              {"verbs", Verbs(t)}};
    if (!t.short_names.empty()) r["shortNames"] = t.short_names;
    if (!t.categories.empty()) r["categories"] = t.categories;
    resources.push_back(std::move(r));
  }
  if (resources.empty()) return std::nullopt;
  std::string gv = group.empty() ? version : group + "/" + version;
  return json{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", resources}};
}

// `version` sets only the apiVersion of the document; the entries are the same for v2 and v2beta1.
// The `core` form has one item without a name and covers v1 alone, the version of the built-in
// core rows.
json ResourceRegistry::AggregatedDiscovery(bool core, const std::string& version) const {
  auto version_entry = [&](const std::string& group, const std::string& v) {
    json resources = json::array();
    for (const ResourceType& t : types_) {
      if (t.group != group || t.version != v) continue;
      json r = {{"resource", t.resource},
                {"responseKind", {{"group", ""}, {"version", ""}, {"kind", t.kind}}},
                {"scope", t.namespaced ? "Namespaced" : "Cluster"},
                {"singularResource", t.singular},
                {"verbs", Verbs(t)}};
      if (!t.short_names.empty()) r["shortNames"] = t.short_names;
      if (!t.categories.empty()) r["categories"] = t.categories;
      resources.push_back(std::move(r));
    }
    return json{{"version", v}, {"resources", resources}, {"freshness", "Current"}};
  };
  json items = json::array();
  if (core) {
    items.push_back({{"metadata", {{"creationTimestamp", nullptr}}}, {"versions", {version_entry("", "v1")}}});
  } else {
    for (const Group& g : groups_) {
      json versions = json::array();
      for (const std::string& v : g.versions) versions.push_back(version_entry(g.name, v));
      items.push_back({{"metadata", {{"name", g.name}, {"creationTimestamp", nullptr}}}, {"versions", versions}});
    }
  }
  return {{"kind", "APIGroupDiscoveryList"},
          {"apiVersion", "apidiscovery.k8s.io/" + version},
          {"metadata", json::object()},
          {"items", items}};
}

// Builds each document in full just to hash it. A type added to or removed from a group and
// version changes that document and so, barring a collision, its URL. The server version is passed
// as empty, so the hash doesn't depend on it.
json ResourceRegistry::OpenAPIV3Index() const {
  json paths = json::object();
  auto add = [&](const std::string& group, const std::string& version) {
    auto doc = OpenAPIV3Document(group, version, "");
    if (!doc) return;
    std::string key = group.empty() ? "api/" + version : "apis/" + group + "/" + version;
    paths[key] = {{"serverRelativeURL", "/openapi/v3/" + key + "?hash=" + Hash(*doc)}};
  };
  add("", "v1");
  for (const Group& g : groups_) {
    for (const std::string& v : g.versions) add(g.name, v);
  }
  return {{"paths", paths}};
}

// Describes operations only: paths, query parameters and the kind each operation belongs to, with
// no schemas for the objects, as components is empty. Returns nullopt when no type has this group
// and version, which keeps the index free of such entries.
std::optional<json> ResourceRegistry::OpenAPIV3Document(const std::string& group, const std::string& version,
                                                        const std::string& server_version) const {
  json string_schema = {{"type", "string"}, {"uniqueItems", true}};
  json write_params = json::array({
      {{"name", "dryRun"}, {"in", "query"}, {"schema", string_schema}},
      {{"name", "fieldManager"}, {"in", "query"}, {"schema", string_schema}},
      {{"name", "fieldValidation"}, {"in", "query"}, {"schema", string_schema}},
  });
  // A copy, so that force is offered for patch and not for post or put.
  json patch_params = write_params;
  patch_params.push_back({{"name", "force"}, {"in", "query"}, {"schema", {{"type", "boolean"}}}});
  json ok = {{"200", {{"description", "OK"}}}};

  json paths = json::object();
  std::string root = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  for (const ResourceType& t : types_) {
    if (t.group != group || t.version != version) continue;
    json gvk = {{"group", t.group}, {"version", t.version}, {"kind", t.kind}};
    // Namespaced deployments in apps/v1 give /apis/apps/v1/namespaces/{namespace}/deployments, and
    // cluster-scoped nodes give /api/v1/nodes. The braces are literal path-template text, not
    // filled in here.
    std::string collection = root + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.resource;
    paths[collection] = {
        {"get", {{"x-kubernetes-action", "list"}, {"x-kubernetes-group-version-kind", gvk}, {"responses", ok}}},
        {"post",
         {{"x-kubernetes-action", "post"},
          {"x-kubernetes-group-version-kind", gvk},
          {"parameters", write_params},
          {"responses", ok}}},
    };
    paths[collection + "/{name}"] = {
        {"get", {{"x-kubernetes-action", "get"}, {"x-kubernetes-group-version-kind", gvk}, {"responses", ok}}},
        {"put",
         {{"x-kubernetes-action", "put"},
          {"x-kubernetes-group-version-kind", gvk},
          {"parameters", write_params},
          {"responses", ok}}},
        {"patch",
         {{"x-kubernetes-action", "patch"},
          {"x-kubernetes-group-version-kind", gvk},
          {"parameters", patch_params},
          {"responses", ok}}},
        {"delete", {{"x-kubernetes-action", "delete"}, {"x-kubernetes-group-version-kind", gvk}, {"responses", ok}}},
    };
  }
  if (paths.empty()) return std::nullopt;
  return json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", server_version}}},
              {"paths", paths},
              {"components", json::object()}};
}

}  // namespace zorn::testfakes
