// The type registry ("scheme"): which group/version/kinds the client knows, each under the name
// of the record type that holds it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace zorn::kube {

struct GroupVersion {
  std::string group, version;
  // "v1" for the core group, "apps/v1" otherwise.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  bool operator<(const GroupVersion& o) const { return std::tie(group, version) < std::tie(o.group, o.version); }
  bool operator==(const GroupVersion& o) const { return group == o.group && version == o.version; }
};

struct GroupVersionKind {
  std::string group, version, kind;
  GroupVersion GV() const { return {group, version}; }
  // "apps/v1, Kind=Deployment"; "/v1, Kind=ConfigMap" for the core group.
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  bool operator<(const GroupVersionKind& o) const {
    return std::tie(group, version, kind) < std::tie(o.group, o.version, o.kind);
  }
  bool operator==(const GroupVersionKind& o) const {
    return group == o.group && version == o.version && kind == o.kind;
  }
};

// Splits an "apiVersion" value ("v1", "apps/v1").
GroupVersion ParseGroupVersion(const std::string& api_version);

class Scheme {
 public:
  Scheme() = default;

  // Registers a kind under the name of its record type. Registering the same type under the
  // same kind again is accepted; a different type under a kind already taken is an error.
  base::Status AddKnownType(const GroupVersionKind& gvk, const std::string& type_name);
  // Adds the standard option and watch-event types of the API machinery to a group version.
  base::Status AddStandardMetaTypes(const GroupVersion& gv);

  bool Recognizes(const GroupVersionKind& gvk) const;
  // The record type registered for a kind, or empty.
  std::string TypeName(const GroupVersionKind& gvk) const;
  bool IsGroupVersionRegistered(const GroupVersion& gv) const;
  std::vector<GroupVersionKind> AllKnownTypes() const;

 private:
  mutable std::mutex mu_;
  std::map<GroupVersionKind, std::string> types_;
};

// One registration step: adds a set of kinds to a scheme.
using SchemeStep = base::Status (*)(Scheme&);

// The built-in API groups the program uses.
base::Status AddCoreV1ToScheme(Scheme& s);
base::Status AddAppsV1ToScheme(Scheme& s);
base::Status AddBatchV1ToScheme(Scheme& s);
base::Status AddNodeV1ToScheme(Scheme& s);
base::Status AddApiextensionsV1ToScheme(Scheme& s);
// Every built-in group above (core v1, apps v1, batch v1, node v1, apiextensions v1, plus the
// storage v1 kinds that the client lists).
base::Status AddBuiltinsToScheme(Scheme& s);

}  // namespace zorn::kube
