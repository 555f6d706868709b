// Connection settings of a Kubernetes API server and how they are loaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorn::kube {

// An exec credential plugin (client.authentication.k8s.io/v1 or v1beta1).
struct ExecConfig {
  std::string apiVersion;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string interactiveMode;
  bool provideClusterInfo = false;
};

struct RestConfig {
  std::string host;           // "https://host:port"
  std::string apiPath;        // usually empty
  // Authentication.
  std::string bearerToken;
  std::string bearerTokenFile;  // re-read when it changes (service-account token rotation)
  std::string username, password;
  std::string certData, keyData;  // PEM client certificate and key
  std::optional<ExecConfig> exec;
  // TLS.
  std::string caData;  // PEM
  bool insecure = false;
  std::string tlsServerName;
  // Client-side rate limit; 0 means "not set".
  float qps = 0;
  int burst = 0;
  std::string userAgent;
  // Bound of one request; 0 means none (the caller's context bounds it).
  int64_t timeoutMillis = 0;
};

// The default client-side rate limit applied when a configuration sets none.
inline constexpr float kDefaultQPS = 20;
inline constexpr int kDefaultBurst = 30;

// What LoadRestConfig reads from its surroundings; tests replace the pieces.
struct LoadEnvironment {
  // Value of an environment variable; empty when unset.
  std::function<std::string(const std::string&)> getenv;
  // Home directory of the current user from the user database.
  std::function<base::Result<std::string>()> userHome;
  // Folder of the mounted service-account token, CA certificate and namespace.
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

  // The process environment and the real user database.
  static LoadEnvironment System();
};

// Loads the configuration as the client library's usual rules say: in-cluster when KUBECONFIG
// is empty and the service variables are present, else the kubeconfig files of KUBECONFIG, else
// $HOME/.kube/config; a missing rate limit becomes 20 requests/s with bursts of 30.
base::Result<std::shared_ptr<RestConfig>> LoadRestConfig();
base::Result<std::shared_ptr<RestConfig>> LoadRestConfig(const LoadEnvironment& env);

// The configuration of a Pod's service account. Fails when the service variables are unset or
// the token cannot be read.
base::Result<std::shared_ptr<RestConfig>> InClusterConfig(const LoadEnvironment& env);

// The current context of the given kubeconfig files, merged in order (the first file that
// defines an entry or the current context wins). Missing files are skipped.
base::Result<std::shared_ptr<RestConfig>> LoadKubeconfigFiles(const std::vector<std::string>& paths);

}  // namespace zorn::kube
