/*
 * Builds the access-Secret settings from environment variables and lets command-line flags
 * override them. Flags resets the record to those defaults, then registers flags that write
 * through pointers into it, so the record must stay in place while the flag set is in use.
 */
#include "framework/auth/settings.h"

namespace zorn::framework::auth {

AuthConfig DefaultAuthConfig(const base::Environment& env) {
  AuthConfig c;
  c.cluster_rid = env.GetOrEmpty("CLUSTER_RESOURCE_ID");
  c.auth_access_secret_name = "zorn-access-secret";
  c.auth_access_secret_namespace = env.GetOrEmpty("POD_NAMESPACE");
  return c;
}

flags::FlagSet AuthConfig::Flags(const base::Environment& env) {
  // Whatever the record held before is discarded, so values set by hand belong after this call.
  const AuthConfig d = DefaultAuthConfig(env);
  *this = d;
  flags::FlagSet fs("auth-flags");
  fs.String(&cluster_rid, "cluster-id", d.cluster_rid, "Resource-RID of the cluster.");
  (void)fs.MarkDeprecated("cluster-id",
                          "cluster id / rid is not consumed anymore, please make use of uid of the cluster");
  fs.String(&auth_access_secret_name, "zorn-access-secret", d.auth_access_secret_name,
            "Name of the secret containing access-token that needs to be created by Extension Updater.");
  fs.String(&auth_access_secret_namespace, "access-secret-namespace", d.auth_access_secret_namespace,
            "Namespace where Access Token Secret would be created.");
  return fs;
}

}  // namespace zorn::framework::auth
