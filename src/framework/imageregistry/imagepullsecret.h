// The loaded image-pull Secret: its identity and the two optional data keys it may hold.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "framework/imageregistry/settings.h"
#include "kube/client.h"

namespace zorn::framework::imageregistry {

// Data key of the docker config JSON document.
inline constexpr const char* kDockerConfigJSONKey = ".dockerconfigjson";
// Data key of the PEM bundle of CA certificates the registry is verified with.
inline constexpr const char* kCaCertKey = "ca-cert";

class ImagePullConfig {
 public:
  ImagePullConfig() = default;
  explicit ImagePullConfig(ImagePullSecretConfig identity) : identity_(std::move(identity)) {}

  // Which Secret was read.
  const ImagePullSecretConfig& Identity() const { return identity_; }
  // The Secret exists and has the key ".dockerconfigjson" (even with an empty value).
  bool IsAuthenticated() const { return isAuthenticated_; }
  const std::string& GetDockerConfigJSON() const { return dockerConfigJSON_; }
  // The Secret has the key "ca-cert".
  bool HasCaCert() const { return hasCaCert_; }
  const std::string& GetCaCert() const { return caCertData_; }

 private:
  friend base::Result<ImagePullConfig> GetImagePullConfig(const base::Context&, kube::Interface&,
                                                          const ImagePullSecretConfig&);
  ImagePullSecretConfig identity_;
  bool isAuthenticated_ = false;
  std::string dockerConfigJSON_;
  bool hasCaCert_ = false;
  std::string caCertData_;
};

// Reads the Secret named by `identity`. A missing Secret gives a config that is not
// authenticated and has no CA; any other failure is returned as it came.
base::Result<ImagePullConfig> GetImagePullConfig(const base::Context& ctx, kube::Interface& client,
                                                 const ImagePullSecretConfig& identity);

}  // namespace zorn::framework::imageregistry
