/*
 * Answers agent, manifest and artifact calls over gRPC from one in-memory state, so a test can
 * script the replies and then inspect what was sent. Each handler packs its request and a closure
 * that fills the response into a Call and sends it through Services::Run to Handle, which records
 * the call and decides its status. Handle, the setters and the readers share mu_, so replies can
 * be changed while the server runs.
 */
#include "fakes/management/fake_management.h"

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>

#include "agent/v1alpha1/agent/agent_helper.grpc.pb.h"
#include "agent/v1alpha1/agent/agent_server.gen.grpc.pb.h"
#include "agent/v1alpha1/agentartifacts/agentartifacts.grpc.pb.h"
#include "api/message.h"

namespace zorn::testfakes {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;

// The handlers fill this by position, so the order of the fields matters. ctx and request are
// borrowed from gRPC for the length of the call; Handle sets status_message when the answer is not
// OK.
struct FakeManagementService::Call {
  grpc::ServerContext* ctx;
  std::string method;
  std::string path;
  const google::protobuf::Message* request;
  std::function<void()> respond;  // fills the response; runs under the service's lock
  std::string status_message;
};

namespace {

template <typename Service>
std::string Path(const char* method) {
  return std::string("/") + Service::service_full_name() + "/" + method;
}

}  // namespace

// Being nested in FakeManagementService, these classes may use its private state; their closures
// do so while Handle holds mu_.
class FakeManagementService::Services {
 public:
  explicit Services(FakeManagementService* fake) : resources(fake), manifests(fake), artifacts(fake) {}

  static grpc::Status Run(FakeManagementService* fake, FakeManagementService::Call call) {
    int code = fake->Handle(call);
    return grpc::Status(static_cast<grpc::StatusCode>(code), call.status_message);
  }

  class Resources final : public agentpb::AgentResourceService::Service {
   public:
    explicit Resources(FakeManagementService* fake) : fake_(fake) {}
    grpc::Status Get(grpc::ServerContext* ctx, const agentpb::GetAgentRequest* req,
                     agentpb::GetAgentResponse* resp) override {
      return Run(fake_, {ctx,
                         "Get",
                         Path<agentpb::AgentResourceService>("Get"),
                         req,
                         [this, resp] {
                           // Without an agent the field stays unset: the client gets OK and
                           // has_agent() is false.
                           if (fake_->agent_) *resp->mutable_agent() = *fake_->agent_;
                         },
                         {}});
    }
    grpc::Status Update(grpc::ServerContext* ctx, const agentpb::UpdateAgentRequest* req,
                        agentpb::UpdateAgentResponse* resp) override {
      return Run(fake_, {ctx,
                         "Update",
                         Path<agentpb::AgentResourceService>("Update"),
                         req,
                         [this, req, resp] {
                           fake_->agent_ = req->agent();
                           // Runs before the copy into the response, so the caller of Update
                           // already sees the new phase.
                           if (fake_->phase_after_update_) {
                             fake_->agent_->mutable_status()->set_phase(
                                 static_cast<agentpb::Phase>(*fake_->phase_after_update_));
                           }
                           *resp->mutable_agent() = *fake_->agent_;
                         },
                         {}});
    }

   private:
    FakeManagementService* fake_;
  };

  class Manifests final : public agentpb::AgentManifestHelper::Service {
   public:
    explicit Manifests(FakeManagementService* fake) : fake_(fake) {}
    grpc::Status GetManifest(grpc::ServerContext* ctx, const agentpb::AgentManifestGetRequest* req,
                             agentpb::AgentManifestGetResponse* resp) override {
      return Run(fake_, {ctx,
                         "GetManifest",
                         Path<agentpb::AgentManifestHelper>("GetManifest"),
                         req,
                         [this, resp] { resp->set_manifest(fake_->manifest_); },
                         {}});
    }

   private:
    FakeManagementService* fake_;
  };

  class Artifacts final : public artifactspb::AgentArtifactsService::Service {
   public:
    explicit Artifacts(FakeManagementService* fake) : fake_(fake) {}
    grpc::Status List(grpc::ServerContext* ctx, const artifactspb::ListAgentArtifactsRequest* req,
                      artifactspb::ListAgentArtifactsResponse* resp) override {
      return Run(fake_, {ctx,
                         "List",
                         Path<artifactspb::AgentArtifactsService>("List"),
                         req,
                         [this, resp] { *resp = fake_->artifacts_; },
                         {}});
    }

   private:
    FakeManagementService* fake_;
  };

