// Settings of the access-token Secret.
#pragma once

#include <string>

#include "base/environment.h"
#include "flags/flag_set.h"

namespace zorn::framework::auth {

struct AuthConfig {
  std::string cluster_rid;
  std::string auth_access_secret_name;
  std::string auth_access_secret_namespace;

  // The flag set "auth-flags" bound to this record (the cluster-id flag is deprecated); the
  // defaults of `env` are written into the record first.
  flags::FlagSet Flags(const base::Environment& env);
};

// ClusterRid from "CLUSTER_RESOURCE_ID", Secret "zorn-access-secret" in the namespace of
// "POD_NAMESPACE" (empty when unset); both variables read from `env`.
AuthConfig DefaultAuthConfig(const base::Environment& env);

}  // namespace zorn::framework::auth
