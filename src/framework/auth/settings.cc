#include "framework/auth/settings.h"

namespace zorn::framework::auth {

AuthConfig DefaultAuthConfig(const base::Environment& env) {
  AuthConfig c;
  c.ClusterRid = env.GetOrEmpty("CLUSTER_RESOURCE_ID");
  c.AuthAccessSecretName = "zorn-access-secret";
  c.AuthAccessSecretNamespace = env.GetOrEmpty("POD_NAMESPACE");
  return c;
}

flags::FlagSet AuthConfig::Flags(const base::Environment& env) {
  const AuthConfig d = DefaultAuthConfig(env);
  *this = d;
  flags::FlagSet fs("auth-flags");
  fs.String(&ClusterRid, "cluster-id", d.ClusterRid, "Resource-RID of the cluster.");
  (void)fs.MarkDeprecated("cluster-id", "cluster id / rid is not consumed anymore, please make use of uid of the cluster");
  fs.String(&AuthAccessSecretName, "zorn-access-secret", d.AuthAccessSecretName,
            "Name of the secret containing access-token that needs to be created by Extension Updater.");
  fs.String(&AuthAccessSecretNamespace, "access-secret-namespace", d.AuthAccessSecretNamespace,
            "Namespace where Access Token Secret would be created.");
  return fs;
}

}  // namespace zorn::framework::auth
