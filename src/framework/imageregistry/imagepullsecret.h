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
inline constexpr const char* kCACertKey = "ca-cert";

class ImagePullConfig {
 public:
  ImagePullConfig() = default;
  explicit ImagePullConfig(ImagePullSecretConfig identity) : identity_(std::move(identity)) {}

  // Which Secret was read.
  const ImagePullSecretConfig& Identity() const { return identity_; }
  // The Secret exists and has the key ".dockerconfigjson" (even with an empty value).
  bool IsAuthenticated() const { return is_authenticated_; }
  const std::string& GetDockerConfigJSON() const { return docker_config_json_; }
  // The Secret has the key "ca-cert".
  bool HasCACert() const { return has_ca_cert_; }
  const std::string& GetCACert() const { return ca_cert_data_; }

 private:
  friend base::Result<ImagePullConfig> GetImagePullConfig(const base::Context&, kube::Interface&,
                                                          const ImagePullSecretConfig&);
  ImagePullSecretConfig identity_;
  bool is_authenticated_ = false;
  std::string docker_config_json_;
  bool has_ca_cert_ = false;
  std::string ca_cert_data_;
};

// Reads the Secret named by `identity`. A missing Secret gives a config that is not
// authenticated and has no CA; any other failure is returned as it came.
base::Result<ImagePullConfig> GetImagePullConfig(const base::Context& ctx, kube::Interface& client,
                                                 const ImagePullSecretConfig& identity);

}  // namespace zorn::framework::imageregistry
