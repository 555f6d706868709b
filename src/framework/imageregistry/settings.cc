#include "framework/imageregistry/settings.h"

#include <cstdlib>

namespace zorn::framework::imageregistry {

ImagePullSecretConfig DefaultImagePullSecretConfig() {
  ImagePullSecretConfig c;
  const char* ns = std::getenv("POD_NAMESPACE");
  c.Namespace = (ns != nullptr && *ns != '\0') ? ns : "corvid-system-yarrow";
  c.Name = "zorn-imagepull-secret";
  return c;
}

flags::FlagSet ImagePullSecretConfig::Flags() {
  const ImagePullSecretConfig d = DefaultImagePullSecretConfig();
  *this = d;
  flags::FlagSet fs("imagepull-secret-flags");
  fs.String(&Namespace, "imagepull-secret-namespace", d.Namespace, "Namespace in which imagepull secret resides");
  fs.String(&Name, "imagepull-secret-name", d.Name, "Name of the imagepull secret");
  return fs;
}

}  // namespace zorn::framework::imageregistry
