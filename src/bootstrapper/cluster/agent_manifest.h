// Application of the attach manifest: render it with the namespace, split it into documents and
// create every object in the cluster, letting the agent's ServiceAccounts pull with the
// image-pull Secret.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "framework/imageregistry/settings.h"
#include "kube/client.h"
#include "logconfig/logger.h"

namespace zorn::bootstrapper::cluster {

class ManifestInterface {
 public:
  virtual ~ManifestInterface() = default;
  // Creates the objects of `manifest`, rendered with `ns`, in manifest order. Objects that
  // already exist are skipped; the first other failure ends the run.
  virtual base::Status ApplyManifestInCluster(const base::Context& ctx, const std::string& manifest,
                                              const std::string& ns) = 0;
};

// Renders `manifest` as the template "manifest" with {Namespace: ns}, cuts it at every "\n---"
// and decodes each non-blank section into a generic object. Nothing is returned unless every
// section decodes.
base::Result<std::vector<nlohmann::json>> parseManifest(std::string_view manifest, const std::string& ns);

// Appends {"name": secretName} to the ServiceAccount's "imagePullSecrets" list.
base::Status bindZornImagePullSecretToSA(nlohmann::json* serviceAccount, const std::string& secretName);

// "<group>/<version>, Kind=<kind>" of a generic object.
std::string GroupVersionKindString(const nlohmann::json& object);

// Applies the attach manifest through the Kubernetes client. Also known as `manifestClient`.
class KubeManifestClient : public ManifestInterface {
 public:
  using IdentitySource = std::function<framework::imageregistry::ImagePullSecretConfig()>;

  KubeManifestClient(std::shared_ptr<kube::Interface> client, logconfig::Logger log, IdentitySource identity);

  base::Status ApplyManifestInCluster(const base::Context& ctx, const std::string& manifest,
                                      const std::string& ns) override;

  // The Kubernetes client, for every other operation.
  kube::Interface& Client() const { return *client_; }

 private:
  std::shared_ptr<kube::Interface> client_;
  logconfig::Logger log_;
  IdentitySource identity_;
};

// The manifest client over `client`; `log` should carry "sub-component" = "manifest". The
// image-pull Secret identity is supplied by `identity` at every run.
std::shared_ptr<ManifestInterface> NewManifestClient(std::shared_ptr<kube::Interface> client, logconfig::Logger log,
                                                     KubeManifestClient::IdentitySource identity);

}  // namespace zorn::bootstrapper::cluster
