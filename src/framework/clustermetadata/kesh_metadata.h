// The product metadata document ("metadata.yaml" of the "kesh-metadata" ConfigMap).
#pragma once

#include <string>

#include "base/error.h"

namespace zorn::framework::clustermetadata {

struct keshInfrastructure {
  std::string Provider;  // "provider"
};

struct keshCluster {
  std::string Name;                       // "name"
  std::string ClusterType;                // "type"
  std::string KubernetesProvider;         // "kubernetesProvider"
  std::string KeshVersion;                // "keshVersion"
  std::string Edition;                    // "edition"
  keshInfrastructure KeshInfrastructure;  // "infrastructure"
};

struct keshMetadata {
  keshCluster cluster;  // "cluster"
};

// Decodes the document leniently: unknown keys are ignored, missing or null keys leave fields
// empty, scalars are taken as text. Fails on invalid YAML and on a value of the wrong shape (a
// list or mapping where text is expected, or the reverse).
base::Result<keshMetadata> ParseKeshMetadata(const std::string& yaml);

// ASCII lower case.
std::string AsciiLower(std::string s);

}  // namespace zorn::framework::clustermetadata
