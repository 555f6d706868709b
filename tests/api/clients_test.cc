// The agent API clients against an in-process gRPC server on the loopback interface.
#include "api/clients.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/call_credentials.h"

namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;
using zorn::base::Context;

// Records the path of every call the server receives.
class PathLog {
 public:
  void Add(std::string p) {
    std::lock_guard<std::mutex> l(mu_);
    paths_.push_back(std::move(p));
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Does nothing but let each batch go on; without Proceed the call would stall. The recording
// happens in the factory, which needs some interceptor to return.
class PassInterceptor : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class PathInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit PathInterceptorFactory(PathLog* log) : log_(log) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // The server asks the factory for an interceptor once for each call, so this logs one path a
    // call, even for a call whose handler then fails. gRPC takes ownership of the returned object.
    log_->Add(info->method());
    return new PassInterceptor;
  }

 private:
  PathLog* log_;
};

// Waits until the client gives up on the call (bounded).
void WaitForCancel(grpc::ServerContext* ctx) {
  // Gives up after 1000 sleeps of 5 ms, about 5 seconds, so a cancellation that does not arrive
  // cannot block the server thread for good.
  for (int i = 0; i < 1000 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class ResourceService final : public agentpb::AgentResourceService::Service {
 public:
  grpc::Status Get(grpc::ServerContext* ctx, const agentpb::GetAgentRequest* req,
                   agentpb::GetAgentResponse* resp) override {
    {
      std::lock_guard<std::mutex> l(mu);
      last_get_bytes = req->SerializeAsString();
      auto it = ctx->client_metadata().find("authorization");
      // Metadata values are views without a terminating NUL, so the string is built from pointer
      // and length; a call without the header leaves it empty.
      authorization = it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    }
    if (hang) {
      {
        std::lock_guard<std::mutex> l(mu);
        // Raised under the mutex that WaitForHeld uses, so the waiter cannot miss the change
        // between its check and its sleep.
        ++held;
      }
      held_cv.notify_all();
      WaitForCancel(ctx);
      return grpc::Status(grpc::StatusCode::INTERNAL, "should not be seen");
    }
    resp->mutable_agent()->mutable_full_name()->set_name("c1");
    resp->mutable_agent()->mutable_status()->set_phase(agentpb::PENDING);
    return grpc::Status::OK;
  }
  grpc::Status Create(grpc::ServerContext*, const agentpb::CreateAgentRequest* req,
                      agentpb::CreateAgentResponse* resp) override {
    *resp->mutable_agent() = req->agent();
    return grpc::Status::OK;
  }
  // Fails each call with one fixed status, which lets a test compare code and message as the
  // client reports them.
  grpc::Status Update(grpc::ServerContext*, const agentpb::UpdateAgentRequest*,
                      agentpb::UpdateAgentResponse*) override {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent is busy");
  }

  std::mutex mu;
  std::string last_get_bytes;
  std::string authorization;
  // Atomic because the test thread sets it while Get reads it outside mu.
  std::atomic<bool> hang{false};
  int held = 0;  // calls held by `hang` so far
  std::condition_variable held_cv;

  // Waits (bounded) until `n` calls are held.
  bool WaitForHeld(int n) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate is checked before waiting, so a call held earlier counts at once; after 10
    // seconds the result is false instead of a hung test.
    return held_cv.wait_for(l, std::chrono::seconds(10), [&] { return held >= n; });
  }
};

class ManifestService final : public agentpb::AgentManifestHelper::Service {
 public:
  grpc::Status GetManifest(grpc::ServerContext*, const agentpb::AgentManifestGetRequest*,
                           agentpb::AgentManifestGetResponse* resp) override {
    resp->set_manifest("");  // an empty manifest is still a successful call
    return grpc::Status::OK;
  }
};

class ArtifactsService final : public artifactspb::AgentArtifactsService::Service {
 public:
  grpc::Status List(grpc::ServerContext*, const artifactspb::ListAgentArtifactsRequest* req,
                    artifactspb::ListAgentArtifactsResponse* resp) override {
    resp->set_registry_endpoint("registry.local");
    for (const auto& n : req->search_scope().extension_names()) resp->add_extensions()->set_extension_name(n);
    return grpc::Status::OK;
  }
};

// Starts a new server with all three services for each test, so the path log and the recorded
// requests begin empty.
class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free one. gRPC fills in port during BuildAndStart, so it is
    // read after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&resource_);
    b.RegisterService(&manifest_);
    b.RegisterService(&artifacts_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<PathInterceptorFactory>(&paths_));
    b.experimental().SetInterceptorCreators(std::move(creators));
    server_ = b.BuildAndStart();
    // A fatal failure here skips the test body but still runs TearDown, hence the null check
    // there.
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  // The server keeps pointers to the log and the services. Members are destroyed in reverse order,
  // so these must stay declared before server_.
  PathLog paths_;
  ResourceService resource_;
  ManifestService manifest_;
  ArtifactsService artifacts_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ClientsTest, MethodPathsAndResponses) {
  auto agents = zorn::api::NewAgentResourceServiceClient(channel_);
  auto manifests = zorn::api::NewAgentManifestHelperClient(channel_);
  auto artifacts = zorn::api::NewAgentArtifactsServiceClient(channel_);
  auto ctx = Context::Background();

  agentpb::GetAgentRequest get;
  get.mutable_full_name();
  auto got = agents->Get(ctx, {}, get);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->agent().full_name().name(), "c1");
  EXPECT_EQ(got->agent().status().phase(), agentpb::PENDING);
  // Field 1 with a length-delimited value has the tag (1 << 3) | 2 = 0x0a, and the empty
  // submessage, present but without content, adds length 0. The explicit size 2 keeps the NUL
  // byte, at which a plain C string would end.
  EXPECT_EQ(resource_.last_get_bytes, std::string("\x0a\x00", 2));

  agentpb::CreateAgentRequest create;
  create.mutable_agent()->mutable_full_name()->set_name("new");
  auto created = agents->Create(ctx, {}, create);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->agent().full_name().name(), "new");

  auto m = manifests->GetManifest(ctx, {}, agentpb::AgentManifestGetRequest());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->manifest(), "");

  artifactspb::ListAgentArtifactsRequest list;
  list.mutable_search_scope()->add_extension_names("ext-a");
  auto listed = artifacts->List(ctx, {}, list);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->registry_endpoint(), "registry.local");
  ASSERT_EQ(listed->extensions_size(), 1);
  EXPECT_EQ(listed->extensions(0).extension_name(), "ext-a");
  EXPECT_EQ(listed->extensions(0).references_size(), 0);

  (void)agents->Update(ctx, {}, agentpb::UpdateAgentRequest());
  // The calls run one after another, so the log order is the call order. Update is listed although
  // it fails, since its path is logged apart from its result.
  EXPECT_EQ(paths_.Paths(), (std::vector<std::string>{
                                "/yarrow.agent.v1alpha1.agent.AgentResourceService/Get",
                                "/yarrow.agent.v1alpha1.agent.AgentResourceService/Create",
                                "/yarrow.agent.v1alpha1.agent.AgentManifestHelper/GetManifest",
                                "/yarrow.agent.v1alpha1.agentartifacts.AgentArtifactsService/List",
                                "/yarrow.agent.v1alpha1.agent.AgentResourceService/Update",
                            }));
}

