// Classification of the cluster the agent runs in.
//
// DiscoverClusterMetadata reads the agent's settings from the "stack-config" ConfigMap, asks the
// API server for its version and classifies the cluster by a fixed sequence of probes: provider
// shortcuts from the stack-config, the product's "kesh-metadata" ConfigMap, the
// "corvid-system-auth" Namespace and the marker CustomResourceDefinition.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/rest_config.h"

namespace zorn::framework::clustermetadata {

using K8SClusterType = std::string;
using KubernetesProvider = std::string;
using InfrastructureProvider = std::string;

// Cluster types.
inline constexpr const char* kClusterTypeWorkload = "workload";
inline constexpr const char* kClusterTypeManagement = "management";
inline constexpr const char* kClusterTypeGuest = "guest";
inline constexpr const char* kClusterTypeSupervisor = "supervisor";
inline constexpr const char* kClusterTypeOther = "other";
inline constexpr const char* kClusterTypeUnsupported = "unsupported";
inline constexpr const char* kClusterTypeUnknown = "unknown";

// Kubernetes distributions.
inline constexpr const char* kProviderLattice = "Corvid Lattice";
inline constexpr const char* kProviderLatticeCommunity = "Corvid Lattice Community";
inline constexpr const char* kProviderLatticeService = "Corvid Lattice Service";
inline constexpr const char* kProviderLatticeHosted = "Corvid Lattice Hosted";
inline constexpr const char* kProviderManagedLattice = "Corvid Managed Lattice";

inline constexpr const char* kInfrastructureStrata = "strata";

// Objects probed.
inline constexpr const char* kStackConfigName = "stack-config";
inline constexpr const char* kKeshMetadataName = "kesh-metadata";
inline constexpr const char* kKeshMetadataNamespace = "kesh-system-public";
inline constexpr const char* kKeshMetadataKey = "metadata.yaml";
inline constexpr const char* kGuestAuthNamespace = "corvid-system-auth";
// API group of the platform's licensing resources; the marker CustomResourceDefinition is
// "kuberneteslicenses.<group>".
inline constexpr const char* kLicensingGroup = "licensing.zorn.io";
std::string MarkerCRDName();  // "kuberneteslicenses.licensing.zorn.io"

inline constexpr const char* kDefaultClassAnnotation = "storageclass.kubernetes.io/is-default-class";
inline constexpr const char* kBetaDefaultClassAnnotation = "storageclass.beta.kubernetes.io/is-default-class";

// The agent's settings from the stack-config ConfigMap. Absent keys leave fields empty.
struct AgentConfig {
  std::string cluster_name;             // "cluster_name"
  std::string management_cluster_name;  // "management_cluster_name"
  std::string provisioner_name;         // "provisioner_name"
  std::string uid;                      // "resource_uid"
  std::string org_id;                   // "org_id"
  std::string zorn_host;                // "zorn_host"
  std::string image_registry_url;       // "image_registry_url", left out of ToJSON when empty

  nlohmann::json ToJSON() const;
  bool operator==(const AgentConfig&) const = default;
};

struct ClusterMetadata {
  AgentConfig agent;
  K8SClusterType cluster_type;
  std::string kubernetes_provider;  // a KubernetesProvider text
  std::string kesh_version;
  std::string infrastructure_provider;  // an InfrastructureProvider text
  std::shared_ptr<const kube::VersionInfo> kube_server_version;
  std::vector<std::string> default_storage_classes;
};

struct MetadataConfig {
  bool default_storage_classes_name = false;
};

using MetadataOption = std::function<void(MetadataConfig&)>;

// Asks for the names of the default StorageClasses of a workload cluster.
MetadataOption WithDefaultStorageClassesName();

// The API server's version endpoint (GET /version).
class ServerVersionInterface {
 public:
  virtual ~ServerVersionInterface() = default;
  virtual base::Result<kube::VersionInfo> ServerVersion(const base::Context& ctx) = 0;
};

// Collaborators of the discovery; the defaults talk to the cluster, tests replace them.
struct Dependencies {
  // A client of its own that knows the built-in kinds and CustomResourceDefinitions. Its errors
  // are returned as they are ("adding v1 scheme: ...", "creating kubernetes client: ...").
  std::function<base::Result<std::shared_ptr<kube::Interface>>(const base::Context&,
                                                               std::shared_ptr<const kube::RESTConfig>)>
      new_client;
  // A discovery client for the server version.
  std::function<base::Result<std::shared_ptr<ServerVersionInterface>>(std::shared_ptr<const kube::RESTConfig>)>
      new_discovery;
  // The namespace of the agent's Pod.
  std::function<base::Result<std::string>()> pod_namespace;
};

// Clients of their own made from the configuration; the Pod's namespace from `env`.
Dependencies DefaultDependencies(std::shared_ptr<const base::Environment> env);
// The server version as `client` reads it.
std::shared_ptr<ServerVersionInterface> ServerVersionOf(std::shared_ptr<kube::Interface> client);
// The server version as a discovery client of its own, made from `config`, reads it.
base::Result<std::shared_ptr<ServerVersionInterface>> NewServerVersionClient(
    std::shared_ptr<const kube::RESTConfig> config);
// Collaborators that use `client` (the run's client, discovery already read) for every request,
// instead of clients of their own; the Pod's namespace from `env`.
Dependencies SharedClientDependencies(const std::shared_ptr<kube::Interface>& client,
                                      std::shared_ptr<const base::Environment> env);

// Discovers the cluster's facts. A failure means the cluster type is "unknown"; the error
// carries the wrapped chain.
base::Result<ClusterMetadata> DiscoverClusterMetadata(std::shared_ptr<const base::Environment> env,
                                                      const base::Context& ctx,
                                                      const std::shared_ptr<const kube::RESTConfig>& config,
                                                      const std::vector<MetadataOption>& options = {});
base::Result<ClusterMetadata> DiscoverClusterMetadata(const Dependencies& deps, const base::Context& ctx,
                                                      const std::shared_ptr<const kube::RESTConfig>& config,
                                                      const std::vector<MetadataOption>& options = {});

// The agent's settings from the "stack-config" ConfigMap of `ns`. Keys match a field by their
// JSON key exactly or, failing that, without regard to letter case; other keys are ignored.
base::Result<AgentConfig> GetAgentDetails(const base::Context& ctx, kube::Interface& client, const std::string& ns);

// The API server's version record.
base::Result<kube::VersionInfo> DiscoverKubernetesVersion(std::shared_ptr<const base::Environment> env,
                                                          const base::Context& ctx,
                                                          std::shared_ptr<const kube::RESTConfig> config);
base::Result<kube::VersionInfo> DiscoverKubernetesVersion(const Dependencies& deps, const base::Context& ctx,
                                                          std::shared_ptr<const kube::RESTConfig> config);

// Classifies the cluster from the product's metadata document (exposed for tests).
base::Result<ClusterMetadata> ReadKeshMetadata(const kube::ConfigMap& cm, ClusterMetadata metadata,
                                               bool is_workload_cluster);

// Names of the default StorageClasses, listed in pages of 10 (exposed for tests).
base::Result<std::vector<std::string>> GetDefaultStorageClass(const base::Context& ctx, kube::Interface& client);

}  // namespace zorn::framework::clustermetadata
