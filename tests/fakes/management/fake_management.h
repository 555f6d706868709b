// A fake management service for tests and demos: the agent resource service (Get, Update), the
// manifest helper (GetManifest) and the artifacts service (List), served over gRPC on the
// loopback interface, with TLS when a certificate is given.
//
// It keeps one agent, a manifest and an artifact list, checks "authorization: Bearer <token>"
// (UNAUTHENTICATED otherwise), records every call, and can be told to fail, to hold a call for a
// while, or to move the agent to another phase after an update.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "agent/v1alpha1/agentartifacts/agentartifacts.pb.h"
#include "base/error.h"

namespace zorn::testfakes {

// One call as the service received it.
struct RecordedCall {
  std::string method;         // "Get", "Update", "GetManifest", "List"
  std::string path;           // "/yarrow.agent.v1alpha1.agent.AgentResourceService/Get"
  std::string request_json;   // protobuf JSON of the request
  std::string request_bytes;  // the request as encoded on the wire
  // The request's metadata without the "authorization" value (which is never kept).
  std::multimap<std::string, std::string> metadata;
  bool had_authorization = false;  // an "authorization" header was sent
  bool authorized = false;         // it was "Bearer <the expected token>"
  int status_code = 0;             // the grpc::StatusCode answered
  std::string status_message;
};

class FakeManagementService {
 public:
  struct Options {
    std::string address = "127.0.0.1:0";
    // Server certificate (with its chain) and key as PEM; both empty: plain text.
    std::string cert_pem;
    std::string key_pem;
    // The expected bearer token; empty accepts calls without any.
    std::string token;
    // When set, the current agent is written there as JSON after every call.
    std::string state_file;
    // When set, one line per call is written there: the method, the status and the agent's phase.
    std::ostream* call_log = nullptr;
  };

  explicit FakeManagementService(Options options);
  ~FakeManagementService();
  FakeManagementService(const FakeManagementService&) = delete;
  FakeManagementService& operator=(const FakeManagementService&) = delete;

  // Starts serving; returns the port.
  base::Result<int> Start();
  // Stops serving; calls held by a delay end at once. Safe to call twice.
  void Stop();
  int Port() const { return port_; }

  // The agent Get answers with; without one, Get answers with no agent.
  void SetAgent(const yarrow::agent::v1alpha1::agent::Agent& agent);
  void ClearAgent();
  std::optional<yarrow::agent::v1alpha1::agent::Agent> CurrentAgent() const;
  void SetManifest(std::string manifest);
  void SetArtifacts(const yarrow::agent::v1alpha1::agentartifacts::ListAgentArtifactsResponse& artifacts);

  // Makes `method` fail with `code` and `message`: only its nth call (1-based), or every call
  // when nth is 0.
  void InjectFailure(const std::string& method, int code, std::string message, int nth = 0);
  void ClearFailures();
  // Holds every call of `method` for `delay` (or until the client gives up or the server stops).
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  // After each Update, the stored agent's phase becomes `phase` (a service moving it on its own).
  void SetPhaseAfterUpdate(std::optional<int> phase);

  std::vector<RecordedCall> Calls() const;
  // The methods of the calls received, in order.
  std::vector<std::string> Methods() const;

  // The handlers call this; public so the gRPC service classes can reach it.
  struct Call;
  int Handle(Call& call);

 private:
  struct Failure {
    int code;
    std::string message;
    int nth;
  };
  class Services;

  void WriteStateLocked() const;

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::optional<yarrow::agent::v1alpha1::agent::Agent> agent_;
  std::string manifest_;
  yarrow::agent::v1alpha1::agentartifacts::ListAgentArtifactsResponse artifacts_;
  std::map<std::string, std::vector<Failure>> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, int> counts_;
  std::optional<int> phase_after_update_;
  std::vector<RecordedCall> calls_;

  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace zorn::testfakes
