/*
 * Finds out which images the core extensions need and checks them against the registry.
 * GetAgentArtifacts asks the management service and turns each repository path and tag into a
 * reference, with IsValidVersionTag helping to decide between a tag and a digest.
 * CheckIfImagesExist takes such a list, reads the pull Secret and queries the registry through
 * transports_. NewAgentArtifactsClient wires this together with a transport factory that applies
 * the given proxy and timeout.
 */
#include "bootstrapper/cluster/agentartifacts.h"

#include <utility>

#include "bootstrapper/cluster/grpc_error.h"
#include "framework/imageregistry/imagepullsecret.h"

namespace zorn::bootstrapper::cluster {

namespace {

// For the log: items a and b give "[a b]", no items give "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

bool IsValidVersionTag(std::string_view tag) {
  // Scanned rather than matched by a regular expression: tags come from the management service
  // and have no bound on their length.
  size_t i = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_ident_char = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  };
  // A number without leading zeros.
  auto number = [&] {
    const size_t start = i;
    while (i < tag.size() && is_digit(tag[i])) ++i;
    // An empty run of digits fails, and so does "01", while a lone "0" passes by the length test.
    return i > start && (tag[start] != '0' || i - start == 1);
  };
  // Dot-separated identifiers of [0-9A-Za-z-]; with `numeric_rule`, an identifier of digits only
  // has no leading zero.
  auto identifiers = [&](bool numeric_rule) {
    while (true) {
      const size_t start = i;
      bool digits_only = true;
      for (; i < tag.size() && is_ident_char(tag[i]); ++i) {
        if (!is_digit(tag[i])) digits_only = false;
      }
      // Catches an empty identifier, at the start or after a dot, as in "v1.2.3-" and
      // "v1.2.3-rc..1".
      if (i == start) return false;
      // Applies to pre-releases only: "rc.01" fails there while "rc.0" and "rc.0a" pass, and as a
      // build part "001" passes too.
      if (numeric_rule && digits_only && tag[start] == '0' && i - start > 1) return false;
      // Stops on the first character that is neither part of an identifier nor a dot and leaves i
      // there for the code below to judge; this is how a "+" after the pre-release is found.
      if (i == tag.size() || tag[i] != '.') return true;
      ++i;
    }
  };
  if (tag.empty() || tag[0] != 'v') return false;
  ++i;
  if (!number()) return false;  // major
  if (i == tag.size()) return true;
  // The length check above guarantees a character to read here. "v1.2" ends after minor, and
  // "v1-rc" fails on the "-", because a pre-release is accepted only after all three numbers.
  if (tag[i++] != '.' || !number()) return false;  // minor
  if (i == tag.size()) return true;
  if (tag[i++] != '.' || !number()) return false;  // patch
  if (i < tag.size() && tag[i] == '-') {
    ++i;
    if (!identifiers(true)) return false;  // pre-release
  }
  if (i < tag.size() && tag[i] == '+') {
    ++i;
    if (!identifiers(false)) return false;  // build
  }
  // Leftover characters make the tag invalid: "v1.2.3-rc.1+b5" is consumed whole, whereas
  // "v1.2.3_x" stops at the underscore.
  return i == tag.size();
}

std::string ImageReferenceOf(const std::string& repository_path, const std::string& tag) {
  // With the path "repo", "v1.2" gives "repo:v1.2" and "sha256:ab" gives "repo@sha256:ab".
  const char* sep = (IsValidVersionTag(tag) || tag == "latest") ? ":" : "@";
  return repository_path + sep + tag;
}

// An empty factory is replaced by the plain registry transport, so transports_ always has
// something to call.
AgentArtifactsClient::AgentArtifactsClient(std::shared_ptr<kube::Interface> k8s_client,
                                           std::shared_ptr<api::AgentArtifactsServiceClient> client,
                                           logconfig::Logger log, framework::imageregistry::TransportFactory transports)
    : k8s_client_(std::move(k8s_client)),
      client_(std::move(client)),
      log_(std::move(log)),
      transports_(transports
                      ? std::move(transports)
                      : framework::imageregistry::TransportFactory(framework::imageregistry::NewRegistryTransport)) {}

base::Result<std::vector<std::string>> AgentArtifactsClient::GetAgentArtifacts(
    const base::Context& ctx, const api::CallCredentials& credentials) {
  api::artifactspb::ListAgentArtifactsRequest req;
  for (const auto& name : kCoreExtensions) req.mutable_search_scope()->add_extension_names(name);
  auto resp = client_->List(ctx, credentials, req);
  if (!resp.ok()) return WrapGRPCError(resp.error(), "list agent artifacts");
  std::vector<std::string> images;
  for (const auto& ext : resp->extensions()) {
    std::vector<std::string> refs;
    for (const auto& r : ext.references()) refs.push_back(ImageReferenceOf(r.repository_path(), r.tag()));
    log_.WithField("extension", ext.extension_name()).Info("fetched referenced images: " + ListText(refs));
    // The order of the answer is kept, and an image shared by two extensions appears twice.
    images.insert(images.end(), refs.begin(), refs.end());
  }
  return images;
}

base::Status AgentArtifactsClient::CheckIfImagesExist(const base::Context& ctx,
                                                      const framework::imageregistry::ImagePullSecretConfig& secret,
                                                      const std::string& registry_url,
                                                      const std::vector<std::string>& images,
                                                      framework::imageregistry::ImageDigests* digests) {
  auto cfg = framework::imageregistry::GetImagePullConfig(ctx, *k8s_client_, secret);
  if (!cfg.ok()) return WrapGRPCError(cfg.error(), "check if images exist");
  auto st = framework::imageregistry::CheckIfImagesExist(ctx, registry_url, images, &*cfg, transports_, digests);
  // The registry's answer keeps its condition (not found, unauthenticated, ...), by which callers
  // tell a missing image from a refused one; the text names the gRPC code as before.
  if (!st.ok()) return WrapGRPCError(st.error(), "check if images exist").WithCode(st.error().Code());
  return base::Ok();
}

std::shared_ptr<AgentArtifactsValidator> NewAgentArtifactsClient(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                                                 std::shared_ptr<kube::Interface> k8s_client,
                                                                 const logconfig::Logger& log,
                                                                 std::optional<http::ProxySelector> proxy,
                                                                 std::chrono::milliseconds request_timeout,
                                                                 RegistryTransportDecorator decorate) {
  std::shared_ptr<api::AgentArtifactsServiceClient> client = api::NewAgentArtifactsServiceClient(channel);
  framework::imageregistry::TransportFactory transports =
      [proxy = std::move(proxy), request_timeout,
       decorate = std::move(decorate)](framework::imageregistry::TransportOptions options) {
        // Overwrites whatever the incoming options hold in these two fields, so each registry
        // transport made here gets the same proxy and timeout.
        options.proxy = proxy;
        options.request_timeout = request_timeout;
        std::shared_ptr<http::Transport> transport = framework::imageregistry::NewRegistryTransport(options);
        // A null transport is passed back as it is and never reaches decorate.
        return decorate && transport ? decorate(std::move(transport)) : transport;
      };
  return std::make_shared<AgentArtifactsClient>(std::move(k8s_client), std::move(client),
                                                log.WithField("sub-component", std::string("agent-artifacts")),
                                                std::move(transports));
}

}  // namespace zorn::bootstrapper::cluster
