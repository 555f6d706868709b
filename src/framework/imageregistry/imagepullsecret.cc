#include "framework/imageregistry/imagepullsecret.h"

namespace zorn::framework::imageregistry {

base::Result<ImagePullConfig> GetImagePullConfig(const base::Context& ctx, kube::Interface& client,
                                                 const ImagePullSecretConfig& identity) {
  ImagePullConfig cfg(identity);
  auto secret = client.GetSecret(ctx, identity.Namespace, identity.Name);
  if (!secret.ok()) {
    if (kube::IsNotFound(secret.error())) return cfg;
    return secret.error();
  }
  if (secret->data) {
    const auto& data = *secret->data;
    if (auto it = data.find(kDockerConfigJSONKey); it != data.end()) {
      cfg.isAuthenticated_ = true;
      cfg.dockerConfigJSON_ = it->second;
    }
    if (auto it = data.find(kCaCertKey); it != data.end()) {
      cfg.hasCaCert_ = true;
      cfg.caCertData_ = it->second;
    }
  }
  return cfg;
}

}  // namespace zorn::framework::imageregistry
