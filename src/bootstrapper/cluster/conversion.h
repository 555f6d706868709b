// Conversions of the cluster figures into the wire messages of the agent API.
#pragma once

#include "bootstrapper/cluster/clustermetadata.h"
#include "framework/clustermetadata/metadata.h"
#include "user/v1alpha1/common/cluster/health.pb.h"
#include "user/v1alpha1/common/cluster/providers.pb.h"

namespace zorn::bootstrapper::cluster {

namespace wire = ::yarrow::user::v1alpha1::common::cluster;

// Capacity and allocatable in base units (cores, bytes), rounded to the nearest 32-bit float;
// units copied; requested and allocated percentage left at 0.
wire::ResourceAllocation ConvertResourceAllocationFromClusterToCommonCluster(ResourceAllocation allocation);

// The provider type from the provider table with the product version; an empty message when
// the provider text has no row.
wire::KubernetesProvider ConvertKubernetesProviderFromStringToCommonCluster(
    const framework::clustermetadata::ClusterMetadata& metadata);

}  // namespace zorn::bootstrapper::cluster
