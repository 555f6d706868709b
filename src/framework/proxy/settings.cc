/*
 * Supplies the default namespace and name of the proxy Secret and exposes both as flags.
 */
#include "framework/proxy/settings.h"

namespace zorn::framework::proxy {

ProxyConfig DefaultProxyConfig(const base::Environment& env) {
  ProxyConfig c;
  const std::string ns = env.GetOrEmpty("POD_NAMESPACE");
  // Used when POD_NAMESPACE yields an empty string.
  c.proxy_secret_namespace = !ns.empty() ? ns : "corvid-system-yarrow";
  c.proxy_secret_name = "zorn-proxy-secret";
  return c;
}

flags::FlagSet ProxyConfig::Flags(const base::Environment& env) {
  const ProxyConfig d = DefaultProxyConfig(env);
  *this = d;
  flags::FlagSet fs("proxy-flags");
  // The flag set keeps a pointer into this record, so the record must stay in place while flags
  // are parsed.
  fs.String(&proxy_secret_namespace, "proxy-secret-namespace", d.proxy_secret_namespace,
            "Namespace in which proxy configuration secret resides");
  fs.String(&proxy_secret_name, "proxy-secret-name", d.proxy_secret_name,
            "Name of secret in which proxy configuration resides");
  return fs;
}

}  // namespace zorn::framework::proxy