TEST_F(ClientsTest, FailureIsTheStatusUnchanged) {
  auto agents = zorn::api::NewAgentResourceServiceClient(channel_);
  auto res = agents->Update(Context::Background(), {}, agentpb::UpdateAgentRequest());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "rpc error: code = FailedPrecondition desc = agent is busy");
  EXPECT_EQ(res.error().GRPCCode(), static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
  EXPECT_EQ(res.error().GRPCMessage(), "agent is busy");
}

// gRPC sends call credentials only over TLS: on this plain connection the token never leaves.
TEST_F(ClientsTest, BearerCredentialsAreNotSentInTheClear) {
  auto agents = zorn::api::NewAgentResourceServiceClient(channel_);
  auto credentials = zorn::api::CallCredentials::Bearer("t0k");
  ASSERT_TRUE(credentials.ok());
  auto res = agents->Get(Context::Background(), *credentials, agentpb::GetAgentRequest());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().GRPCCode(), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  EXPECT_EQ(res.error().Text(),
            "rpc error: code = Unauthenticated desc = Established channel does not have a sufficient security level "
            "to transfer call credential.");
  EXPECT_EQ(paths_.Paths().size(), 0u);  // the call never reached the server
}

// gRPC ends the process on a header value it cannot send, so such a token is refused when the
// credentials are made; the error never shows it.
TEST(CallCredentialsTest, RefusesTokensThatCannotTravelInAHeader) {
  // The first three tokens place the bad byte after "t0k", which fills offsets 0 to 2, so offset 3
  // is reported; with a carriage return and newline that is the first of the two. The last token
  // starts with a two-byte character and fails at offset 0. The "s" after a hex escape is no hex
  // digit; a letter from a to f there would become part of the escape.
  const struct {
    std::string token, error;
  } cases[] = {
      {"t0k\x01secret", "control character at byte offset 3"},
      {"t0k\r\nx: secret", "control character at byte offset 3"},
      {"t0k\x7fsecret", "control character at byte offset 3"},
      {"\xc3\xa9secret", "non-ASCII byte at byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto credentials = zorn::api::CallCredentials::Bearer(c.token);
    ASSERT_FALSE(credentials.ok());
    EXPECT_EQ(credentials.error().Text(), c.error);
  }
  // Space (0x20) and "~" (0x7e) are the two ends of printable ASCII, so this token checks both
  // bounds of the accepted range.
  auto printable = zorn::api::CallCredentials::Bearer(" ~!t0k");
  ASSERT_TRUE(printable.ok());
  EXPECT_FALSE(printable->empty());
  EXPECT_TRUE(zorn::api::CallCredentials().empty());
  // Equal when they carry the same token; copies share it.
  EXPECT_EQ(*printable, *zorn::api::CallCredentials::Bearer(" ~!t0k"));
  EXPECT_FALSE(*printable == *zorn::api::CallCredentials::Bearer("other"));
  EXPECT_FALSE(*printable == zorn::api::CallCredentials());
  EXPECT_EQ(zorn::api::CallCredentials(), zorn::api::CallCredentials());
  auto copy = *printable;
  EXPECT_EQ(copy, *printable);
}

TEST_F(ClientsTest, CancellationEndsTheCallInProgress) {
  resource_.hang = true;
  auto agents = zorn::api::NewAgentResourceServiceClient(channel_);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<zorn::base::Result<agentpb::GetAgentResponse>> res;
  std::chrono::steady_clock::time_point returned;
  std::thread caller([&, ctx = ctx] {
    res.emplace(agents->Get(ctx, {}, agentpb::GetAgentRequest()));
    returned = std::chrono::steady_clock::now();
  });
  const bool held = resource_.WaitForHeld(1);  // the server has the call
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(res->ok());
  EXPECT_LT(returned - cancelled_at, std::chrono::seconds(1));
  EXPECT_EQ(res->error().Text(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(res->error().IsCanceled());
  EXPECT_EQ(res->error().GRPCCode(), static_cast<int>(grpc::StatusCode::CANCELLED));

  // A context that has already ended makes no call at all.
  auto before = paths_.Paths().size();
  auto again = agents->Get(ctx, {}, agentpb::GetAgentRequest());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(paths_.Paths().size(), before);
}

TEST_F(ClientsTest, DeadlineOfTheContextBoundsTheCall) {
  resource_.hang = true;
  auto agents = zorn::api::NewAgentResourceServiceClient(channel_);
  // The handler holds the call for up to 5 seconds, so the 150 ms deadline is what ends it. cancel
  // runs after the result is in and so cannot be the cause.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  auto res = agents->Get(ctx, {}, agentpb::GetAgentRequest());
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(res.error().IsDeadlineExceeded());
}

}  // namespace
