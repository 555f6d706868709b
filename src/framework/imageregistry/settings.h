// Identity of the image-pull Secret.
#pragma once

#include <string>

namespace zorn::framework::imageregistry {

struct ImagePullSecretConfig {
  std::string Namespace;
  std::string Name;
  // "namespace/name".
  std::string String() const { return Namespace + "/" + Name; }
};

}  // namespace zorn::framework::imageregistry
