// Fresh figures about the cluster: the API server's version and the CPU and memory of all
// Nodes, gathered around the facts classified at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "framework/clustermetadata/metadata.h"
#include "kube/client.h"
#include "kube/clusters_v1alpha1.h"
#include "kube/quantity.h"
#include "kube/rest_config.h"

namespace zorn::bootstrapper::cluster {

// CPU or memory figures as Kubernetes quantities (cores, bytes): the in-cluster record.
using ResourceAllocation = kube::clustersv1alpha1::ResourceAllocation;

struct Metadata {
  // The record held by the bootstrapper context, shared.
  std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster_metadata;
  std::shared_ptr<const kube::VersionInfo> kubernetes_version;
  ResourceAllocation cpu_details;
  ResourceAllocation memory_details;
};

class MetadataInterface {
 public:
  virtual ~MetadataInterface() = default;
  virtual base::Result<Metadata> DiscoverClusterMetadata(
      const base::Context& ctx, std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster) = 0;
};

// Nodes are listed in pages of this size.
inline constexpr int64_t kNodePageSize = 20;

// Collects the cluster metadata from the API server.
class KubeMetadataClient : public MetadataInterface {
 public:
  KubeMetadataClient(std::shared_ptr<framework::clustermetadata::ServerVersionInterface> discovery,
                     std::shared_ptr<kube::Interface> k8s_client)
      : discovery_(std::move(discovery)), k8s_client_(std::move(k8s_client)) {}

  base::Result<Metadata> DiscoverClusterMetadata(
      const base::Context& ctx, std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster) override;

 private:
  base::Status HardwareDetails(const base::Context& ctx, Metadata& out);

  std::shared_ptr<framework::clustermetadata::ServerVersionInterface> discovery_;
  std::shared_ptr<kube::Interface> k8s_client_;
};

// A metadata client that reads the server version and the Nodes with `k8s_client` (the run's
// client). Only without one is a discovery client made from `config`; the error of creating it
// is returned as it is.
base::Result<std::shared_ptr<MetadataInterface>> NewClusterMetadataClient(
    std::shared_ptr<const kube::RESTConfig> config, std::shared_ptr<kube::Interface> k8s_client);

}  // namespace zorn::bootstrapper::cluster
