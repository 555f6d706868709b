/*
 * Works out what kind of Kubernetes cluster the agent runs in, from objects read through the
 * client that Dependencies supplies. Classify first gathers the agent's settings, the server
 * version and, on request, the default storage classes, then tries its tests in a fixed order, and
 * the first that matches decides the result. Whether the settings name a cluster tells a workload
 * cluster from a management cluster, and several tests fail when their finding contradicts that.
 * The remaining functions each supply one of these inputs or interpret the product metadata
 * document.
 */
#include "framework/clustermetadata/metadata.h"

#include <utility>

#include "base/status_macros.h"
#include "framework/clustermetadata/kesh_metadata.h"
#include "logconfig/json_text.h"

namespace zorn::framework::clustermetadata {

using base::Error;
using base::Result;

// Kubernetes names a custom resource definition "<plural>.<group>", so this must be the full
// object name for the lookup in Classify to find it.
std::string MarkerCRDName() { return std::string("kuberneteslicenses.") + kLicensingGroup; }

MetadataOption WithDefaultStorageClassesName() {
  return [](MetadataConfig& c) { c.default_storage_classes_name = true; };
}

// Uses the same member names as kAgentFields, so the output can be decoded again; note that `uid`
// travels as "resource_uid". Empty fields are written as empty strings, except the registry URL,
// which is left out.
nlohmann::json AgentConfig::ToJSON() const {
  nlohmann::json j = {
      {"cluster_name", cluster_name},
      {"management_cluster_name", management_cluster_name},
      {"provisioner_name", provisioner_name},
      {"resource_uid", uid},
      {"org_id", org_id},
      {"zorn_host", zorn_host},
  };
  if (!image_registry_url.empty()) j["image_registry_url"] = image_registry_url;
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
  // Bytes left over mean the key is longer than the name: "org_id2" does not match "org_id".
  return i == key.size();
}

struct AgentField {
  const char* key;
  std::string AgentConfig::*field;
};

// Pairs each JSON member with the field it fills. The keys must stay lower-case ASCII, because
// FoldEquals lowers only the incoming key.
constexpr AgentField kAgentFields[] = {
    {"cluster_name", &AgentConfig::cluster_name},
    {"management_cluster_name", &AgentConfig::management_cluster_name},
    {"provisioner_name", &AgentConfig::provisioner_name},
    {"resource_uid", &AgentConfig::uid},
    {"org_id", &AgentConfig::org_id},
    {"zorn_host", &AgentConfig::zorn_host},
    {"image_registry_url", &AgentConfig::image_registry_url},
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
  // The ordered variant keeps members in the order of the text, which decides which of two
  // spellings of a key wins.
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
    // Unknown keys and nulls are skipped, so a null leaves a value set by an earlier spelling in
    // place. An empty string does overwrite it.
    if (f == nullptr || value.is_null()) continue;
    if (!value.is_string()) return Error("cannot decode " + std::string(value.type_name()) + " into field " + f->key);
    // The last match wins. Upper-case letters sort before lower-case ones, so of "ORG_ID": "1" and
    // "org_id": "2" the second is applied last and org_id becomes "2".
    out.*(f->field) = value.get<std::string>();
  }
  return out;
}

}  // namespace

Result<AgentConfig> GetAgentDetails(const base::Context& ctx, kube::Interface& client, const std::string& ns) {
  ZORN_ASSIGN_OR_RETURN(auto cm, client.GetConfigMap(ctx, ns, kStackConfigName));

  // The data map travels as one JSON object (keys in sorted order, text made valid UTF-8), so a
  // key given twice in different letter case resolves the same way every time.
  std::string text;
  try {
    nlohmann::json data = nlohmann::json::object();
    if (cm.data) {
      for (const auto& [k, v] : *cm.data) data[k] = v;
    }
    text = logconfig::DumpJSON(data);
  } catch (const std::exception& e) {
    return Error::Wrap(Error(e.what()), "marshaling stack config map");
  }
  ZORN_ASSIGN_OR_RETURN(auto agent, DecodeAgentConfig(text), "unmarshaling stack config");
  return agent;
}