  Resources resources;
  Manifests manifests;
  Artifacts artifacts;
};

FakeManagementService::FakeManagementService(Options options) : options_(std::move(options)) {}

FakeManagementService::~FakeManagementService() { Stop(); }

base::Result<int> FakeManagementService::Start() {
  if (server_) return base::Error("fake management service already started");
  // gRPC keeps only raw pointers to registered services, so these objects must exist for as long
  // as the server runs.
  services_ = std::make_unique<Services>(this);
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (!options_.cert_pem.empty() || !options_.key_pem.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options_.key_pem, options_.cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  // Port 0 in the address lets the system pick a free one, which BuildAndStart writes to port_. A
  // failed bind leaves 0 there, hence the second check below.
  builder.AddListeningPort(options_.address, creds, &port_);
  builder.RegisterService(&services_->resources);
  builder.RegisterService(&services_->manifests);
  builder.RegisterService(&services_->artifacts);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return base::Error("fake management service: cannot listen on " + options_.address);
  }
  std::lock_guard<std::mutex> lock(mu_);
  WriteStateLocked();
  return port_;
}

void FakeManagementService::Stop() {
  {
    // Setting the flag under mu_ keeps a waiting handler from missing it. The lock is released
    // before Shutdown because handlers need mu_ to finish.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
}

// Runs one call from record to answer and returns its status code. A call with a bad token is
// neither delayed nor given an injected failure, and a delay comes before an injected failure.
// respond runs only if the code is still OK, so a failed Update leaves the agent unchanged.
int FakeManagementService::Handle(Call& call) {
  RecordedCall rec;
  rec.method = call.method;
  rec.path = call.path;
  rec.request_json = api::ToJSON(*call.request);
  rec.request_bytes = call.request->SerializeAsString();
  std::string authorization;
  for (const auto& [k, v] : call.ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    if (key == "authorization") {
      rec.had_authorization = true;
      authorization.assign(v.data(), v.size());
      continue;
    }
    rec.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  rec.authorized = options_.token.empty() || authorization == "Bearer " + options_.token;

  std::unique_lock<std::mutex> lock(mu_);
  // The record goes in before any delay, so a test can see a call that is still held, with
  // status_code 0. An index is kept, not a reference, because the wait below releases mu_ and
  // other calls may grow the vector.
  const size_t index = calls_.size();
  calls_.push_back(rec);
  // Counted on arrival, so calls that end up rejected or cancelled use up a number for nth too.
  const int count = ++counts_[call.method];

  int code = grpc::StatusCode::OK;
  if (!rec.authorized) {
    code = grpc::StatusCode::UNAUTHENTICATED;
    call.status_message = rec.had_authorization ? "invalid bearer token" : "missing bearer token";
  } else {
    auto d = delays_.find(call.method);
    if (d != delays_.end() && d->second.count() > 0) {
      auto until = std::chrono::steady_clock::now() + d->second;
      // Polls every 10 ms because a client giving up does not signal stop_cv_; only Stop does.
      // wait_for releases mu_, so other calls go on meanwhile.
      while (!stopping_ && !call.ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
        stop_cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      if (stopping_ || call.ctx->IsCancelled()) {
        code = grpc::StatusCode::CANCELLED;
        call.status_message = "call abandoned";
      }
    }
    if (code == grpc::StatusCode::OK) {
      // The first match in order of injection wins. With a single entry whose nth is 2, count 1
      // passes, 2 fails and 3 passes.
      for (const auto& f : failures_[call.method]) {
        if (f.nth == 0 || f.nth == count) {
          code = f.code;
          call.status_message = f.message;
          break;
        }
      }
    }
    if (code == grpc::StatusCode::OK) call.respond();
  }
  calls_[index].status_code = code;
  calls_[index].status_message = call.status_message;
  WriteStateLocked();
  if (options_.call_log != nullptr) {
    *options_.call_log << "call " << call.method << " -> " << base::GRPCCodeName(code) << "; agent phase "
                       << (agent_ ? api::EnumName(agent_->status().phase()) : std::string("(no agent)")) << std::endl;
  }
  return code;
}

// The caller must hold mu_, which also keeps two writers off the temporary file.
void FakeManagementService::WriteStateLocked() const {
  if (options_.state_file.empty()) return;
  const std::string tmp = options_.state_file + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the finished
    // file in place. A reader therefore does not meet a half-written state.
    std::ofstream out(tmp, std::ios::trunc);
    out << (agent_ ? api::ToJSON(*agent_) : std::string("{}")) << "\n";
  }
  std::rename(tmp.c_str(), options_.state_file.c_str());
}

void FakeManagementService::SetAgent(const agentpb::Agent& agent) {
  std::lock_guard<std::mutex> lock(mu_);
  agent_ = agent;
  WriteStateLocked();
}

void FakeManagementService::ClearAgent() {
  std::lock_guard<std::mutex> lock(mu_);
  agent_.reset();
  WriteStateLocked();
}

std::optional<agentpb::Agent> FakeManagementService::CurrentAgent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agent_;
}

void FakeManagementService::SetManifest(std::string manifest) {
  std::lock_guard<std::mutex> lock(mu_);
  manifest_ = std::move(manifest);
}

void FakeManagementService::SetArtifacts(const artifactspb::ListAgentArtifactsResponse& artifacts) {
  std::lock_guard<std::mutex> lock(mu_);
  artifacts_ = artifacts;
}

void FakeManagementService::InjectFailure(const std::string& method, int code, std::string message, int nth) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[method].push_back({code, std::move(message), nth});
}

void FakeManagementService::ClearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  // counts_ is left alone, so a later nth still counts from the first call: after two Update calls
  // the next is number 3.
  failures_.clear();
}

// A zero delay turns holding off. A call already held keeps the end time it worked out earlier.
void FakeManagementService::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_[method] = delay;
}

// Takes effect at the next Update; an empty optional keeps the phase the client sends.
void FakeManagementService::SetPhaseAfterUpdate(std::optional<int> phase) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_after_update_ = phase;
}

std::vector<RecordedCall> FakeManagementService::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FakeManagementService::Methods() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

}  // namespace zorn::testfakes
