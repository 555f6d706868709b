/*
 * Finds the Pod's namespace, preferring the environment variable, so the file is not touched when
 * that is set.
 */
#include "kube/pod_namespace.h"

#include <cerrno>

namespace zorn::kube {

base::Result<std::string> GetPodNamespace(const base::Environment& env) {
  std::string ns = env.GetOrEmpty("POD_NAMESPACE");
  if (!ns.empty()) return ns;
  const std::string path = kServiceAccountNamespaceFile;
  // Examined before reading so that a missing file can be reported as not running in a cluster.
  if (int err = env.Stat(path); err != 0) {
    base::Error cause = base::PathError("stat", path, err);
    if (err == ENOENT) return cause.Wrapped("not running in-cluster, please set environment variable 'POD_NAMESPACE'");
    return cause.Wrapped("check namespace file");
  }
  base::FileContent content = env.ReadFile(path);
  if (!content.ok())
    return base::PathError(content.failed_call, path, content.error_number).Wrapped("read namespace file");
  return std::move(content.text);
}

}  // namespace zorn::kube
