/*
 * Reads one Secret through the kube client and copies its two optional entries into an
 * ImagePullConfig, raising a flag for each entry found.
 */
#include "framework/imageregistry/imagepullsecret.h"

namespace zorn::framework::imageregistry {

base::Result<ImagePullConfig> GetImagePullConfig(const base::Context& ctx, kube::Interface& client,
                                                 const ImagePullSecretConfig& identity) {
  ImagePullConfig cfg(identity);
  auto secret = client.GetSecret(ctx, identity.namespace_, identity.name);
  if (!secret.ok()) {
    if (kube::IsNotFound(secret.error())) return cfg;
    return secret.error();
  }
  // A Secret without data ends like a missing one: both flags stay false and both strings stay
  // empty.
  if (secret->data) {
    const auto& data = *secret->data;
    if (auto it = data.find(kDockerConfigJSONKey); it != data.end()) {
      cfg.is_authenticated_ = true;
      cfg.docker_config_json_ = it->second;
    }
    if (auto it = data.find(kCACertKey); it != data.end()) {
      cfg.has_ca_cert_ = true;
      cfg.ca_cert_data_ = it->second;
    }
  }
  return cfg;
}

}  // namespace zorn::framework::imageregistry
