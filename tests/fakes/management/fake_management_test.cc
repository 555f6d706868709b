/*
 * Drives the fake through real gRPC clients on the loopback interface, then compares what the
 * clients got with what the fake recorded. Each test builds its own fake on a free port, so
 * recorded calls and counts start from nothing. The tests cover token checks over TLS, stored
 * state, injected failures and the two ways a held call can end early. The last one starts the
 * standalone program instead and talks to it as a separate process.
 */
#include "fakes/management/fake_management.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/clients.h"
#include "api/message.h"
#include "api/call_credentials.h"
#include "fakes/certs/certs.h"

// POSIX leaves it to the program to declare this; posix_spawn below passes it on to the child.
extern char** environ;

namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
using zorn::base::Context;
using zorn::testfakes::FakeManagementService;

std::shared_ptr<grpc::Channel> TLSChannel(int port, const std::string& root_pem) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = root_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl), args);
}

std::shared_ptr<grpc::Channel> PlainChannel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

zorn::api::CallCredentials Token(const std::string& token) { return *zorn::api::CallCredentials::Bearer(token); }

agentpb::Agent PendingAgent() {
  agentpb::Agent a;
  a.mutable_full_name()->set_supervisor_namespace("ns");
  a.mutable_full_name()->set_name("c1");
  a.mutable_status()->set_phase(agentpb::PENDING);
  return a;
}

// Calling mutable_full_name() marks the field as present though it is empty. The request therefore
// encodes as two bytes, 0a 00 (field 1, length-delimited, length 0), where an untouched request
// would encode as none. The TLS test checks exactly these bytes.
agentpb::GetAgentRequest GetRequest() {
  agentpb::GetAgentRequest req;
  req.mutable_full_name();
  return req;
}

TEST(FakeManagementTest, TLSCallsNeedTheBearerToken) {
  auto pki = zorn::testfakes::TestPKI::Create();
  ASSERT_TRUE(pki.ok()) << pki.error().Text();
  auto server = pki->IssueLocalhostServer();
  ASSERT_TRUE(server.ok());
  FakeManagementService::Options opts;
  opts.cert_pem = server->chain_pem;
  opts.key_pem = server->key_pem;
  opts.token = "s3cret";
  FakeManagementService fake(opts);
  fake.SetAgent(PendingAgent());
  auto port = fake.Start();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  auto client = zorn::api::NewAgentResourceServiceClient(TLSChannel(*port, pki->Root().cert_pem));
  auto denied = client->Get(Context::Background(), {}, GetRequest());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "rpc error: code = Unauthenticated desc = missing bearer token");
  auto wrong = client->Get(Context::Background(), Token("nope"), GetRequest());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().GRPCMessage(), "invalid bearer token");

  auto got = client->Get(Context::Background(), Token("s3cret"), GetRequest());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->agent().full_name().name(), "c1");

  auto calls = fake.Calls();
  // Rejected calls are recorded as well, so the two denied ones come before the accepted one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].had_authorization);
  EXPECT_TRUE(calls[1].had_authorization);
  EXPECT_FALSE(calls[1].authorized);
  EXPECT_TRUE(calls[2].authorized);
  EXPECT_EQ(calls[2].path, "/yarrow.agent.v1alpha1.agent.AgentResourceService/Get");
  // The explicit length is needed because the literal contains a NUL, at which the string would
  // otherwise end.
  EXPECT_EQ(calls[2].request_bytes, std::string("\x0a\x00", 2));
  EXPECT_EQ(calls[2].request_json, R"({"fullName":{}})");
  EXPECT_EQ(calls[2].status_code, 0);
  for (const auto& c : calls) EXPECT_EQ(c.metadata.count("authorization"), 0u);
}

TEST(FakeManagementTest, UpdateStoresTheAgentAndCanMoveThePhase) {
  std::string state = ::testing::TempDir() + "/fake-management-state.json";
  FakeManagementService::Options opts;
  opts.state_file = state;
  FakeManagementService fake(opts);
  fake.SetAgent(PendingAgent());
  fake.SetManifest("kind: Namespace\n");
  yarrow::agent::v1alpha1::agentartifacts::ListAgentArtifactsResponse artifacts;
  artifacts.set_registry_endpoint("registry.local");
  fake.SetArtifacts(artifacts);
  auto port = fake.Start();
  ASSERT_TRUE(port.ok());
  auto channel = PlainChannel(*port);
  auto agents = zorn::api::NewAgentResourceServiceClient(channel);
  auto ctx = Context::Background();

  // The update below sends READY_TO_ATTACH, and the stored phase must still come out as ERROR. The
  // server version sent with it survives, which shows that only the phase is overridden.
  fake.SetPhaseAfterUpdate(agentpb::ERROR);
  agentpb::UpdateAgentRequest upd;
  *upd.mutable_agent() = PendingAgent();
  upd.mutable_agent()->mutable_status()->set_phase(agentpb::READY_TO_ATTACH);
  upd.mutable_agent()->mutable_status()->set_kube_server_version("v1.29.0");
  ASSERT_TRUE(agents->Update(ctx, {}, upd).ok());
  auto got = agents->Get(ctx, {}, GetRequest());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->agent().status().phase(), agentpb::ERROR);
  EXPECT_EQ(got->agent().status().kube_server_version(), "v1.29.0");
  EXPECT_EQ(fake.CurrentAgent()->status().phase(), agentpb::ERROR);

  // No waiting is needed: Handle writes the state file before it returns, so before the client has
  // its answer.
  std::ifstream in(state);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), zorn::api::ToJSON(*fake.CurrentAgent()) + "\n");

  auto manifest = zorn::api::NewAgentManifestHelperClient(channel)->GetManifest(ctx, {}, {});
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->manifest(), "kind: Namespace\n");
  auto listed = zorn::api::NewAgentArtifactsServiceClient(channel)->List(ctx, {}, {});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->registry_endpoint(), "registry.local");
  EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"Update", "Get", "GetManifest", "List"}));

  fake.ClearAgent();
  auto none = agents->Get(ctx, {}, GetRequest());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_agent());
}

