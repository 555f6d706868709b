#include "framework/auth/settings.h"

#include <cstdlib>

namespace zorn::framework::auth {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

AuthConfig DefaultAuthConfig() {
  AuthConfig c;
  c.ClusterRid = Env("CLUSTER_RESOURCE_ID");
  c.AuthAccessSecretName = "zorn-access-secret";
  c.AuthAccessSecretNamespace = Env("POD_NAMESPACE");
  return c;
}

flags::FlagSet AuthConfig::Flags() {
  const AuthConfig d = DefaultAuthConfig();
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
