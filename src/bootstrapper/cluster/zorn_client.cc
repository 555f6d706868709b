#include "bootstrapper/cluster/zorn_client.h"

#include "base/status_macros.h"
#include "bootstrapper/cluster/grpc_error.h"

namespace zorn::bootstrapper::cluster {

std::unique_ptr<api::AgentResourceServiceClient> GRPCZornClientProvider::AgentClient() {
  return api::NewAgentResourceServiceClient(connection_);
}

std::unique_ptr<api::AgentManifestHelperClient> GRPCZornClientProvider::AgentManifestClient() {
  return api::NewAgentManifestHelperClient(connection_);
}

std::shared_ptr<ZornClientProvider> NewZornClientProvider(std::shared_ptr<grpc::ChannelInterface> connection) {
  return std::make_shared<GRPCZornClientProvider>(std::move(connection));
}

base::Result<std::shared_ptr<agentpb::Agent>> ZornCommunicator::GetWorkloadCluster(
    const base::Context& ctx, const api::CallCredentials& credentials) const {
  agentpb::GetAgentRequest req;
  req.mutable_full_name();  // present, both names empty
  auto resp = provider_->AgentClient()->Get(ctx, credentials, req);
  if (!resp.ok()) return WrapGRPCError(resp.error(), "get agent from backend");
  if (!resp->has_agent()) return std::shared_ptr<agentpb::Agent>();
  auto agent = std::make_shared<agentpb::Agent>();
  agent->Swap(resp->mutable_agent());
  return agent;
}

base::Status ZornCommunicator::UpdateWorkloadCluster(const base::Context& ctx, const api::CallCredentials& credentials,
                                                     agentpb::Agent& agent) const {
  *agent.mutable_spec() = agentpb::Spec();
  agentpb::UpdateAgentRequest req;
  *req.mutable_agent() = agent;
  auto resp = provider_->AgentClient()->Update(ctx, credentials, req);
  if (!resp.ok()) return WrapGRPCError(resp.error(), "update agent to backend");
  return base::Ok();
}

base::Result<std::string> ZornCommunicator::GetWorkloadClusterManifest(const base::Context& ctx,
                                                                       const api::CallCredentials& credentials) const {
  agentpb::AgentManifestGetRequest req;
  ZORN_ASSIGN_OR_RETURN(auto resp, provider_->AgentManifestClient()->GetManifest(ctx, credentials, req));
  if (resp.manifest().empty()) return base::Error("received empty manifest");
  return resp.manifest();
}

base::Status UpdateOperation::VisitWorkloadCluster(const base::Context& ctx, const api::CallCredentials& credentials,
                                                   WorkloadClusterIdentity& identity,
                                                   const std::vector<AgentUpdate>& options) const {
  ZORN_ASSIGN_OR_RETURN(identity.agent, GetWorkloadCluster(ctx, credentials));
  // The service answered without an agent: there is nothing to modify or send.
  if (!identity.agent) {
    return WrapGRPCError(base::Error("received no agent to update"), "update agent to backend");
  }
  for (const auto& opt : options) ApplyToAgent(opt, *identity.agent);
  return UpdateWorkloadCluster(ctx, credentials, *identity.agent);
}

}  // namespace zorn::bootstrapper::cluster
