// The program's own custom resource kinds (group clusters.zorn.io, version v1alpha1): Agent,
// Extension and ExtensionResourceOwner with their lists, their JSON form and their registration
// with a Scheme.
//
// JSON rules: keys marked "omit" below are left out when the value is zero, empty or absent
// (strings, numbers, booleans, lists, maps, optional records); record-valued fields, quantities
// and times are always written. Enums are written as numbers; keys keep the declared order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kube/object.h"
#include "kube/quantity.h"
#include "kube/scheme.h"

namespace zorn::kube::clustersv1alpha1 {

inline constexpr const char* kGroupName = "clusters.zorn.io";
inline constexpr const char* kVersion = "v1alpha1";
GroupVersion SchemeGroupVersion();

// Copies that share nothing with their source (every member is held by value, so a copy is
// deep). Declared in each record so that records stay aggregates.
// T names a type in a declaration, where parentheses cannot stand.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZORN_DEEP_COPY(T)              \
  T DeepCopy() const { return *this; } \
  void DeepCopyInto(T* out) const { *out = *this; }
// NOLINTEND(bugprone-macro-parentheses)

// Enums backed by 32-bit integers; numbers without a name are kept as they are.
enum ResourceStatus : int32_t {
  ResourceStatus_UNKNOWN = 0,
  ResourceStatus_PENDING = 1,
  ResourceStatus_PROCESSING = 2,
  ResourceStatus_CREATING = 3,
  ResourceStatus_COMPLETE = 4,
  ResourceStatus_READY = 5,
  ResourceStatus_DELETING = 6,
  ResourceStatus_ERROR = 7,
  ResourceStatus_DETACHING = 8,
};
enum ResourceHealth : int32_t {
  ResourceHealth_UNSPECIFIED = 0,
  ResourceHealth_HEALTHY = 1,
  ResourceHealth_WARNING = 2,
  ResourceHealth_UNHEALTHY = 3,
  ResourceHealth_DISCONNECTED = 4,
  ResourceHealth_OVER_LIMIT = 5,
};
enum ExtensionState : int32_t {
  EXTN_STATE_UNSPECIFIED = 0,
  EXTN_STATE_ROLLING_BACK = 1,
  EXTN_STATE_ROLLED_BACK = 2,
  EXTN_STATE_PROCESSING = 3,
  EXTN_STATE_PROCESSED = 4,
  EXTN_STATE_FAILED = 5,
  EXTN_STATE_PENDING = 6,
  EXTN_STATE_OUT_OF_SYNC = 7,
};
enum ExtensionHealth : int32_t {
  EXTN_HEALTH_UNKNOWN = 0,
  EXTN_HEALTH_HEALTHY = 1,
  EXTN_HEALTH_UNHEALTHY = 2,
};
enum CloudProviderClusterMetadata : int32_t {
  CLOUD_PROVIDER_UNKNOWN = 0,
  CLOUD_PROVIDER_NONE = 1,
  CLOUD_PROVIDER_AWS_EC2 = 2,
  CLOUD_PROVIDER_GCP_GCE = 3,
  CLOUD_PROVIDER_AZURE_COMPUTE = 4,
  CLOUD_PROVIDER_CORVID_STRATA = 5,
  CLOUD_PROVIDER_OPENSHIFT = 6,
};
enum KubernetesProviderType : int32_t {
  KUBERNETES_PROVIDER_UNSPECIFIED = 0,
  KUBERNETES_PROVIDER_CORVID_LATTICE = 1,
  KUBERNETES_PROVIDER_CORVID_LATTICE_SERVICE = 2,
  KUBERNETES_PROVIDER_CORVID_LATTICE_HOSTED = 3,
  KUBERNETES_PROVIDER_CORVID_LATTICE_COMMUNITY = 4,
  KUBERNETES_PROVIDER_CORVID_MANAGED_LATTICE = 5,
};

// The enumerator's name, or the decimal number when it has none.
std::string String(ResourceStatus v);
std::string String(ResourceHealth v);
std::string String(ExtensionState v);
std::string String(ExtensionHealth v);
std::string String(CloudProviderClusterMetadata v);
std::string String(KubernetesProviderType v);

// String-backed types.
using DeploymentType = std::string;
using ApplicationConditionType = std::string;
using ApplicationConditionSeverity = std::string;
inline constexpr const char* kConditionTrue = "True";
inline constexpr const char* kConditionFalse = "False";
inline constexpr const char* kConditionUnknown = "Unknown";

struct AgentSpec {
  ZORN_DEEP_COPY(AgentSpec)
  std::vector<std::string> extensions;  // "extensions", omit
  std::string namespace_;               // "namespace", omit
  bool detach = false;                  // "detach", omit
  bool operator==(const AgentSpec&) const = default;
};

struct KubernetesProvider {
  ZORN_DEEP_COPY(KubernetesProvider)
  KubernetesProviderType type = KUBERNETES_PROVIDER_UNSPECIFIED;  // "type", omit
  std::string version;                                            // "version", omit
  bool operator==(const KubernetesProvider&) const = default;
};

struct AgentTimestamp {
  ZORN_DEEP_COPY(AgentTimestamp)
  int64_t seconds = 0;  // "seconds"
  int32_t nanos = 0;    // "nanos"
  bool operator==(const AgentTimestamp&) const = default;
};

struct ResourceAllocation {
  ZORN_DEEP_COPY(ResourceAllocation)
  Quantity requested;             // "requests"
  Quantity allocatable;           // "allocatable"
  Quantity allocated_percentage;  // "allocatedPercentage"
  std::string units;              // "units"
  Quantity capacity;              // "capacity"
  bool operator==(const ResourceAllocation& o) const {
    return requested == o.requested && allocatable == o.allocatable && allocated_percentage == o.allocated_percentage &&
           units == o.units && capacity == o.capacity;
  }
};

struct ClusterMetadata {
  ZORN_DEEP_COPY(ClusterMetadata)
  std::string kube_server_version;                                       // "kubeServerVersion", omit
  int64_t master_node_count = 0;                                         // "masterNodeCount", omit
  int64_t worker_node_count = 0;                                         // "workerNodeCount", omit
  int64_t namespaces_count = 0;                                          // "namespacesCount", omit
  int64_t pod_count = 0;                                                 // "podCount", omit
  int64_t vcpu_count = 0;                                                // "vcpuCount", omit
  int64_t physical_memory = 0;                                           // "physicalMemory", omit
  std::string region;                                                    // "region", omit
  CloudProviderClusterMetadata cloud_provider = CLOUD_PROVIDER_UNKNOWN;  // "cloudProvider", omit
  clustersv1alpha1::KubernetesProvider kubernetes_provider;              // "kubernetesProvider"
  std::optional<AgentTimestamp> last_update;                             // "lastUpdate", omit
  ResourceAllocation cpu;                                                // "clusterCPU"
  ResourceAllocation memory;                                             // "clusterMemory"
  std::vector<std::string> default_storage_classes;                      // "defaultStorageClasses", omit
  bool operator==(const ClusterMetadata&) const = default;
};

struct ComponentHealth {
  ZORN_DEEP_COPY(ComponentHealth)
  std::string name;                                    // "name"
  ResourceHealth health = ResourceHealth_UNSPECIFIED;  // "health", omit
  std::string message;                                 // "message", omit
  bool operator==(const ComponentHealth&) const = default;
};

struct AggregatedClusterHealth {
  ZORN_DEEP_COPY(AggregatedClusterHealth)
  std::string message;                        // "message", omit
  std::vector<ComponentHealth> etcd_health;   // "etcdHealth", omit
  ComponentHealth scheduler_health;           // "schedulerHealth"
  ComponentHealth controller_manager_health;  // "controllerManagerHealth"
  std::optional<AgentTimestamp> timestamp;    // "timestamp", omit
  bool operator==(const AggregatedClusterHealth&) const = default;
};

struct ApplicationCondition {
  ZORN_DEEP_COPY(ApplicationCondition)
  ApplicationConditionType type;          // "type"
  std::string status;                     // "status": "True", "False" or "Unknown"
  ApplicationConditionSeverity severity;  // "severity", omit
  std::string last_transition_time;       // "lastTransitionTime" (RFC 3339; null when empty)
  std::string reason;                     // "reason", omit
  std::string message;                    // "message", omit
  bool operator==(const ApplicationCondition&) const = default;
};

struct AgentStatus {
  ZORN_DEEP_COPY(AgentStatus)
  ResourceStatus status = ResourceStatus_UNKNOWN;          // "status", omit
  ResourceHealth health = ResourceHealth_UNSPECIFIED;      // "health", omit
  std::string deployment_link;                             // "deploymentLink", omit
  ClusterMetadata metadata;                                // "metadata"
  std::vector<std::string> extensions;                     // "extensions", omit
  AggregatedClusterHealth cluster_health;                  // "clusterHealth"
  std::map<std::string, ApplicationCondition> conditions;  // "conditions", omit
  bool operator==(const AgentStatus&) const = default;
};

struct DeploymentStrategy {
  ZORN_DEEP_COPY(DeploymentStrategy)
  DeploymentType type;                    // "type"
  std::string extension_lifecycle_owner;  // "extensionLifecycleOwner", omit
  int64_t processing_timeout = 0;         // "processingTimeout", omit
  int64_t rollback_monitor_period = 0;    // "overlapTimePeriod", omit
  bool operator==(const DeploymentStrategy&) const = default;
};

struct ExtensionSpec {
  ZORN_DEEP_COPY(ExtensionSpec)
  std::string version;                                       // "version"
  std::string name;                                          // "name"
  std::string description;                                   // "description", omit
  std::string objects;                                       // "objects"
  clustersv1alpha1::DeploymentStrategy deployment_strategy;  // "deploymentStrategy"
  std::string image_registry;                                // "imageRegistry", omit
  bool operator==(const ExtensionSpec&) const = default;
};

struct ApplicationStatus {
  ZORN_DEEP_COPY(ApplicationStatus)
  std::string version;                           // "version"
  std::vector<ApplicationCondition> conditions;  // "conditions", omit
  bool operator==(const ApplicationStatus&) const = default;
};

struct ExtensionStatus {
  ZORN_DEEP_COPY(ExtensionStatus)
  ResourceStatus status = ResourceStatus_UNKNOWN;          // "status", omit
  std::string version;                                     // "version", omit
  ExtensionState state = EXTN_STATE_UNSPECIFIED;           // "state", omit
  ExtensionHealth health = EXTN_HEALTH_UNKNOWN;            // "health", omit
  std::string previous_version;                            // "previousVersion", omit
  clustersv1alpha1::ApplicationStatus application_status;  // "applicationStatus"
  bool operator==(const ExtensionStatus&) const = default;
};

struct ExtensionResourceOwnerSpec {
  ZORN_DEEP_COPY(ExtensionResourceOwnerSpec)
  bool operator==(const ExtensionResourceOwnerSpec&) const = default;
};
struct ExtensionResourceOwnerStatus {
  ZORN_DEEP_COPY(ExtensionResourceOwnerStatus)
  bool operator==(const ExtensionResourceOwnerStatus&) const = default;
};

// The kinds. Each carries "apiVersion"/"kind" and "metadata" (MetaObject).
struct Agent : MetaObject {
  ZORN_DEEP_COPY(Agent)
  AgentSpec spec;
  AgentStatus status;
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<Agent>(*this); }
};
struct Extension : MetaObject {
  ZORN_DEEP_COPY(Extension)
  ExtensionSpec spec;
  ExtensionStatus status;
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<Extension>(*this); }
};
struct ExtensionResourceOwner : MetaObject {
  ZORN_DEEP_COPY(ExtensionResourceOwner)
  ExtensionResourceOwnerSpec spec;
  ExtensionResourceOwnerStatus status;
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<ExtensionResourceOwner>(*this); }
};