Result<kube::VersionInfo> DiscoverKubernetesVersion(const Dependencies& deps, const base::Context& ctx,
                                                    std::shared_ptr<const kube::RESTConfig> config) {
  ZORN_ASSIGN_OR_RETURN(auto discovery, deps.new_discovery(std::move(config)),
                        "create discovery client for the config");
  ZORN_ASSIGN_OR_RETURN(auto version, discovery->ServerVersion(ctx), "discover server version");
  return version;
}

// Collects the names of the classes marked as default; several may be marked, and none gives an
// empty list. An error on a later page discards the names found so far.
Result<std::vector<std::string>> GetDefaultStorageClass(const base::Context& ctx, kube::Interface& client) {
  std::vector<std::string> names;
  kube::ListOptions opts;
  opts.limit = 10;
  // Follows the continue token until the server returns an empty one. With 23 classes, pages of
  // 10, 10 and 3 would take three requests.
  for (;;) {
    ZORN_ASSIGN_OR_RETURN(auto page, client.ListStorageClasses(ctx, opts));
    for (const auto& sc : page.items) {
      const auto& meta = sc.value("metadata", nlohmann::json::object());
      const auto& annotations = meta.value("annotations", nlohmann::json::object());
      auto is_true = [&](const char* key) {
        auto it = annotations.find(key);
        // Only the string "true" counts; "True" or a JSON boolean does not. A class carrying both
        // annotations is still added once.
        return it != annotations.end() && it->is_string() && it->get<std::string>() == "true";
      };
      if (is_true(kDefaultClassAnnotation) || is_true(kBetaDefaultClassAnnotation)) {
        names.push_back(meta.value("name", std::string()));
      }
    }
    if (page.continue_token.empty()) break;
    opts.continue_token = page.continue_token;
  }
  return names;
}

// Fills in `metadata`, which arrives with the agent settings and version already set, from the
// product document. `is_workload_cluster` is what the agent settings claim, and the type in the
// document has to agree with it.
Result<ClusterMetadata> ReadKeshMetadata(const kube::ConfigMap& cm, ClusterMetadata metadata,
                                         bool is_workload_cluster) {
  metadata.cluster_type = kClusterTypeUnknown;
  // A null pointer means the key is absent. A key with empty text is still handed to the parser.
  const std::string* doc = nullptr;
  if (cm.data) {
    auto it = cm.data->find(kKeshMetadataKey);
    if (it != cm.data->end()) doc = &it->second;
  }
  if (doc == nullptr) return Error("no metadata found in configmap");

  ZORN_ASSIGN_OR_RETURN(auto parsed, ParseKeshMetadata(*doc), "parsing KESH Metadata");
  const KeshCluster& cluster = parsed.cluster;

  metadata.cluster_type = kClusterTypeUnsupported;
  // Another provider is not an error: the result is marked unsupported and its provider and
  // version fields stay as they came in.
  if (cluster.kubernetes_provider != kProviderLattice) return metadata;

  metadata.kubernetes_provider = cluster.kubernetes_provider;
  metadata.infrastructure_provider = cluster.kesh_infrastructure.provider;
  metadata.kesh_version = cluster.kesh_version;
  // The edition is compared in lower case, so "Lumo" also replaces the provider copied just above.
  if (AsciiLower(cluster.edition) == "lumo") metadata.kubernetes_provider = kProviderLatticeCommunity;

  const std::string type = AsciiLower(cluster.cluster_type);
  if (type == kClusterTypeWorkload) {
    if (!is_workload_cluster) return Error("workload cluster registered as a management cluster");
    metadata.cluster_type = kClusterTypeWorkload;
  } else if (type == kClusterTypeManagement) {
    if (is_workload_cluster) return Error("management cluster attached as a workload cluster");
    metadata.cluster_type = kClusterTypeManagement;
  } else {
    // An unrecognised type is reported as unsupported too, but here the provider and version
    // fields are kept.
    metadata.cluster_type = kClusterTypeUnsupported;
  }
  return metadata;
}

