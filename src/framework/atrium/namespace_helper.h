// The namespace of this program's own Pod.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace zorn::framework::atrium {

inline constexpr const char* kServiceAccountNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// Where the namespace is looked up; tests replace both.
struct PodNamespaceSource {
  // The value of an environment variable, empty when unset.
  std::function<std::string(const std::string&)> getenv;
  std::string namespace_file = kServiceAccountNamespaceFile;
};

// The process environment and the service-account namespace file.
PodNamespaceSource OSPodNamespaceSource();

// The environment variable "POD_NAMESPACE" when non-empty; otherwise the whole content (not
// trimmed) of the service-account namespace file. Errors:
//   "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat <file>: ..."
//   "check namespace file: stat <file>: ..." (the file exists but cannot be examined)
//   "read namespace file: open <file>: ..." / "read namespace file: read <file>: ..."
base::Result<std::string> GetPodNamespace();
base::Result<std::string> GetPodNamespace(const PodNamespaceSource& source);

}  // namespace zorn::framework::atrium
