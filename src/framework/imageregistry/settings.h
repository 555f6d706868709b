// Identity of the image-pull Secret.
#pragma once

#include <string>

#include "base/environment.h"
#include "flags/flag_set.h"

namespace zorn::framework::imageregistry {

struct ImagePullSecretConfig {
  std::string namespace_;
  std::string name;
  // "namespace/name".
  std::string String() const { return namespace_ + "/" + name; }

  // The flag set "imagepull-secret-flags" bound to this record; the defaults of `env` are
  // written into it first.
  flags::FlagSet Flags(const base::Environment& env);
};

// Secret "zorn-imagepull-secret" in "POD_NAMESPACE" of `env`, else in "corvid-system-yarrow".
ImagePullSecretConfig DefaultImagePullSecretConfig(const base::Environment& env);

}  // namespace zorn::framework::imageregistry
