#include "framework/proxy/settings.h"

namespace zorn::framework::proxy {

ProxyConfig DefaultProxyConfig(const base::Environment& env) {
  ProxyConfig c;
  const std::string ns = env.GetOrEmpty("POD_NAMESPACE");
  c.ProxySecretNamespace = !ns.empty() ? ns : "corvid-system-yarrow";
  c.ProxySecretName = "zorn-proxy-secret";
  return c;
}

flags::FlagSet ProxyConfig::Flags(const base::Environment& env) {
  const ProxyConfig d = DefaultProxyConfig(env);
  *this = d;
  flags::FlagSet fs("proxy-flags");
  fs.String(&ProxySecretNamespace, "proxy-secret-namespace", d.ProxySecretNamespace,
            "Namespace in which proxy configuration secret resides");
  fs.String(&ProxySecretName, "proxy-secret-name", d.ProxySecretName, "Name of secret in which proxy configuration resides");
  return fs;
}

}  // namespace zorn::framework::proxy
