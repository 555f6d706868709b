// Settings of the access-token Secret.
#pragma once

#include <string>

namespace zorn::framework::auth {

struct AuthConfig {
  std::string ClusterRid;
  std::string AuthAccessSecretName;
  std::string AuthAccessSecretNamespace;
};

}  // namespace zorn::framework::auth