namespace {

Result<ClusterMetadata> Classify(const Dependencies& deps, const base::Context& ctx,
                                 const std::shared_ptr<const kube::RESTConfig>& config,
                                 const std::vector<MetadataOption>& options) {
  if (!config) return Error("config passed cannot be nil");

  // `client_ptr` owns the client for the rest of the function; `client` is only a reference into
  // it.
  ZORN_ASSIGN_OR_RETURN(auto client_ptr, deps.new_client(ctx, config));
  kube::Interface& client = *client_ptr;

  ZORN_ASSIGN_OR_RETURN(auto ns, deps.pod_namespace(), "getting pod namespace");

  ZORN_ASSIGN_OR_RETURN(auto agent, GetAgentDetails(ctx, client, ns), "getting agent details");

  ZORN_ASSIGN_OR_RETURN(auto version, DiscoverKubernetesVersion(deps, ctx, config), "get kubernetes server version");

  ClusterMetadata md;
  md.kube_server_version = std::make_shared<const kube::VersionInfo>(std::move(version));
  md.agent = agent;
  MetadataConfig mc;
  // Options run in the order given, so a later one can override an earlier one. Empty functions
  // are skipped.
  for (const auto& opt : options) {
    if (opt) opt(mc);
  }

  // A non-empty cluster name marks a workload cluster. It is kept as a separate bool because `md`
  // is moved away when the metadata document is read below.
  const bool is_workload_cluster = !md.agent.cluster_name.empty();
  if (is_workload_cluster && mc.default_storage_classes_name) {
    ZORN_ASSIGN_OR_RETURN(md.default_storage_classes, GetDefaultStorageClass(ctx, client),
                          "get default storage classes");
  }

  const AgentConfig& a = md.agent;
  if (a.management_cluster_name == "aws-hosted") {
    md.kubernetes_provider = kProviderLatticeHosted;
    md.cluster_type = kClusterTypeOther;
    return md;
  }
  // Both names must agree: "aks" with "aks" matches, while "aks" with "eks" goes on to the lookups
  // below.
  if ((a.management_cluster_name == "aks" && a.provisioner_name == "aks") ||
      (a.management_cluster_name == "eks" && a.provisioner_name == "eks")) {
    md.kubernetes_provider = kProviderManagedLattice;
    md.cluster_type = kClusterTypeOther;
    return md;
  }

  auto kesh = client.GetConfigMap(ctx, kKeshMetadataNamespace, kKeshMetadataName);
  if (kesh.ok()) return ReadKeshMetadata(*kesh, std::move(md), is_workload_cluster);
  // Only a missing config map lets the search continue. Any other failure ends it, since a product
  // cluster whose document could not be read would otherwise be classified by the later tests.
  if (!kube::IsNotFound(kesh.error())) {
    return Error::Wrap(kesh.error(), base::Sprintf("getting config map: %s in namespace: %s", kKeshMetadataName,
                                                   kKeshMetadataNamespace));
  }

  auto auth_ns = client.GetNamespace(ctx, kGuestAuthNamespace);
  if (auth_ns.ok()) {
    if (!is_workload_cluster) return Error("guest cluster registered as a management cluster");
    md.cluster_type = kClusterTypeGuest;
    md.kubernetes_provider = kProviderLatticeService;
    md.infrastructure_provider = kInfrastructureStrata;
    return md;
  }

  auto crd = client.GetCustomResourceDefinition(ctx, MarkerCRDName());
  if (crd.ok()) {
    if (is_workload_cluster) return Error("supervisor cluster attached as a workload cluster");
    md.cluster_type = kClusterTypeSupervisor;
    md.kubernetes_provider = kProviderLatticeService;
    md.infrastructure_provider = kInfrastructureStrata;
    return md;
  }
  // Nothing identified the cluster. That is acceptable for a workload cluster, reported as "other"
  // with no provider set here, but a management cluster has to be of a known kind.
  if (!is_workload_cluster) return Error("unknown management cluster");
  md.cluster_type = kClusterTypeOther;
  return md;
}

}  // namespace

Result<ClusterMetadata> DiscoverClusterMetadata(const Dependencies& deps, const base::Context& ctx,
                                                const std::shared_ptr<const kube::RESTConfig>& config,
                                                const std::vector<MetadataOption>& options) {
  return Classify(deps, ctx, config, options);
}

}  // namespace zorn::framework::clustermetadata
