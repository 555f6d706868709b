// Settings naming the proxy Secret.
#pragma once

#include <string>

#include "flags/flag_set.h"

namespace zorn::framework::proxy {

struct ProxyConfig {
  std::string ProxySecretNamespace;
  std::string ProxySecretName;

  // The flag set "proxy-flags" bound to this record; the defaults are written into it first.
  flags::FlagSet Flags();
};

// Secret "zorn-proxy-secret" in "POD_NAMESPACE", else in "corvid-system-yarrow".
ProxyConfig DefaultProxyConfig();

}  // namespace zorn::framework::proxy