template <typename Item>
struct ListOf : MetaList {
  ZORN_DEEP_COPY(ListOf)
  std::vector<Item> items;  // "items", always written
  std::unique_ptr<ListObject> DeepCopyObject() const override { return std::make_unique<ListOf<Item>>(*this); }
};
using AgentList = ListOf<Agent>;
using ExtensionList = ListOf<Extension>;
using ExtensionResourceOwnerList = ListOf<ExtensionResourceOwner>;

// JSON encoding (keys in declared order) and decoding. Decoding ignores unknown keys and
// leaves missing ones at zero; a value of the wrong type is an error.
nlohmann::ordered_json ToJSON(const Agent& v);
nlohmann::ordered_json ToJSON(const AgentList& v);
nlohmann::ordered_json ToJSON(const Extension& v);
nlohmann::ordered_json ToJSON(const ExtensionList& v);
nlohmann::ordered_json ToJSON(const ExtensionResourceOwner& v);
nlohmann::ordered_json ToJSON(const ExtensionResourceOwnerList& v);
nlohmann::ordered_json ToJSON(const ResourceAllocation& v);
nlohmann::ordered_json ToJSON(const AgentStatus& v);

base::Result<Agent> AgentFromJSON(const nlohmann::json& j);
base::Result<AgentList> AgentListFromJSON(const nlohmann::json& j);
base::Result<Extension> ExtensionFromJSON(const nlohmann::json& j);
base::Result<ExtensionList> ExtensionListFromJSON(const nlohmann::json& j);
base::Result<ExtensionResourceOwner> ExtensionResourceOwnerFromJSON(const nlohmann::json& j);
base::Result<ExtensionResourceOwnerList> ExtensionResourceOwnerListFromJSON(const nlohmann::json& j);
base::Result<ResourceAllocation> ResourceAllocationFromJSON(const nlohmann::json& j);

// Registration: three steps (Agent and AgentList; Extension and ExtensionList;
// ExtensionResourceOwner and ExtensionResourceOwnerList), each adding its kinds and then the
// group version's standard meta types. Applying it again to the same scheme succeeds.
class SchemeBuilder {
 public:
  void Register(SchemeStep step) { steps_.push_back(step); }
  base::Status AddToScheme(Scheme& s) const;

 private:
  std::vector<SchemeStep> steps_;
};
const SchemeBuilder& GetSchemeBuilder();
base::Status AddToScheme(Scheme& s);

}  // namespace zorn::kube::clustersv1alpha1
