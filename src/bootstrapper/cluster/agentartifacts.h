// The agent artifacts client: which images make up the core agent extensions, and whether they
// exist in the cluster's image registry.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/clients.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/settings.h"
#include "kube/client.h"
#include "logconfig/logger.h"

namespace zorn::bootstrapper::cluster {

// The extensions whose images are checked, in the order they are asked for.
inline const std::vector<std::string> kCoreExtensions = {"extension-manager", "extension-updater", "agent-updater"};

class AgentArtifactsValidator {
 public:
  virtual ~AgentArtifactsValidator() = default;
  // The image references of the core extensions, extension after extension; the call to the
  // management service presents `credentials`.
  virtual base::Result<std::vector<std::string>> GetAgentArtifacts(const base::Context& ctx,
                                                                   const api::CallCredentials& credentials) = 0;
  // Loads the image-pull Secret `secret` and checks that every image exists below `registryURL`.
  // `digests`, when not null, receives the digest the registry gave for each image it found. A
  // failure of the registry check carries its code (kNotFound for a missing image,
  // kUnauthenticated or kPermissionDenied for a refused one, ...); one of the Secret's read does not.
  virtual base::Status CheckIfImagesExist(const base::Context& ctx,
                                          const framework::imageregistry::ImagePullSecretConfig& secret,
                                          const std::string& registry_url, const std::vector<std::string>& images,
                                          framework::imageregistry::ImageDigests* digests) = 0;
};

// Whether `tag` is a version: "v" and a semantic version (major.minor.patch, optional
// pre-release and build parts), or the short forms "v<major>" and "v<major>.<minor>".
bool IsValidVersionTag(std::string_view tag);

// repository_path, then ":" and the tag when it is a version or "latest", otherwise "@" and the
// tag (taken for a digest).
std::string ImageReferenceOf(const std::string& repository_path, const std::string& tag);

// Lists the agent artifacts from the management service and checks them on the registry.
class AgentArtifactsClient : public AgentArtifactsValidator {
 public:
  AgentArtifactsClient(std::shared_ptr<kube::Interface> k8s_client,
                       std::shared_ptr<api::AgentArtifactsServiceClient> client, logconfig::Logger log,
                       framework::imageregistry::TransportFactory transports = nullptr);

  base::Result<std::vector<std::string>> GetAgentArtifacts(const base::Context& ctx,
                                                           const api::CallCredentials& credentials) override;
  base::Status CheckIfImagesExist(const base::Context& ctx,
                                  const framework::imageregistry::ImagePullSecretConfig& secret,
                                  const std::string& registry_url, const std::vector<std::string>& images,
                                  framework::imageregistry::ImageDigests* digests) override;

 private:
  std::shared_ptr<kube::Interface> k8s_client_;
  std::shared_ptr<api::AgentArtifactsServiceClient> client_;
  logconfig::Logger log_;
  framework::imageregistry::TransportFactory transports_;
};

// Wraps each registry transport the client makes (an observer of its answers, say).
using RegistryTransportDecorator = std::function<std::shared_ptr<http::Transport>(std::shared_ptr<http::Transport>)>;

// The artifacts client over the management-service connection; `log` is the bootstrapper's
// logger, to which "sub-component" = "agent-artifacts" is added; registries are reached through
// `proxy` (the environment's, as for the API server), and each registry request is bounded by
// `request_timeout` (zero: none). `decorate`, when set, wraps every registry transport. Contacts
// nothing.
std::shared_ptr<AgentArtifactsValidator> NewAgentArtifactsClient(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                                                 std::shared_ptr<kube::Interface> k8s_client,
                                                                 const logconfig::Logger& log,
                                                                 std::optional<http::ProxySelector> proxy,
                                                                 std::chrono::milliseconds request_timeout,
                                                                 RegistryTransportDecorator decorate = nullptr);

}  // namespace zorn::bootstrapper::cluster
