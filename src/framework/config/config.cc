/*
 * Assembles the framework configuration, either filled with defaults from the environment or bound
 * to command-line flags. Both ways allocate new records for the four shared groups.
 */
#include "framework/config/config.h"

namespace zorn::framework::config {

Config DefaultConfig(const base::Environment& env) {
  Config c;
  c.atrium_config = std::make_shared<atrium::AtriumConfig>(atrium::DefaultAtriumConfig(env));
  c.auth_config = std::make_shared<auth::AuthConfig>(auth::DefaultAuthConfig(env));
  c.proxy_config = std::make_shared<proxy::ProxyConfig>(proxy::DefaultProxyConfig(env));
  c.image_pull_secret_config =
      std::make_shared<imageregistry::ImagePullSecretConfig>(imageregistry::DefaultImagePullSecretConfig(env));
  c.metrics_bind_port = ":8080";
  c.log = logconfig::DefaultConfig();
  c.cluster_type = "workload";
  return c;
}

flags::FlagSet Config::Flags(const base::Environment& env) {
  // Replacing the pointers drops values loaded earlier, while copies of this Config keep the old
  // records.
  atrium_config = std::make_shared<atrium::AtriumConfig>();
  auth_config = std::make_shared<auth::AuthConfig>();
  proxy_config = std::make_shared<proxy::ProxyConfig>();
  image_pull_secret_config = std::make_shared<imageregistry::ImagePullSecretConfig>();

  flags::FlagSet fs("app-flags");
  fs.AddFlagSet(atrium_config->Flags(env));
  fs.AddFlagSet(auth_config->Flags(env));
  fs.AddFlagSet(proxy_config->Flags(env));
  fs.AddFlagSet(image_pull_secret_config->Flags(env));
  // The flag set receives addresses of this object's own members, so the Config must stay alive
  // and in place until parsing is done.
  fs.String(&metrics_bind_port, "metrics-bind-port", ":8080",
            "Specify which port to bind to for serving prometheus metrics.");
  fs.String(&cluster_type, "cluster-type", "workload", "The type of cluster (workload)");
  fs.AddFlagSet(log.Flags());
  return fs;
}

}  // namespace zorn::framework::config
