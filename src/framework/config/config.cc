#include "framework/config/config.h"

namespace zorn::framework::config {

Config DefaultConfig(const base::Environment& env) {
  Config c;
  c.AtriumConfig = std::make_shared<atrium::AtriumConfig>(atrium::DefaultAtriumConfig(env));
  c.AuthConfig = std::make_shared<auth::AuthConfig>(auth::DefaultAuthConfig(env));
  c.ProxyConfig = std::make_shared<proxy::ProxyConfig>(proxy::DefaultProxyConfig(env));
  c.ImagePullSecretConfig =
      std::make_shared<imageregistry::ImagePullSecretConfig>(imageregistry::DefaultImagePullSecretConfig(env));
  c.MetricsBindPort = ":8080";
  c.Log = logconfig::DefaultConfig();
  c.ClusterType = "workload";
  return c;
}

flags::FlagSet Config::Flags(const base::Environment& env) {
  AtriumConfig = std::make_shared<atrium::AtriumConfig>();
  AuthConfig = std::make_shared<auth::AuthConfig>();
  ProxyConfig = std::make_shared<proxy::ProxyConfig>();
  ImagePullSecretConfig = std::make_shared<imageregistry::ImagePullSecretConfig>();

  flags::FlagSet fs("app-flags");
  fs.AddFlagSet(AtriumConfig->Flags(env));
  fs.AddFlagSet(AuthConfig->Flags(env));
  fs.AddFlagSet(ProxyConfig->Flags(env));
  fs.AddFlagSet(ImagePullSecretConfig->Flags(env));
  fs.String(&MetricsBindPort, "metrics-bind-port", ":8080",
            "Specify which port to bind to for serving prometheus metrics.");
  fs.String(&ClusterType, "cluster-type", "workload", "The type of cluster (workload)");
  fs.AddFlagSet(Log.Flags());
  return fs;
}

}  // namespace zorn::framework::config
