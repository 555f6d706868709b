// The checks of cluster access: where the configuration comes from, whether the API server
// answers (version, discovery). The rights are in rights.h.
#pragma once

#include <memory>
#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "diagnose/check.h"
#include "kube/client.h"
#include "kube/rest_config.h"

namespace zorn::diagnose {

// Where the REST configuration comes from, as LoadRESTConfig chooses it.
struct RESTSource {
  bool in_cluster = false;
  // The kubeconfig files, in merge order, and the current context they name ("" when none).
  std::vector<std::string> files;
  std::string context;
  // The variables the API server's proxy is read from, for an https and an http server:
  // "HTTPS_PROXY" (or "https_proxy" when only that one is set) and "HTTP_PROXY" (or "http_proxy").
  std::string https_proxy_variable = "HTTPS_PROXY";
  std::string http_proxy_variable = "HTTP_PROXY";
};

// Reads the choice LoadRESTConfig makes from `env`: in-cluster when KUBECONFIG is empty and the
// service variables are present, else the files of KUBECONFIG, else $HOME/.kube/config.
RESTSource DescribeRESTSource(const base::Environment& env);

// "cluster.config": the Pod's namespace and the REST configuration. A warning when the
// configuration's proxy (the proxy variables of the environment, as Kubernetes clients read them)
// takes the API server's requests: the finding names the proxy and the server's host, the fix the
// NO_PROXY entries that exempt it (for the in-cluster configuration also ".svc" and
// ".cluster.local", the names of the cluster's Services), those the list does not cover yet.
Check CheckClusterConfig(const base::Result<std::string>& pod_namespace, const RESTSource& source,
                         const base::Result<std::shared_ptr<kube::RESTConfig>>& config);

// "cluster.api": the client (made by reading discovery) and the server's version.
Check CheckAPIServer(const std::string& host, const base::Result<std::shared_ptr<kube::Interface>>& client,
                     const base::Result<kube::VersionInfo>& version);

}  // namespace zorn::diagnose
