// Clients of the management service's agent APIs, one per service the system calls, each over a
// shared gRPC channel. A client keeps nothing but the channel; every method makes one unary call
// under the given context, presenting the given credentials, and returns the response, or the
// call's gRPC status error unchanged (see GRPCCall). Requests are sent as given: no validation,
// no retry.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "agent/v1alpha1/agent/agent_helper.grpc.pb.h"
#include "agent/v1alpha1/agent/agent_server.gen.grpc.pb.h"
#include "agent/v1alpha1/agentartifacts/agentartifacts.grpc.pb.h"
#include "api/call_credentials.h"
#include "base/context.h"
#include "base/error.h"

namespace zorn::api {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;

// "/yarrow.agent.v1alpha1.agent.AgentResourceService/{Get,Create,Update}".
class AgentResourceServiceClient {
 public:
  virtual ~AgentResourceServiceClient() = default;
  virtual base::Result<agentpb::GetAgentResponse> Get(const base::Context& ctx, const CallCredentials& credentials,
                                                      const agentpb::GetAgentRequest& req) = 0;
  virtual base::Result<agentpb::CreateAgentResponse> Create(const base::Context& ctx,
                                                            const CallCredentials& credentials,
                                                            const agentpb::CreateAgentRequest& req) = 0;
  virtual base::Result<agentpb::UpdateAgentResponse> Update(const base::Context& ctx,
                                                            const CallCredentials& credentials,
                                                            const agentpb::UpdateAgentRequest& req) = 0;
};

// "/yarrow.agent.v1alpha1.agent.AgentManifestHelper/GetManifest".
class AgentManifestHelperClient {
 public:
  virtual ~AgentManifestHelperClient() = default;
  virtual base::Result<agentpb::AgentManifestGetResponse> GetManifest(const base::Context& ctx,
                                                                      const CallCredentials& credentials,
                                                                      const agentpb::AgentManifestGetRequest& req) = 0;
};

// "/yarrow.agent.v1alpha1.agentartifacts.AgentArtifactsService/List".
class AgentArtifactsServiceClient {
 public:
  virtual ~AgentArtifactsServiceClient() = default;
  virtual base::Result<artifactspb::ListAgentArtifactsResponse> List(
      const base::Context& ctx, const CallCredentials& credentials,
      const artifactspb::ListAgentArtifactsRequest& req) = 0;
};

std::unique_ptr<AgentResourceServiceClient> NewAgentResourceServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel);
std::unique_ptr<AgentManifestHelperClient> NewAgentManifestHelperClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel);
std::unique_ptr<AgentArtifactsServiceClient> NewAgentArtifactsServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

}  // namespace zorn::api
