/*
 * Builds the starting configuration from the environment and derives from its framework part the
 * request timeout and the command-line flags.
 */
#include "bootstrapper/config/config.h"

namespace zorn::bootstrapper::config {

BootstrapperConfig DefaultBootstrapperConfig(const base::Environment& env) {
  BootstrapperConfig c;
  c.zorn_cfg = framework::config::DefaultConfig(env);
  c.scheme = std::make_shared<kube::Scheme>();
  return c;
}

std::chrono::milliseconds BootstrapperConfig::RequestTimeout() const {
  if (!zorn_cfg.atrium_config || zorn_cfg.atrium_config->request_timeout.count() <= 0) {
    return std::chrono::milliseconds(0);
  }
  // Plain truncation would turn a positive timeout below one millisecond into zero, which means no
  // bound.
  return std::chrono::ceil<std::chrono::milliseconds>(zorn_cfg.atrium_config->request_timeout);
}

flags::FlagSet BootstrapperConfig::Flags(const base::Environment& env) {
  flags::FlagSet fs("zorn-bootstrapper-flags");
  fs.AddFlagSet(zorn_cfg.Flags(env));
  return fs;
}

}  // namespace zorn::bootstrapper::config
