#include "framework/config/config.h"

namespace zorn::framework::config {

Config DefaultConfig() {
  Config c;
  c.AtriumConfig = std::make_shared<atrium::AtriumConfig>(atrium::DefaultAtriumConfig());
  c.AuthConfig = std::make_shared<auth::AuthConfig>(auth::DefaultAuthConfig());
  c.ProxyConfig = std::make_shared<proxy::ProxyConfig>(proxy::DefaultProxyConfig());
  c.ImagePullSecretConfig =
      std::make_shared<imageregistry::ImagePullSecretConfig>(imageregistry::DefaultImagePullSecretConfig());
  c.MetricsBindPort = ":8080";
  c.Log = logconfig::DefaultConfig();
  c.ClusterType = "workload";
  return c;
}

flags::FlagSet Config::Flags() {
  AtriumConfig = std::make_shared<atrium::AtriumConfig>();
  AuthConfig = std::make_shared<auth::AuthConfig>();
  ProxyConfig = std::make_shared<proxy::ProxyConfig>();
  ImagePullSecretConfig = std::make_shared<imageregistry::ImagePullSecretConfig>();

  flags::FlagSet fs("app-flags");
  fs.AddFlagSet(AtriumConfig->Flags());
  fs.AddFlagSet(AuthConfig->Flags());
  fs.AddFlagSet(ProxyConfig->Flags());
  fs.AddFlagSet(ImagePullSecretConfig->Flags());
  fs.String(&MetricsBindPort, "metrics-bind-port", ":8080",
            "Specify which port to bind to for serving prometheus metrics.");
  fs.String(&ClusterType, "cluster-type", "workload", "The type of cluster (workload)");
  fs.AddFlagSet(Log.Flags());
  return fs;
}

}  // namespace zorn::framework::config