// The Update failure has nth 2, so calls 1 and 3 succeed and only call 2 fails. The List failure
// uses the default nth of 0 and hits both calls.
TEST(FakeManagementTest, InjectedFailures) {
  FakeManagementService fake({});
  fake.SetAgent(PendingAgent());
  fake.InjectFailure("Update", grpc::StatusCode::UNAVAILABLE, "backend down", 2);
  fake.InjectFailure("List", grpc::StatusCode::INTERNAL, "no artifacts");
  auto port = fake.Start();
  ASSERT_TRUE(port.ok());
  auto channel = PlainChannel(*port);
  auto agents = zorn::api::NewAgentResourceServiceClient(channel);
  auto ctx = Context::Background();
  agentpb::UpdateAgentRequest upd;
  *upd.mutable_agent() = PendingAgent();
  EXPECT_TRUE(agents->Update(ctx, {}, upd).ok());
  auto second = agents->Update(ctx, {}, upd);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "rpc error: code = Unavailable desc = backend down");
  EXPECT_TRUE(agents->Update(ctx, {}, upd).ok());
  auto artifacts = zorn::api::NewAgentArtifactsServiceClient(channel);
  for (int i = 0; i < 2; ++i) {
    auto listed = artifacts->List(ctx, {}, {});
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().GRPCMessage(), "no artifacts");
  }
  EXPECT_EQ(fake.Calls()[1].status_code, grpc::StatusCode::UNAVAILABLE);
}

TEST(FakeManagementTest, DelayedCallsEndWhenTheServerStops) {
  FakeManagementService fake({});
  fake.SetDelay("GetManifest", std::chrono::seconds(30));
  auto port = fake.Start();
  ASSERT_TRUE(port.ok());
  auto client = zorn::api::NewAgentManifestHelperClient(PlainChannel(*port));
  zorn::base::Result<agentpb::AgentManifestGetResponse> res = zorn::base::Error("not run");
  std::thread caller([&] { res = client->GetManifest(Context::Background(), {}, {}); });
  // Waits up to 2 s (200 steps of 10 ms) for the call to be recorded, which happens before the
  // hold begins. Without this, Stop could run before the call had arrived.
  for (int i = 0; i < 200 && fake.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  fake.Stop();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(res.ok());
}

TEST(FakeManagementTest, ClientCancellationEndsADelayedCall) {
  FakeManagementService fake({});
  fake.SetDelay("Get", std::chrono::seconds(30));
  auto port = fake.Start();
  ASSERT_TRUE(port.ok());
  auto client = zorn::api::NewAgentResourceServiceClient(PlainChannel(*port));
  // The client gives up after 200 ms, far sooner than the 30 s hold, and reports the deadline
  // itself.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto res = client->Get(ctx, {}, GetRequest());
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().IsDeadlineExceeded());
  // The server notices the cancellation on its own schedule, so the recorded status may still be 0
  // when the client returns. This polls for up to 3 s until it changes.
  for (int i = 0; i < 300 && fake.Calls().at(0).status_code == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fake.Calls().at(0).status_code, grpc::StatusCode::CANCELLED);
}

TEST(FakeManagementTest, ProgramServesUntilTerminated) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = std::string(ZORN_BINARY_DIR) + "/bin/fake-management-service";
  std::string agent = R"({"fullName":{"name":"c1"},"status":{"phase":"ERROR"}})";
  std::vector<std::string> args = {bin, "--port", "0", "--agent-json", agent};
  // argv points into the strings of args, so args must stay unchanged until the spawn; the null
  // pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, the read loop below sees end of file if the child exits
  // early, instead of blocking.
  close(out[1]);

  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));

  auto client = zorn::api::NewAgentResourceServiceClient(PlainChannel(port));
  auto got = client->Get(Context::Background(), {}, GetRequest());
  // EXPECT rather than ASSERT, so that a failed call still reaches the lines that terminate the
  // child and collect its status.
  EXPECT_TRUE(got.ok()) << got.error().Text();
  if (got.ok()) {
    EXPECT_EQ(got->agent().status().phase(), agentpb::ERROR);
  }

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // True only if the program handles SIGTERM and exits by itself; a process killed by the signal
  // would not count as exited.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
