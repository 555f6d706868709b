// Settings naming the proxy Secret.
#pragma once

#include <string>

#include "base/environment.h"
#include "flags/flag_set.h"

namespace zorn::framework::proxy {

struct ProxyConfig {
  std::string proxy_secret_namespace;
  std::string proxy_secret_name;

  // The flag set "proxy-flags" bound to this record; the defaults of `env` are written into it
  // first.
  flags::FlagSet Flags(const base::Environment& env);
};

// Secret "zorn-proxy-secret" in "POD_NAMESPACE" of `env`, else in "corvid-system-yarrow".
ProxyConfig DefaultProxyConfig(const base::Environment& env);

}  // namespace zorn::framework::proxy
