#include "bootstrapper/cluster/clustermetadata.h"

#include <utility>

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
  if (!it->is_string()) return Error(std::string("quantity of \"") + key + "\" is not a string");
  auto q = kube::Quantity::Parse(it->get<std::string>());
  if (!q.ok()) return q.error();
  total.Add(*q);
  return base::Ok();
}

}  // namespace

Result<Metadata> KubeMetadataClient::DiscoverClusterMetadata(
    const base::Context& ctx, std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster) {
  Metadata md;
  md.ClusterMetadata = std::move(cluster);
  auto version = discovery_->ServerVersion(ctx);
  if (!version.ok()) return version.error();
  md.KubernetesVersion = std::make_shared<const kube::VersionInfo>(std::move(version).value());
  auto st = hardwareDetails(ctx, md);
  if (!st.ok()) return st.error();
  return md;
}

base::Status KubeMetadataClient::hardwareDetails(const base::Context& ctx, Metadata& out) {
  ResourceAllocation cpu, memory;
  kube::ListOptions opts;
  opts.limit = kNodePageSize;
  for (;;) {
    auto page = k8sClient_->ListNodes(ctx, opts);
    if (!page.ok()) return page.error().Wrapped("list nodes");
    ResourceAllocation pageCPU, pageMemory;
    for (const auto& node : page->items) {
      const nlohmann::json none = nlohmann::json::object();
      const auto& status = node.contains("status") && node["status"].is_object() ? node["status"] : none;
      const auto& capacity = status.contains("capacity") ? status["capacity"] : none;
      const auto& allocatable = status.contains("allocatable") ? status["allocatable"] : none;
      for (auto st : {AddEntry(capacity, "cpu", pageCPU.Capacity), AddEntry(allocatable, "cpu", pageCPU.Allocatable),
                      AddEntry(capacity, "memory", pageMemory.Capacity),
                      AddEntry(allocatable, "memory", pageMemory.Allocatable)}) {
        if (!st.ok()) return st.error().Wrapped("list nodes");
      }
    }
    cpu.Capacity.Add(pageCPU.Capacity);
    cpu.Allocatable.Add(pageCPU.Allocatable);
    memory.Capacity.Add(pageMemory.Capacity);
    memory.Allocatable.Add(pageMemory.Allocatable);
    if (page->continueToken.empty()) break;
    opts.continueToken = page->continueToken;
  }
  out.CPUDetails = std::move(cpu);
  out.MemoryDetails = std::move(memory);
  return base::Ok();
}

Result<std::shared_ptr<MetadataInterface>> newClusterMetadataClient(std::shared_ptr<const kube::RestConfig> config,
                                                                   std::shared_ptr<kube::Interface> k8sClient) {
  std::shared_ptr<framework::clustermetadata::ServerVersionInterface> discovery;
  if (k8sClient) {
    discovery = framework::clustermetadata::ServerVersionOf(k8sClient);
  } else {
    // Without the run's client: a discovery client of its own.
    auto own = framework::clustermetadata::NewServerVersionClient(std::move(config));
    if (!own.ok()) return own.error();
    discovery = std::move(own).value();
  }
  return std::shared_ptr<MetadataInterface>(std::make_shared<KubeMetadataClient>(std::move(discovery), std::move(k8sClient)));
}

}  // namespace zorn::bootstrapper::cluster
