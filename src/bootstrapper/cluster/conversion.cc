/*
 * Translates the in-cluster figures into the protobuf messages the agent carries: resource sums
 * become floats, and the provider text is looked up in a fixed table.
 */
#include "bootstrapper/cluster/conversion.h"

#include <map>
#include <string>

namespace zorn::bootstrapper::cluster {

namespace cm = framework::clustermetadata;

namespace {

// Provider text to wire type; the other texts of the classification have no row.
const std::map<std::string, wire::KubernetesProviderType> kProviderTable = {
    {cm::kProviderLattice, wire::CORVID_LATTICE},
    {cm::kProviderLatticeService, wire::CORVID_LATTICE_SERVICE},
    {cm::kProviderLatticeHosted, wire::CORVID_LATTICE_HOSTED},
    {cm::kProviderLatticeCommunity, wire::CORVID_LATTICE_COMMUNITY},
};

}  // namespace

wire::ResourceAllocation ConvertResourceAllocationFromClusterToCommonCluster(ResourceAllocation allocation) {
  wire::ResourceAllocation out;
  // A float holds 24 significant bits, so large byte counts lose their last digits: 16777217
  // becomes 16777216.
  out.set_capacity(static_cast<float>(allocation.capacity.AsDouble()));
  out.set_allocatable(static_cast<float>(allocation.allocatable.AsDouble()));
  out.set_units(allocation.units);
  return out;
}

wire::KubernetesProvider ConvertKubernetesProviderFromStringToCommonCluster(const cm::ClusterMetadata& metadata) {
  wire::KubernetesProvider out;
  auto it = kProviderTable.find(metadata.kubernetes_provider);
  // Without a row the version is left out too, so a reader does not see a version beside an unset
  // type.
  if (it == kProviderTable.end()) return out;
  out.set_type(it->second);
  out.set_version(metadata.kesh_version);
  return out;
}

}  // namespace zorn::bootstrapper::cluster
