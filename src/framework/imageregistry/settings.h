// Identity of the image-pull Secret.
#pragma once

#include <string>

#include "flags/flag_set.h"

namespace zorn::framework::imageregistry {

struct ImagePullSecretConfig {
  std::string Namespace;
  std::string Name;
  // "namespace/name".
  std::string String() const { return Namespace + "/" + Name; }

  // The flag set "imagepull-secret-flags" bound to this record; the defaults are written into
  // it first.
  flags::FlagSet Flags();
};

// Secret "zorn-imagepull-secret" in "POD_NAMESPACE", else in "corvid-system-yarrow".
ImagePullSecretConfig DefaultImagePullSecretConfig();

}  // namespace zorn::framework::imageregistry
