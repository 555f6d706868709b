// Connection settings of a Kubernetes API server and how they are loaded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "http/proxy_selector.h"

namespace zorn::kube {

// An exec credential plugin (client.authentication.k8s.io/v1 or v1beta1).
struct ExecConfig {
  std::string api_version;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string interactive_mode;
  bool provide_cluster_info = false;
};

struct RESTConfig {
  std::string host;      // "https://host:port"
  std::string api_path;  // usually empty
  // Authentication.
  std::string bearer_token;
  std::string bearer_token_file;  // re-read when it changes (service-account token rotation)
  std::string username, password;
  std::string cert_data, key_data;  // PEM client certificate and key
  std::optional<ExecConfig> exec;
  // TLS.
  std::string ca_data;  // PEM
  bool insecure = false;
  std::string tls_server_name;
  // Client-side rate limit; 0 means "not set".
  float qps = 0;
  int burst = 0;
  std::string user_agent;
  // Bound of one request; 0 means none (the caller's context bounds it).
  int64_t timeout_millis = 0;
  // The proxy of the API server's requests; none: no proxy. The loaders below take it from the
  // environment (http::ProxyFromEnvironment), as Kubernetes clients do.
  std::optional<http::ProxySelector> proxy;
};

// The default client-side rate limit applied when a configuration sets none.
inline constexpr float kDefaultQPS = 20;
inline constexpr int kDefaultBurst = 30;

// Folder of the mounted service-account token and CA certificate.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// Loads the configuration as the client library's usual rules say: in-cluster when KUBECONFIG
// is empty and the service variables are present, else the kubeconfig files of KUBECONFIG, else
// $HOME/.kube/config (the home folder from the user database when HOME is unset); a missing rate
// limit becomes 20 requests/s with bursts of 30. Variables and files are read through `env`.
base::Result<std::shared_ptr<RESTConfig>> LoadRESTConfig(const base::Environment& env);

// The configuration of a Pod's service account. Fails when the service variables are unset or
// the token cannot be read.
base::Result<std::shared_ptr<RESTConfig>> InClusterConfig(const base::Environment& env);

// The current context of the given kubeconfig files, merged in order (the first file that
// defines an entry or the current context wins). Missing files are skipped.
base::Result<std::shared_ptr<RESTConfig>> LoadKubeconfigFiles(const base::Environment& env,
                                                              const std::vector<std::string>& paths);

}  // namespace zorn::kube
