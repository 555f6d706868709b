#include "framework/imageregistry/settings.h"

namespace zorn::framework::imageregistry {

ImagePullSecretConfig DefaultImagePullSecretConfig(const base::Environment& env) {
  ImagePullSecretConfig c;
  const std::string ns = env.GetOrEmpty("POD_NAMESPACE");
  c.Namespace = !ns.empty() ? ns : "corvid-system-yarrow";
  c.Name = "zorn-imagepull-secret";
  return c;
}

flags::FlagSet ImagePullSecretConfig::Flags(const base::Environment& env) {
  const ImagePullSecretConfig d = DefaultImagePullSecretConfig(env);
  *this = d;
  flags::FlagSet fs("imagepull-secret-flags");
  fs.String(&Namespace, "imagepull-secret-namespace", d.Namespace, "Namespace in which imagepull secret resides");
  fs.String(&Name, "imagepull-secret-name", d.Name, "Name of the imagepull secret");
  return fs;
}

}  // namespace zorn::framework::imageregistry
