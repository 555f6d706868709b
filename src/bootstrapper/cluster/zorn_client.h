// The bootstrapper's client of the management service's agent APIs: read the cluster's agent,
// write it back after applying modifications, fetch the attach manifest.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "api/clients.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrapper/cluster/identity.h"
#include "bootstrapper/cluster/visitors.h"

namespace zorn::bootstrapper::cluster {

namespace agentpb = api::agentpb;

// Hands out call stubs over the shared connection.
class ZornClientProvider {
 public:
  virtual ~ZornClientProvider() = default;
  virtual std::unique_ptr<api::AgentResourceServiceClient> AgentClient() = 0;
  virtual std::unique_ptr<api::AgentManifestHelperClient> AgentManifestClient() = 0;
};

// The provider over one gRPC connection: a fresh, stateless stub per call.
class GRPCZornClientProvider : public ZornClientProvider {
 public:
  explicit GRPCZornClientProvider(std::shared_ptr<grpc::ChannelInterface> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<api::AgentResourceServiceClient> AgentClient() override;
  std::unique_ptr<api::AgentManifestHelperClient> AgentManifestClient() override;

 private:
  std::shared_ptr<grpc::ChannelInterface> connection_;
};

std::shared_ptr<ZornClientProvider> NewZornClientProvider(std::shared_ptr<grpc::ChannelInterface> connection);

class ZornCommunicator {
 public:
  explicit ZornCommunicator(std::shared_ptr<ZornClientProvider> provider) : provider_(std::move(provider)) {}

  // Each call presents `credentials`.
  // The caller's agent (the request names none). The result may be null when the service sends
  // no agent.
  base::Result<std::shared_ptr<agentpb::Agent>> GetWorkloadCluster(const base::Context& ctx,
                                                                   const api::CallCredentials& credentials) const;
  // Sends `agent` with its spec emptied.
  base::Status UpdateWorkloadCluster(const base::Context& ctx, const api::CallCredentials& credentials,
                                     agentpb::Agent& agent) const;
  // The attach manifest text; "received empty manifest" when the service sends none.
  base::Result<std::string> GetWorkloadClusterManifest(const base::Context& ctx,
                                                       const api::CallCredentials& credentials) const;

 private:
  std::shared_ptr<ZornClientProvider> provider_;
};

class UpdateOperation : public ZornCommunicator {
 public:
  using ZornCommunicator::ZornCommunicator;

  // Reads the agent afresh into `identity`, applies `options` in order, and sends the agent back.
  base::Status VisitWorkloadCluster(const base::Context& ctx, const api::CallCredentials& credentials,
                                    WorkloadClusterIdentity& identity, const std::vector<AgentUpdate>& options) const;
};

}  // namespace zorn::bootstrapper::cluster
