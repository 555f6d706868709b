/*
 * A mutex-guarded map from group, version and kind to a record type name, plus the steps that fill
 * it with the built-in Kubernetes kinds. The group steps go through AddGroup, which registers
 * kinds, their list kinds and the shared meta types by way of AddKnownType. Registration is
 * additive and stops at the first error, leaving earlier entries in place. Running a step twice is
 * harmless because the same name under the same key is accepted.
 */
#include "kube/scheme.h"

#include "base/status_macros.h"

namespace zorn::kube {

// Splits at the first slash: "apps/v1" gives group "apps" and version "v1", while "v1" has no
// slash and gives the empty group, which stands for core. No validation happens here.
GroupVersion ParseGroupVersion(const std::string& api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

base::Status Scheme::AddKnownType(const GroupVersionKind& gvk, const std::string& type_name) {
  // Only the version is checked, since an empty group is valid for core kinds.
  if (gvk.version.empty()) return base::Errorf("version is required on all types: %s", type_name.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  // emplace leaves an existing entry untouched, so after a conflict the first type stays
  // registered and `it` still points to its name for the message.
  auto [it, inserted] = types_.emplace(gvk, type_name);
  if (!inserted && it->second != type_name) {
    return base::Errorf("double registration of different types for %s: old=%s, new=%s", gvk.String().c_str(),
                        it->second.c_str(), type_name.c_str());
  }
  return base::Ok();
}

base::Status Scheme::AddStandardMetaTypes(const GroupVersion& gv) {
  static const char* const kMeta[] = {"ListOptions",  "GetOptions",    "CreateOptions", "UpdateOptions",
                                      "PatchOptions", "DeleteOptions", "WatchEvent"};
  for (const char* kind : kMeta) {
    // The type names are the same for every group version, while the keys differ by group and
    // version, so they do not collide. No lock may be held here: AddKnownType takes the mutex
    // itself, and it is not recursive.
    ZORN_RETURN_IF_ERROR(AddKnownType({gv.group, gv.version, kind}, std::string("meta/v1.") + kind));
  }
  return base::Ok();
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  std::lock_guard<std::mutex> lock(mu_);
  return types_.count(gvk) > 0;
}

std::string Scheme::TypeName(const GroupVersionKind& gvk) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = types_.find(gvk);
  // Returns a copy made under the lock, so the caller holds no reference into the map.
  return it == types_.end() ? std::string() : it->second;
}

bool Scheme::IsGroupVersionRegistered(const GroupVersion& gv) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Scans the whole map in the worst case; the group version counts as registered as soon as one
  // kind has it.
  for (const auto& [gvk, name] : types_) {
    if (gvk.group == gv.group && gvk.version == gv.version) return true;
  }
  return false;
}

std::vector<GroupVersionKind> Scheme::AllKnownTypes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<GroupVersionKind> out;
  // The map's order carries over: sorted by group, version and kind, with the core group first
  // because its name is empty.
  for (const auto& [gvk, name] : types_) out.push_back(gvk);
  return out;
}

namespace {

// Registers each kind and its list kind under the group version, then the standard meta types.
base::Status AddGroup(Scheme& s, const std::string& group, const std::string& version, const char* type_prefix,
                      std::initializer_list<const char*> kinds) {
  for (const char* kind : kinds) {
    // With the prefix "core/v1.", "Pod" registers as "core/v1.Pod" and "PodList" as
    // "core/v1.PodList". The prefix is separate from the group because the two can differ, as in
    // "node/v1." for node.k8s.io.
    ZORN_RETURN_IF_ERROR(s.AddKnownType({group, version, kind}, std::string(type_prefix) + kind));
    std::string list = std::string(kind) + "List";
    ZORN_RETURN_IF_ERROR(s.AddKnownType({group, version, list}, std::string(type_prefix) + list));
  }
  return s.AddStandardMetaTypes({group, version});
}

}  // namespace

base::Status AddCoreV1ToScheme(Scheme& s) {
  return AddGroup(s, "", "v1", "core/v1.",
                  {"Binding", "ComponentStatus", "ConfigMap", "Endpoints", "Event", "LimitRange", "Namespace", "Node",
                   "PersistentVolume", "PersistentVolumeClaim", "Pod", "PodTemplate", "ReplicationController",
                   "ResourceQuota", "Secret", "Service", "ServiceAccount"});
}

base::Status AddAppsV1ToScheme(Scheme& s) {
  return AddGroup(s, "apps", "v1", "apps/v1.",
                  {"ControllerRevision", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"});
}

base::Status AddBatchV1ToScheme(Scheme& s) { return AddGroup(s, "batch", "v1", "batch/v1.", {"CronJob", "Job"}); }

base::Status AddNodeV1ToScheme(Scheme& s) { return AddGroup(s, "node.k8s.io", "v1", "node/v1.", {"RuntimeClass"}); }

base::Status AddApiextensionsV1ToScheme(Scheme& s) {
  return AddGroup(s, "apiextensions.k8s.io", "v1", "apiextensions/v1.", {"CustomResourceDefinition"});
}

base::Status AddBuiltinsToScheme(Scheme& s) {
  // Function pointers work here because the steps share the SchemeStep signature. The storage
  // group has no step of its own and is added last.
  for (SchemeStep step :
       {&AddCoreV1ToScheme, &AddAppsV1ToScheme, &AddBatchV1ToScheme, &AddNodeV1ToScheme, &AddApiextensionsV1ToScheme}) {
    ZORN_RETURN_IF_ERROR(step(s));
  }
  return AddGroup(s, "storage.k8s.io", "v1", "storage/v1.", {"StorageClass"});
}

}  // namespace zorn::kube
