// Connection settings of a Kubernetes API server and how they are loaded.
#pragma once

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
};

// Loads the configuration as the client library's usual rules say: in-cluster when KUBECONFIG
// is empty and the service variables are present, else the kubeconfig files of KUBECONFIG, else
// $HOME/.kube/config; a missing rate limit becomes 20 requests/s with bursts of 30.
base::Result<std::shared_ptr<RestConfig>> LoadRestConfig();

}  // namespace zorn::kube
