#include "bootstrapper/cluster/agentartifacts.h"

#include <regex>
#include <utility>

#include "bootstrapper/cluster/grpc_error.h"
#include "framework/imageregistry/imagepullsecret.h"

namespace zorn::bootstrapper::cluster {

namespace {

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

bool IsValidVersionTag(std::string_view tag) {
  static const std::regex kVersion(
      R"(^v(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))"
      R"((-(0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*)?)"
      R"((\+[0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*)?)?)?$)");
  return std::regex_match(tag.begin(), tag.end(), kVersion);
}

std::string ImageReferenceOf(const std::string& repositoryPath, const std::string& tag) {
  const char* sep = (IsValidVersionTag(tag) || tag == "latest") ? ":" : "@";
  return repositoryPath + sep + tag;
}

agentArtifactsClient::agentArtifactsClient(std::shared_ptr<kube::Interface> k8sClient,
                                           std::shared_ptr<api::AgentArtifactsServiceClient> client,
                                           logconfig::Logger log, framework::imageregistry::TransportFactory transports)
    : k8sClient_(std::move(k8sClient)),
      client_(std::move(client)),
      log_(std::move(log)),
      transports_(transports ? std::move(transports) : framework::imageregistry::TransportFactory(
                                                            framework::imageregistry::NewCurlTransport)) {}

base::Result<std::vector<std::string>> agentArtifactsClient::GetAgentArtifacts(const base::Context& ctx) {
  api::artifactspb::ListAgentArtifactsRequest req;
  for (const auto& name : coreExtensions) req.mutable_search_scope()->add_extension_names(name);
  auto resp = client_->List(ctx, req);
  if (!resp.ok()) {
    log_.WithError(resp.error()).Error("failed to list agentartifacts");
    return wrapGRPCError(resp.error(), "list agent artifacts");
  }
  std::vector<std::string> images;
  for (const auto& ext : resp->extensions()) {
    std::vector<std::string> refs;
    for (const auto& r : ext.references()) refs.push_back(ImageReferenceOf(r.repository_path(), r.tag()));
    log_.WithField("extension", ext.extension_name()).Info("fetched referenced images: " + ListText(refs));
    images.insert(images.end(), refs.begin(), refs.end());
  }
  return images;
}

base::Status agentArtifactsClient::CheckIfImagesExist(const base::Context& ctx,
                                                      const framework::imageregistry::ImagePullSecretConfig& secret,
                                                      const std::string& registryURL,
                                                      const std::vector<std::string>& images) {
  auto cfg = framework::imageregistry::GetImagePullConfig(ctx, *k8sClient_, secret);
  if (!cfg.ok()) {
    log_.WithError(cfg.error()).Error("failed to fetch imagePullSecret config");
    return wrapGRPCError(cfg.error(), "check if images exist");
  }
  auto st = framework::imageregistry::CheckIfImagesExist(ctx, registryURL, images, &*cfg, transports_);
  if (!st.ok()) {
    log_.WithError(st.error()).Error("failed to check images in registry");
    return wrapGRPCError(st.error(), "check if images exist");
  }
  return base::Ok();
}

std::shared_ptr<AgentArtifactsValidator> newAgentArtifactsClient(std::shared_ptr<grpc::ChannelInterface> channel,
                                                                 std::shared_ptr<kube::Interface> k8sClient,
                                                                 const logconfig::Logger& log) {
  std::shared_ptr<api::AgentArtifactsServiceClient> client = api::NewAgentArtifactsServiceClient(std::move(channel));
  return std::make_shared<agentArtifactsClient>(std::move(k8sClient), std::move(client),
                                                log.WithField("sub-component", std::string("agent-artifacts")));
}

}  // namespace zorn::bootstrapper::cluster
