/*
 * Provides the identity of the image-pull Secret, with defaults taken from the environment and
 * flags that can override them.
 */
#include "framework/imageregistry/settings.h"

namespace zorn::framework::imageregistry {

ImagePullSecretConfig DefaultImagePullSecretConfig(const base::Environment& env) {
  ImagePullSecretConfig c;
  // An unset variable and an empty one are treated alike.
  const std::string ns = env.GetOrEmpty("POD_NAMESPACE");
  c.namespace_ = !ns.empty() ? ns : "corvid-system-yarrow";
  c.name = "zorn-imagepull-secret";
  return c;
}

flags::FlagSet ImagePullSecretConfig::Flags(const base::Environment& env) {
  const ImagePullSecretConfig d = DefaultImagePullSecretConfig(env);
  *this = d;
  flags::FlagSet fs("imagepull-secret-flags");
  // The flags are bound to this record's fields, so it must outlive the flag set.
  fs.String(&namespace_, "imagepull-secret-namespace", d.namespace_, "Namespace in which imagepull secret resides");
  fs.String(&name, "imagepull-secret-name", d.name, "Name of the imagepull secret");
  return fs;
}

}  // namespace zorn::framework::imageregistry
