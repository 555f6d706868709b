// The ResourceQuotas of the namespaces the attach manifest writes to, against what the manifest
// would create there. The server judges each dry-run create alone, so a quota with room for one
// more object passes every one of them; the attach's creates add up, and this adds them up the
// same way, object by object in manifest order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "diagnose/check.h"
#include "kube/quantity.h"

namespace zorn::diagnose {

inline constexpr const char* kQuotaID = "manifest.quota";
inline constexpr const char* kQuotaTitle = "Resource quotas";

// What creating `object` adds to the quotas of its namespace, by quota resource name, for an
// object of resource `resource` in API group `group` (discovery's names: "configmaps", "";
// "deployments", "apps"): its object count ("count/<resource>[.<group>]"), the core names of the
// kinds that have one ("configmaps", "secrets", "services", "persistentvolumeclaims", "pods",
// "replicationcontrollers", "resourcequotas"), and a Service's "services.loadbalancers" and
// "services.nodeports" (one per port of a NodePort or LoadBalancer Service that allocates node
// ports).
std::map<std::string, kube::Quantity> QuotaUsage(const nlohmann::json& object, const std::string& group,
                                                 const std::string& resource);

// One object the attach would create, in manifest order.
struct QuotaObject {
  std::string title;  // "ConfigMap ns/name"
  std::string ns;
  std::map<std::string, kube::Quantity> usage;
};

// The ResourceQuotas of one namespace as listed, or why they could not be.
struct NamespaceQuotas {
  std::string ns;
  base::Result<std::vector<nlohmann::json>> quotas = std::vector<nlohmann::json>();
};

// "manifest.quota": adds each object's usage to the `status.used` of every quota of its namespace
// that limits it (`status.hard`), in order. The first object that would exceed a quota fails the
// check with the server's own words ("<object>: exceeded quota: <name>, requested: <r>=<n>, used:
// <r>=<n>, limited: <r>=<n>"), as does one a quota limits whose use the quota controller has not
// counted yet ("status unknown for quota: ..."). Quotas with scopes are left out: they only limit
// Pods of their scope. A namespace whose quotas cannot be read is a warning naming the right.
// Details: "<ns>/<quota>" = the quota's resources after the manifest, "<r>=<used>/<hard>".
Check CheckQuotas(const std::vector<QuotaObject>& objects, const std::vector<NamespaceQuotas>& namespaces);

}  // namespace zorn::diagnose
