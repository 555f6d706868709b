#include "bootstrapper/config/config.h"

namespace zorn::bootstrapper::config {

BootstrapperConfig DefaultBootstrapperConfig() {
  BootstrapperConfig c;
  c.zornCfg = framework::config::DefaultConfig();
  c.scheme = std::make_shared<kube::Scheme>();
  c.ipsConfig = framework::imageregistry::DefaultImagePullSecretConfig();
  return c;
}

flags::FlagSet BootstrapperConfig::Flags() {
  flags::FlagSet fs("zorn-bootstrapper-flags");
  fs.AddFlagSet(zornCfg.Flags());
  fs.AddFlagSet(ipsConfig.Flags());
  return fs;
}

}  // namespace zorn::bootstrapper::config
