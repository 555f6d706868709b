/*
 * Implements the three agent API clients as thin adapters from the abstract interfaces to
 * generated gRPC stubs. A factory takes the shared channel and returns the adapter behind its
 * interface, so callers never see the stub types. Each method wraps its stub call in a lambda and
 * hands it to Invoke, which checks the context, prepares a fresh client context and converts a
 * failed status to an error. The stub is the sole member of an adapter, so no call leaves state
 * behind for the next.
 */
#include "api/clients.h"

#include "api/call.h"

namespace zorn::api {

namespace {

class GRPCAgentResourceServiceClient final : public AgentResourceServiceClient {
 public:
  explicit GRPCAgentResourceServiceClient(const std::shared_ptr<grpc::ChannelInterface>& channel)
      : stub_(agentpb::AgentResourceService::NewStub(channel)) {}

  base::Result<agentpb::GetAgentResponse> Get(const base::Context& ctx, const CallCredentials& credentials,
                                              const agentpb::GetAgentRequest& req) override {
    // The lambda may capture req and this by reference because Invoke runs it before returning. It
    // is not run at all when ctx has already ended, so no request is sent then. Response is named
    // explicitly because it cannot be deduced from the arguments.
    return Invoke<agentpb::GetAgentResponse>(
        ctx, credentials,
        [&](grpc::ClientContext* cc, agentpb::GetAgentResponse* resp) { return stub_->Get(cc, req, resp); });
  }

  base::Result<agentpb::CreateAgentResponse> Create(const base::Context& ctx, const CallCredentials& credentials,
                                                    const agentpb::CreateAgentRequest& req) override {
    return Invoke<agentpb::CreateAgentResponse>(
        ctx, credentials,
        [&](grpc::ClientContext* cc, agentpb::CreateAgentResponse* resp) { return stub_->Create(cc, req, resp); });
  }

  base::Result<agentpb::UpdateAgentResponse> Update(const base::Context& ctx, const CallCredentials& credentials,
                                                    const agentpb::UpdateAgentRequest& req) override {
    return Invoke<agentpb::UpdateAgentResponse>(
        ctx, credentials,
        [&](grpc::ClientContext* cc, agentpb::UpdateAgentResponse* resp) { return stub_->Update(cc, req, resp); });
  }

 private:
  // Created once from the channel and reused by all three methods; it shares ownership of the
  // channel, so the caller may drop its own pointer.
  std::unique_ptr<agentpb::AgentResourceService::Stub> stub_;
};

class GRPCAgentManifestHelperClient final : public AgentManifestHelperClient {
 public:
  explicit GRPCAgentManifestHelperClient(const std::shared_ptr<grpc::ChannelInterface>& channel)
      : stub_(agentpb::AgentManifestHelper::NewStub(channel)) {}

  base::Result<agentpb::AgentManifestGetResponse> GetManifest(const base::Context& ctx,
                                                              const CallCredentials& credentials,
                                                              const agentpb::AgentManifestGetRequest& req) override {
    // The response is filled in place through resp, and Invoke returns it when the status is OK;
    // on failure the caller gets just the error, never a partly filled response.
    return Invoke<agentpb::AgentManifestGetResponse>(
        ctx, credentials, [&](grpc::ClientContext* cc, agentpb::AgentManifestGetResponse* resp) {
          return stub_->GetManifest(cc, req, resp);
        });
  }

 private:
  std::unique_ptr<agentpb::AgentManifestHelper::Stub> stub_;
};

class GRPCAgentArtifactsServiceClient final : public AgentArtifactsServiceClient {
 public:
  explicit GRPCAgentArtifactsServiceClient(const std::shared_ptr<grpc::ChannelInterface>& channel)
      : stub_(artifactspb::AgentArtifactsService::NewStub(channel)) {}

  base::Result<artifactspb::ListAgentArtifactsResponse> List(
      const base::Context& ctx, const CallCredentials& credentials,
      const artifactspb::ListAgentArtifactsRequest& req) override {
    return Invoke<artifactspb::ListAgentArtifactsResponse>(
        ctx, credentials, [&](grpc::ClientContext* cc, artifactspb::ListAgentArtifactsResponse* resp) {
          // The blocking stub call holds the calling thread until the reply, the deadline or a
          // cancellation through cc.
          return stub_->List(cc, req, resp);
        });
  }

 private:
  std::unique_ptr<artifactspb::AgentArtifactsService::Stub> stub_;
};

}  // namespace

std::unique_ptr<AgentResourceServiceClient> NewAgentResourceServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return std::make_unique<GRPCAgentResourceServiceClient>(channel);
}

std::unique_ptr<AgentManifestHelperClient> NewAgentManifestHelperClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return std::make_unique<GRPCAgentManifestHelperClient>(channel);
}

std::unique_ptr<AgentArtifactsServiceClient> NewAgentArtifactsServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return std::make_unique<GRPCAgentArtifactsServiceClient>(channel);
}

}  // namespace zorn::api
