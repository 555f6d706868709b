#include "bootstrapper/config/config.h"

namespace zorn::bootstrapper::config {

BootstrapperConfig DefaultBootstrapperConfig(const base::Environment& env) {
  BootstrapperConfig c;
  c.zorn_cfg = framework::config::DefaultConfig(env);
  c.scheme = std::make_shared<kube::Scheme>();
  return c;
}

flags::FlagSet BootstrapperConfig::Flags(const base::Environment& env) {
  flags::FlagSet fs("zorn-bootstrapper-flags");
  fs.AddFlagSet(zorn_cfg.Flags(env));
  return fs;
}

}  // namespace zorn::bootstrapper::config
