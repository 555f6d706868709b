// The product metadata document ("metadata.yaml" of the "kesh-metadata" ConfigMap).
#pragma once

#include <string>

#include "base/error.h"

namespace zorn::framework::clustermetadata {

struct KeshInfrastructure {
  std::string provider;  // "provider"
};

struct KeshCluster {
  std::string name;                        // "name"
  std::string cluster_type;                // "type"
  std::string kubernetes_provider;         // "kubernetesProvider"
  std::string kesh_version;                // "keshVersion"
  std::string edition;                     // "edition"
  KeshInfrastructure kesh_infrastructure;  // "infrastructure"
};

struct KeshMetadata {
  KeshCluster cluster;  // "cluster"
};

// Decodes the document leniently: unknown keys are ignored, missing or null keys leave fields
// empty, scalars are taken as text. Fails on invalid YAML and on a value of the wrong shape (a
// list or mapping where text is expected, or the reverse).
base::Result<KeshMetadata> ParseKeshMetadata(const std::string& yaml);

// ASCII lower case.
std::string AsciiLower(std::string s);

}  // namespace zorn::framework::clustermetadata
