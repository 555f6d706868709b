#include "framework/proxy/settings.h"

#include <cstdlib>

namespace zorn::framework::proxy {

ProxyConfig DefaultProxyConfig() {
  ProxyConfig c;
  const char* ns = std::getenv("POD_NAMESPACE");
  c.ProxySecretNamespace = (ns != nullptr && *ns != '\0') ? ns : "corvid-system-yarrow";
  c.ProxySecretName = "zorn-proxy-secret";
  return c;
}

flags::FlagSet ProxyConfig::Flags() {
  const ProxyConfig d = DefaultProxyConfig();
  *this = d;
  flags::FlagSet fs("proxy-flags");
  fs.String(&ProxySecretNamespace, "proxy-secret-namespace", d.ProxySecretNamespace,
            "Namespace in which proxy configuration secret resides");
  fs.String(&ProxySecretName, "proxy-secret-name", d.ProxySecretName, "Name of secret in which proxy configuration resides");
  return fs;
}

}  // namespace zorn::framework::proxy
