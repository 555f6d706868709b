/*
 * Collects the cluster's server version and the summed CPU and memory of its nodes.
 * DiscoverClusterMetadata asks for the version first, then HardwareDetails walks the node list
 * page by page, with AddEntry adding each node's quantities. A failure at either step fails the
 * whole discovery, so its caller gets no partial sums. NewClusterMetadataClient picks where the
 * version comes from.
 */
#include "bootstrapper/cluster/clustermetadata.h"

#include <utility>

#include "base/status_macros.h"

namespace zorn::bootstrapper::cluster {

using base::Error;
using base::Result;

namespace {

// Adds the quantity under `key` of `resources` (a capacity or allocatable map); a missing entry
// adds nothing.
base::Status AddEntry(const nlohmann::json& resources, const char* key, kube::Quantity& total) {
  if (!resources.is_object()) return base::Ok();
  auto it = resources.find(key);
  if (it == resources.end() || it->is_null()) return base::Ok();
  // Quantities have to be strings: "4" and "3500m" add up to 7.5 CPUs, but a bare number 4 is an
  // error, unlike a missing entry.
  if (!it->is_string()) return Error(std::string("quantity of \"") + key + "\" is not a string");
  ZORN_ASSIGN_OR_RETURN(auto q, kube::Quantity::Parse(it->get<std::string>()));
  total.Add(q);
  return base::Ok();
}

}  // namespace

Result<Metadata> KubeMetadataClient::DiscoverClusterMetadata(
    const base::Context& ctx, std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster) {
  Metadata md;
  md.cluster_metadata = std::move(cluster);
  ZORN_ASSIGN_OR_RETURN(auto version, discovery_->ServerVersion(ctx));
  md.kubernetes_version = std::make_shared<const kube::VersionInfo>(std::move(version));
  ZORN_RETURN_IF_ERROR(HardwareDetails(ctx, md));
  return md;
}

base::Status KubeMetadataClient::HardwareDetails(const base::Context& ctx, Metadata& out) {
  ResourceAllocation cpu, memory;
  kube::ListOptions opts;
  opts.limit = kNodePageSize;
  for (;;) {
    ZORN_ASSIGN_OR_RETURN(auto page, k8s_client_->ListNodes(ctx, opts), "list nodes");
    ResourceAllocation page_cpu, page_memory;
    for (const auto& node : page.items) {
      const nlohmann::json none = nlohmann::json::object();
      // Both arms are const lvalues, so this binds without copying. The contains() check is needed
      // because operator[] on a const nlohmann object must not be given a missing key.
      const auto& status = node.contains("status") && node["status"].is_object() ? node["status"] : none;
      const auto& capacity = status.contains("capacity") ? status["capacity"] : none;
      const auto& allocatable = status.contains("allocatable") ? status["allocatable"] : none;
      // All four entries are added before the first status is looked at. On failure the earliest
      // error in this order is returned, and out is untouched because it is written only after the
      // last page.
      for (const auto& st :
           {AddEntry(capacity, "cpu", page_cpu.capacity), AddEntry(allocatable, "cpu", page_cpu.allocatable),
            AddEntry(capacity, "memory", page_memory.capacity),
            AddEntry(allocatable, "memory", page_memory.allocatable)}) {
        ZORN_RETURN_IF_ERROR(st, "list nodes");
      }
    }
    cpu.capacity.Add(page_cpu.capacity);
    cpu.allocatable.Add(page_cpu.allocatable);
    memory.capacity.Add(page_memory.capacity);
    memory.allocatable.Add(page_memory.allocatable);
    if (page.continue_token.empty()) break;
    // Makes the next call resume where this page ended; the empty token checked above marks the
    // last page.
    opts.continue_token = page.continue_token;
  }
  out.cpu_details = std::move(cpu);
  out.memory_details = std::move(memory);
  return base::Ok();
}

Result<std::shared_ptr<MetadataInterface>> NewClusterMetadataClient(std::shared_ptr<const kube::RESTConfig> config,
                                                                    std::shared_ptr<kube::Interface> k8s_client) {
  std::shared_ptr<framework::clustermetadata::ServerVersionInterface> discovery;
  if (k8s_client) {
    // Passes the pointer without moving it, as k8s_client is still needed for the metadata client
    // below.
    discovery = framework::clustermetadata::ServerVersionOf(k8s_client);
  } else {
    // Without the run's client: a discovery client of its own.
    ZORN_ASSIGN_OR_RETURN(discovery, framework::clustermetadata::NewServerVersionClient(std::move(config)));
  }
  return std::shared_ptr<MetadataInterface>(
      std::make_shared<KubeMetadataClient>(std::move(discovery), std::move(k8s_client)));
}

}  // namespace zorn::bootstrapper::cluster
