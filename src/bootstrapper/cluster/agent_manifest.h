// Application of the attach manifest: render it with the namespace, split it into documents and
// create every object in the cluster, letting the agent's ServiceAccounts pull with the
// image-pull Secret.
#pragma once

#include <chrono>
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
base::Result<std::vector<nlohmann::json>> ParseManifest(std::string_view manifest, const std::string& ns);

// Appends {"name": secret_name} to the ServiceAccount's "imagePullSecrets" list.
base::Status BindZornImagePullSecretToSA(nlohmann::json* service_account, const std::string& secret_name);

// "<group>/<version>, Kind=<kind>" of a generic object.
std::string GroupVersionKindString(const nlohmann::json& object);

// One object of the attach manifest, ready to be created.
struct ManifestObject {
  nlohmann::json object;
  // An earlier object of the same manifest is the CustomResourceDefinition of this object's kind
  // (so the kind may be served only once that definition is established).
  bool defined_earlier = false;
};

// The attach's preparation of a manifest for the cluster: renders and decodes it (parseManifest)
// with `ns`, and, when the image-pull Secret `identity` names holds credentials, binds it to every
// ServiceAccount of the manifest (a warning in `log` for a ServiceAccount of another namespace
// than the Secret's). Reads the image-pull Secret through `client`; creates nothing.
base::Result<std::vector<ManifestObject>> PrepareManifest(
    const base::Context& ctx, kube::Interface& client, const framework::imageregistry::ImagePullSecretConfig& identity,
    const std::string& manifest, const std::string& ns, const logconfig::Logger& log);

// How long the create of an object whose kind an earlier CustomResourceDefinition of the same
// manifest defines waits for the server to serve that kind (a new definition needs a moment to be
// established), and how often it looks again.
struct DefinitionWait {
  base::Clock::duration timeout = std::chrono::seconds(60);
  base::Clock::duration interval = std::chrono::milliseconds(250);
};

// Applies the attach manifest through the Kubernetes client.
class KubeManifestClient : public ManifestInterface {
 public:
  using IdentitySource = std::function<framework::imageregistry::ImagePullSecretConfig()>;

  KubeManifestClient(std::shared_ptr<kube::Interface> client, logconfig::Logger log, IdentitySource identity,
                     DefinitionWait wait = {});

  base::Status ApplyManifestInCluster(const base::Context& ctx, const std::string& manifest,
                                      const std::string& ns) override;

  // The Kubernetes client, for every other operation.
  kube::Interface& Client() const { return *client_; }

 private:
  // Creates `object`; when it is `defined_earlier`, a kind the server does not serve yet is asked
  // for again until it is or the wait is over.
  base::Result<nlohmann::json> CreateWhenServed(const base::Context& ctx, const ManifestObject& object,
                                                const logconfig::Logger& entry);

  std::shared_ptr<kube::Interface> client_;
  logconfig::Logger log_;
  IdentitySource identity_;
  DefinitionWait wait_;
};

// The manifest client over `client`; `log` should carry "sub-component" = "manifest". The
// image-pull Secret identity is supplied by `identity` at every run.
std::shared_ptr<ManifestInterface> NewManifestClient(std::shared_ptr<kube::Interface> client, logconfig::Logger log,
                                                     KubeManifestClient::IdentitySource identity);

}  // namespace zorn::bootstrapper::cluster
