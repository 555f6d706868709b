// The namespace of this program's own Pod.
#pragma once

#include <string>

#include "base/environment.h"
#include "base/error.h"

namespace zorn::kube {

inline constexpr const char* kServiceAccountNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The environment variable "POD_NAMESPACE" when non-empty; otherwise the whole content (not
// trimmed) of the service-account namespace file. Errors:
//   "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat <file>: ..."
//   "check namespace file: stat <file>: ..." (the file exists but cannot be examined)
//   "read namespace file: open <file>: ..." / "read namespace file: read <file>: ..."
base::Result<std::string> GetPodNamespace(const base::Environment& env);

}  // namespace zorn::kube
