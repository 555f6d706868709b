// The framework configuration: every group of settings an agent of this family is built from.
#pragma once

#include <memory>
#include <string>

#include "base/environment.h"
#include "flags/flag_set.h"
#include "framework/atrium/settings.h"
#include "framework/auth/settings.h"
#include "framework/imageregistry/settings.h"
#include "framework/proxy/settings.h"
#include "logconfig/config.h"

namespace zorn::framework::config {

struct Config {
  std::shared_ptr<atrium::AtriumConfig> atrium_config;
  std::shared_ptr<auth::AuthConfig> auth_config;
  std::shared_ptr<proxy::ProxyConfig> proxy_config;
  std::shared_ptr<imageregistry::ImagePullSecretConfig> image_pull_secret_config;
  std::string metrics_bind_port;  // accepted and stored; no metrics are served
  logconfig::Config log;
  std::string cluster_type;

  // The flag set "app-flags": fresh connection, access-token, proxy and image-pull records with
  // their flags (in that order, first definition of a name wins), then --metrics-bind-port and
  // --cluster-type, then the log flags. The defaults of `env` are written into the records first.
  flags::FlagSet Flags(const base::Environment& env);
};

// Every group at its defaults read from `env`; MetricsBindPort ":8080", ClusterType "workload".
Config DefaultConfig(const base::Environment& env);

}  // namespace zorn::framework::config
