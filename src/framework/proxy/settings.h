// Settings naming the proxy Secret.
#pragma once

#include <string>

namespace zorn::framework::proxy {

struct ProxyConfig {
  std::string ProxySecretNamespace;
  std::string ProxySecretName;
};

}  // namespace zorn::framework::proxy
