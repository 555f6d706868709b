#include "framework/clustermetadata/metadata.h"

#include <utility>

#include "framework/clustermetadata/kesh_metadata.h"
#include "logconfig/json_text.h"

namespace zorn::framework::clustermetadata {

using base::Error;
using base::Result;

std::string MarkerCRDName() { return std::string("kuberneteslicenses.") + kLicensingGroup; }

MetadataOption WithDefaultStorageClassesName() {
  return [](MetadataConfig& c) { c.defaultStorageClassesName = true; };
}

nlohmann::json AgentConfig::ToJSON() const {
  nlohmann::json j = {
      {"cluster_name", ClusterName}, {"management_cluster_name", ManagementClusterName},
      {"provisioner_name", ProvisionerName}, {"resource_uid", UID},
      {"org_id", OrgID}, {"zorn_host", ZornHost},
  };
  if (!ImageRegistryURL.empty()) j["image_registry_url"] = ImageRegistryURL;
  return j;
}

namespace {

// Whether `key` equals the lower-case ASCII `name` without regard to letter case. Besides ASCII
// case, the Kelvin sign (U+212A) folds to "k" and the long s (U+017F) to "s".
bool FoldEquals(const std::string& key, const std::string& name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 'k' && key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      i += 3;
    } else if (want == 's' && key.compare(i, 2, "\xC5\xBF") == 0) {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

struct AgentField {
  const char* key;
  std::string AgentConfig::*field;
};

constexpr AgentField kAgentFields[] = {
    {"cluster_name", &AgentConfig::ClusterName},
    {"management_cluster_name", &AgentConfig::ManagementClusterName},
    {"provisioner_name", &AgentConfig::ProvisionerName},
    {"resource_uid", &AgentConfig::UID},
    {"org_id", &AgentConfig::OrgID},
    {"zorn_host", &AgentConfig::ZornHost},
    {"image_registry_url", &AgentConfig::ImageRegistryURL},
};

const AgentField* FindAgentField(const std::string& key) {
  for (const auto& f : kAgentFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kAgentFields) {
    if (FoldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

// Decodes a JSON object of text members into an AgentConfig, members applied in order.
Result<AgentConfig> DecodeAgentConfig(const std::string& text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) return Error("cannot decode " + std::string(doc.type_name()) + " into an agent config");
  AgentConfig out;
  for (const auto& [key, value] : doc.items()) {
    const AgentField* f = FindAgentField(key);
    if (f == nullptr || value.is_null()) continue;
    if (!value.is_string()) return Error("cannot decode " + std::string(value.type_name()) + " into field " + f->key);
    out.*(f->field) = value.get<std::string>();
  }
  return out;
}

}  // namespace

Result<AgentConfig> GetAgentDetails(const base::Context& ctx, kube::Interface& client, const std::string& ns) {
  auto cm = client.GetConfigMap(ctx, ns, kStackConfigName);
  if (!cm.ok()) return cm.error();

  // The data map travels as one JSON object (keys in sorted order, text made valid UTF-8), so a
  // key given twice in different letter case resolves the same way every time.
  std::string text;
  try {
    nlohmann::json data = nlohmann::json::object();
    if (cm->data) {
      for (const auto& [k, v] : *cm->data) data[k] = v;
    }
    text = logconfig::DumpJSON(data);
  } catch (const std::exception& e) {
    return Error::Wrap(Error(e.what()), "marshaling stack config map");
  }
  auto agent = DecodeAgentConfig(text);
  if (!agent.ok()) return agent.error().Wrapped("unmarshaling stack config");
  return std::move(agent).value();
}

Result<kube::VersionInfo> DiscoverKubernetesVersion(const Dependencies& deps, const base::Context& ctx,
                                                    std::shared_ptr<const kube::RestConfig> config) {
  auto discovery = deps.newDiscovery(config);
  if (!discovery.ok()) return discovery.error().Wrapped("create discovery client for the config");
  auto version = (*discovery)->ServerVersion(ctx);
  if (!version.ok()) return version.error().Wrapped("discover server version");
  return std::move(version).value();
}

Result<std::vector<std::string>> getDefaultStorageClass(const base::Context& ctx, kube::Interface& client) {
  std::vector<std::string> names;
  kube::ListOptions opts;
  opts.limit = 10;
  for (;;) {
    auto page = client.ListStorageClasses(ctx, opts);
    if (!page.ok()) return page.error();
    for (const auto& sc : page->items) {
      const auto& meta = sc.value("metadata", nlohmann::json::object());
      const auto& annotations = meta.value("annotations", nlohmann::json::object());
      auto is_true = [&](const char* key) {
        auto it = annotations.find(key);
        return it != annotations.end() && it->is_string() && it->get<std::string>() == "true";
      };
      if (is_true(kDefaultClassAnnotation) || is_true(kBetaDefaultClassAnnotation)) {
        names.push_back(meta.value("name", std::string()));
      }
    }
    if (page->continueToken.empty()) break;
    opts.continueToken = page->continueToken;
  }
  return names;
}

Result<ClusterMetadata> readKeshMetadata(const kube::ConfigMap& cm, ClusterMetadata metadata,
                                         bool isWorkloadCluster) {
  metadata.ClusterType = kClusterTypeUnknown;
  const std::string* doc = nullptr;
  if (cm.data) {
    auto it = cm.data->find(kKeshMetadataKey);
    if (it != cm.data->end()) doc = &it->second;
  }
  if (doc == nullptr) return Error("no metadata found in configmap");

  auto parsed = ParseKeshMetadata(*doc);
  if (!parsed.ok()) return parsed.error().Wrapped("parsing KESH Metadata");
  const keshCluster& cluster = parsed->cluster;

  metadata.ClusterType = kClusterTypeUnsupported;
  if (cluster.KubernetesProvider != kProviderLattice) return metadata;

  metadata.KubernetesProvider = cluster.KubernetesProvider;
  metadata.InfrastructureProvider = cluster.KeshInfrastructure.Provider;
  metadata.KeshVersion = cluster.KeshVersion;
  if (AsciiLower(cluster.Edition) == "lumo") metadata.KubernetesProvider = kProviderLatticeCommunity;

  const std::string type = AsciiLower(cluster.ClusterType);
  if (type == kClusterTypeWorkload) {
    if (!isWorkloadCluster) return Error("workload cluster registered as a management cluster");
    metadata.ClusterType = kClusterTypeWorkload;
  } else if (type == kClusterTypeManagement) {
    if (isWorkloadCluster) return Error("management cluster attached as a workload cluster");
    metadata.ClusterType = kClusterTypeManagement;
  } else {
    metadata.ClusterType = kClusterTypeUnsupported;
  }
  return metadata;
}

namespace {

Result<ClusterMetadata> Classify(const Dependencies& deps, const base::Context& ctx,
                                 const std::shared_ptr<const kube::RestConfig>& config,
                                 const std::vector<MetadataOption>& options) {
  if (!config) return Error("config passed cannot be nil");

  auto client_or = deps.newClient(ctx, config);
  if (!client_or.ok()) return client_or.error();
  kube::Interface& client = **client_or;

  auto ns = deps.podNamespace();
  if (!ns.ok()) return ns.error().Wrapped("getting pod namespace");

  auto agent = GetAgentDetails(ctx, client, *ns);
  if (!agent.ok()) return agent.error().Wrapped("getting agent details");

  auto version = DiscoverKubernetesVersion(deps, ctx, config);
  if (!version.ok()) return version.error().Wrapped("get kubernetes server version");

  ClusterMetadata md;
  md.KubeServerVersion = std::make_shared<const kube::VersionInfo>(std::move(version).value());
  md.Agent = *agent;
  MetadataConfig mc;
  for (const auto& opt : options) {
    if (opt) opt(mc);
  }

  const bool isWorkloadCluster = !md.Agent.ClusterName.empty();
  if (isWorkloadCluster && mc.defaultStorageClassesName) {
    auto classes = getDefaultStorageClass(ctx, client);
    if (!classes.ok()) return classes.error().Wrapped("get default storage classes");
    md.DefaultStorageClasses = std::move(classes).value();
  }

  const AgentConfig& a = md.Agent;
  if (a.ManagementClusterName == "aws-hosted") {
    md.KubernetesProvider = kProviderLatticeHosted;
    md.ClusterType = kClusterTypeOther;
    return md;
  }
  if ((a.ManagementClusterName == "aks" && a.ProvisionerName == "aks") ||
      (a.ManagementClusterName == "eks" && a.ProvisionerName == "eks")) {
    md.KubernetesProvider = kProviderManagedLattice;
    md.ClusterType = kClusterTypeOther;
    return md;
  }

  auto kesh = client.GetConfigMap(ctx, kKeshMetadataNamespace, kKeshMetadataName);
  if (kesh.ok()) return readKeshMetadata(*kesh, std::move(md), isWorkloadCluster);
  if (!kube::IsNotFound(kesh.error())) {
    return Error::Wrap(kesh.error(), base::Sprintf("getting config map: %s in namespace: %s", kKeshMetadataName,
                                                   kKeshMetadataNamespace));
  }

  auto auth_ns = client.GetNamespace(ctx, kGuestAuthNamespace);
  if (auth_ns.ok()) {
    if (!isWorkloadCluster) return Error("guest cluster registered as a management cluster");
    md.ClusterType = kClusterTypeGuest;
    md.KubernetesProvider = kProviderLatticeService;
    md.InfrastructureProvider = kInfrastructureStrata;
    return md;
  }

  auto crd = client.GetCustomResourceDefinition(ctx, MarkerCRDName());
  if (crd.ok()) {
    if (isWorkloadCluster) return Error("supervisor cluster attached as a workload cluster");
    md.ClusterType = kClusterTypeSupervisor;
    md.KubernetesProvider = kProviderLatticeService;
    md.InfrastructureProvider = kInfrastructureStrata;
    return md;
  }
  if (!isWorkloadCluster) return Error("unknown management cluster");
  md.ClusterType = kClusterTypeOther;
  return md;
}

}  // namespace

Result<ClusterMetadata> DiscoverClusterMetadata(const Dependencies& deps, const base::Context& ctx,
                                                const std::shared_ptr<const kube::RestConfig>& config,
                                                const std::vector<MetadataOption>& options) {
  return Classify(deps, ctx, config, options);
}

}  // namespace zorn::framework::clustermetadata
