/*
 * Tests the client channel that NewConnection builds, mostly against a real TLS gRPC server on
 * loopback in the same process. A typical test issues a leaf certificate from one of two test
 * authorities, starts a TestServer with it, dials through GetConnection, and checks the channel or
 * error together with the captured log. CallGet makes the unary calls, and FakeAgentService keeps
 * the authority and authorization of the latest call for the test to read back. The first and last
 * tests need no server: they check the settings and the routing alone.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "agent/v1alpha1/agent/agent_server.gen.grpc.pb.h"
#include "base/url.h"
#include "fakes/certs/certs.h"
#include "framework/atrium/pki_fixture.h"
#include "framework/atrium/connection.h"
#include "framework/atrium/counting_relay.h"
#include "framework/atrium/log_capture.h"
#include "framework/proxy/tls.h"

// The DNS library behind gRPC's resolver keeps a few process-lifetime allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace zorn::framework::atrium {
namespace {

namespace agentpb = ::yarrow::agent::v1alpha1::agent;
using namespace std::chrono_literals;
using testfakes::IssuedCert;
using testfakes::LeafOptions;
using testfakes::TestPKI;

// The agent service answering Get: the name asked for, or an error chosen by that name.
class FakeAgentService final : public agentpb::AgentResourceService::Service {
 public:
  // The headers are recorded before the name is looked at, so a call answered with an error
  // updates them too. The PENDING phase is part of the answer because the payload tests compare
  // the logged response literally.
  grpc::Status Get(grpc::ServerContext* ctx, const agentpb::GetAgentRequest* req,
                   agentpb::GetAgentResponse* resp) override {
    {
      // gRPC runs handlers on its own threads while the test reads from another, hence the lock.
      // The values are copied because the context's metadata does not outlive the call.
      std::lock_guard<std::mutex> lock(mu_);
      authority_ = std::string(ctx->ExperimentalGetAuthority().data(), ctx->ExperimentalGetAuthority().size());
      auto it = ctx->client_metadata().find("authorization");
      // A call without the header stores "", which also clears the value left by an earlier call.
      authorization_ = it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    }
    const std::string& name = req->full_name().name();
    if (name == "unavailable") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "service down");
    if (name == "missing") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such agent");
    resp->mutable_agent()->mutable_full_name()->set_name(name);
    resp->mutable_agent()->mutable_status()->set_phase(agentpb::PENDING);
    return grpc::Status::OK;
  }

  std::string authority() const {
    std::lock_guard<std::mutex> lock(mu_);
    return authority_;
  }
  std::string authorization() const {
    std::lock_guard<std::mutex> lock(mu_);
    return authorization_;
  }

 private:
  // Mutable so that the const accessors, reached through TestServer's const service(), can lock
  // it.
  mutable std::mutex mu_;
  std::string authority_;
  std::string authorization_;
};

// A TLS gRPC server on 127.0.0.1 presenting `certPEM` (leaf, optionally followed by intermediates).
class TestServer {
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

 public:
  // Port 0 asks for a free port. gRPC writes the chosen number to port_ during BuildAndStart, so
  // port() means something only once the constructor is done.
  TestServer(const std::string& key_pem, const std::string& cert_pem) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Calls still running after one second are cancelled, so an open call cannot hold up the end of
  // a test.
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  int port() const { return port_; }
  const FakeAgentService& service() const { return service_; }

 private:
  // Declared before server_ and so destroyed after it: the server keeps a plain pointer to the
  // service and must be gone first.
  FakeAgentService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Fixture for the connection tests. gtest builds a new object for each test, so log_ starts empty
// and a test can count lines exactly.
class ConnectionTest : public testfakes::TwoAuthoritiesTest {
 protected:
  // Trusts the root of pki_ only. The server_name has to be set for the dial to start, but it is
  // not the name checked against the certificate: tests that dial localhost succeed with a leaf
  // for localhost although this says yarrow.test. The result is shared with the connection, so a
  // test can change a setting after the dial.
  std::shared_ptr<AtriumConfig> Config(const std::string& server_url, std::chrono::milliseconds timeout = 2s) const {
    auto c = std::make_shared<AtriumConfig>();
    c->server_url = server_url;
    c->server_name = "yarrow.test";
    c->ca_bundle = pki_->Root().cert_file;
    c->connect_timeout = timeout;
    return c;
  }

  logconfig::Logger Log() const { return log_.Logger().WithField("sub-component", std::string("zorn-context")); }

  // Makes one Get call and turns a failed gRPC status into an error Result. An empty token sends
  // no authorization header at all.
  static base::Result<agentpb::GetAgentResponse> CallGet(grpc::Channel& channel, const std::string& name,
                                                         const std::string& token = "") {
    // The stub wants a shared_ptr but the channel is only borrowed here, so the deleter does
    // nothing. The caller keeps the channel alive during the call.
    auto stub = agentpb::AgentResourceService::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
    grpc::ClientContext cc;
    // Makes a stuck call fail after five seconds instead of hanging the test.
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    if (!token.empty()) cc.AddMetadata("authorization", "Bearer " + token);
    agentpb::GetAgentRequest req;
    req.mutable_full_name()->set_name(name);
    agentpb::GetAgentResponse resp;
    grpc::Status st = stub->Get(&cc, req, &resp);
    if (!st.ok()) return base::GRPCStatusError(st.error_code(), st.error_message());
    return resp;
  }

  testfakes::LogCapture log_;
};

// The rows fix the order of the checks: endpoint, CA bundle, server name. With only the URL set,
// as in the third row, the CA bundle is the one reported.
TEST_F(ConnectionTest, ChecksSettingsInOrderBeforeDialling) {
  struct Case {
    std::string url, ca, name, error;
  };
  // The test creates no /ca.pem: the last row gets past the CA check because the setting is not
  // empty, and fails on the name.
  const std::vector<Case> cases = {
      {"", "", "", "no YARROW endpoint provided"},
      {"", "/ca.pem", "yarrow.test", "no YARROW endpoint provided"},
      {"localhost:1", "", "", "empty CA bundle"},
      {"localhost:1", "", "yarrow.test", "empty CA bundle"},
      {"localhost:1", "/ca.pem", "", "server name is not provided"},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<AtriumConfig>();
    config->server_url = c.url;
    config->ca_bundle = c.ca;
    config->server_name = c.name;
    config->connect_timeout = 10s;
    auto conn = NewConnection(config, std::nullopt, Log())->GetConnection(base::Context::Background());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), c.error);
  }
  EXPECT_EQ(log_.Text(), "");
}

// The server sends the leaf with its intermediate while the client trusts only the root, so the
// chain can be completed only from what the server presents.
TEST_F(ConnectionTest, AcceptsLeafWithIntermediateAndLogsCalls) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto config = Config("localhost:" + std::to_string(server.port()));
  auto ctx = NewConnection(config, std::nullopt, Log());

  auto conn = ctx->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << log_.Text();
  // The false argument reads the state without starting a connection attempt, so READY here is the
  // work of GetConnection itself.
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_READY);
  // A clean dial logs nothing, which lets the single line expected below belong to the call alone.
  EXPECT_EQ(log_.Text(), "");

  auto resp = CallGet(**conn, "c1", "s3cr3t-token");
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->agent().full_name().name(), "c1");
  EXPECT_EQ(server.service().authority(), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(server.service().authorization(), "Bearer s3cr3t-token");

  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << log_.Text();
  const auto& l = lines[0];
  EXPECT_EQ(l["msg"], "finished client unary call");
  EXPECT_EQ(l["level"], "info");
  EXPECT_EQ(l["sub-component"], "zorn-context");
  EXPECT_EQ(l["zorn-interceptor"], "unary");
  EXPECT_EQ(l["system"], "grpc");
  EXPECT_EQ(l["span.kind"], "client");
  EXPECT_EQ(l["grpc.service"], "yarrow.agent.v1alpha1.agent.AgentResourceService");
  EXPECT_EQ(l["grpc.method"], "Get");
  EXPECT_EQ(l["grpc.code"], "OK");
  // The duration differs from run to run, so only its type and sign are checked.
  ASSERT_TRUE(l["grpc.time_ms"].is_number());
  EXPECT_GE(l["grpc.time_ms"].get<double>(), 0.0);
  EXPECT_FALSE(l.contains("error"));
  // The server did receive the token, as checked above, so its absence here is about logging and
  // not about a token that was never sent.
  EXPECT_EQ(log_.Text().find("s3cr3t-token"), std::string::npos);
}

// The blocking dial's connection is the one every later call uses: one TCP (and so one TLS)
// connection reaches the service however many calls follow, and stays up across them.
TEST_F(ConnectionTest, TheDialledConnectionCarriesEveryCall) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  testfakes::CountingRelay relay(server.port());
  ASSERT_NE(relay.port(), 0);
  auto ctx = NewConnection(Config("localhost:" + std::to_string(relay.port())), std::nullopt, Log());

  auto conn = ctx->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << log_.Text();
  // The relay already counts one connection before any call is made: the dial opened it.
  EXPECT_EQ(relay.accepted(), 1);
  // "missing" sits in the middle on purpose: NOT_FOUND is an answer to one call, and the calls
  // after it must still go over the same connection.
  for (const char* name : {"c1", "c2", "c3", "missing", "c4"}) {
    auto resp = CallGet(**conn, name, "s3cr3t-token");
    EXPECT_EQ(resp.ok(), std::string(name) != "missing") << name;
  }
  std::this_thread::sleep_for(200ms);  // a late second dial would show here
  ASSERT_TRUE(CallGet(**conn, "c5", "s3cr3t-token").ok());
  EXPECT_EQ(relay.accepted(), 1);
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_READY);
}

// The channel is dialled once and the flag is switched on and off afterwards, which shows that the
// interceptor reads the shared config at call time. Two of the calls fail, to cover the lines
// logged without a response.
TEST_F(ConnectionTest, LogsPayloadsOnlyWhileEnabledAndNeverTheToken) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto config = Config("localhost:" + std::to_string(server.port()));
  auto ctx = NewConnection(config, std::nullopt, Log());
  auto conn = ctx->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  config->unsafe_log_payloads = true;  // read at each call
  ASSERT_TRUE(CallGet(**conn, "c1", "s3cr3t-token").ok());
  EXPECT_FALSE(CallGet(**conn, "unavailable", "s3cr3t-token").ok());
  EXPECT_FALSE(CallGet(**conn, "missing", "s3cr3t-token").ok());
  config->unsafe_log_payloads = false;
  ASSERT_TRUE(CallGet(**conn, "c2", "s3cr3t-token").ok());

  // Three lines for c1, two for each failed call, since no response message arrives, and one for
  // c2 with payloads off: 3 + 2 + 2 + 1 = 8.
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "client request payload logged as grpc.request.content",
                                 "client response payload logged as grpc.response.content",
                                 "finished client unary call",
                                 "client request payload logged as grpc.request.content",
                                 "finished client unary call",
                                 "client request payload logged as grpc.request.content",
                                 "finished client unary call",
                                 "finished client unary call",
                             }));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["system"], "grpc");
    EXPECT_EQ(l["span.kind"], "client");
    EXPECT_EQ(l["grpc.service"], "yarrow.agent.v1alpha1.agent.AgentResourceService");
    EXPECT_EQ(l["grpc.method"], "Get");
    EXPECT_EQ(l["zorn-interceptor"], "unary");
  }
  EXPECT_EQ(lines[0]["level"], "info");
  // Parsed before comparing, so key order and spacing do not matter. The names are those of
  // protobuf's JSON form, fullName and not full_name.
  EXPECT_EQ(lines[0]["grpc.request.content"], nlohmann::json::parse(R"({"fullName":{"name":"c1"}})"));
  EXPECT_EQ(lines[1]["grpc.response.content"],
            nlohmann::json::parse(R"({"agent":{"fullName":{"name":"c1"},"status":{"phase":"PENDING"}}})"));
  EXPECT_FALSE(lines[2].contains("grpc.request.content"));

  // The level follows the code: Unavailable is a warning, while NotFound below stays at info
  // although both calls failed.
  EXPECT_EQ(lines[4]["level"], "warning");
  EXPECT_EQ(lines[4]["grpc.code"], "Unavailable");
  EXPECT_EQ(lines[4]["error"], "rpc error: code = Unavailable desc = service down");
  EXPECT_EQ(lines[6]["level"], "info");
  EXPECT_EQ(lines[6]["grpc.code"], "NotFound");
  EXPECT_EQ(lines[6]["error"], "rpc error: code = NotFound desc = no such agent");
  EXPECT_EQ(log_.Text().find("s3cr3t-token"), std::string::npos);
  // Not even the header's name may show up, which would catch metadata being dumped along with the
  // payload.
  EXPECT_EQ(log_.Text().find("authorization"), std::string::npos);
}

// In a text log the payload is protobuf text format inside a quoted value, so its inner quotes
// appear escaped. The test uses a capture of its own because log_ is read as JSON elsewhere.
TEST_F(ConnectionTest, PayloadsUseTheTextFormInTextLogs) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto config = Config("localhost:" + std::to_string(server.port()));
  config->unsafe_log_payloads = true;
  testfakes::LogCapture text(logconfig::Format::kText);
  auto conn = NewConnection(config, std::nullopt, text.Logger())->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_TRUE(CallGet(**conn, "c1").ok());
  const std::string out = text.Text();
  EXPECT_NE(out.find(R"(grpc.request.content="full_name { name: \"c1\" }")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(grpc.response.content="agent { full_name { name: \"c1\" } status { phase: PENDING } }")"),
            std::string::npos)
      << out;
}

// Payload logging is on, yet the stream must give exactly one line and no payload lines.
TEST_F(ConnectionTest, LogsAStreamWhenItIsOpened) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto config = Config("localhost:" + std::to_string(server.port()));
  config->unsafe_log_payloads = true;
  auto conn = NewConnection(config, std::nullopt, Log())->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  // A generic stream: its messages are raw bytes, never taken for the declared message types.
  grpc::GenericStub stub(*conn);
  grpc::CompletionQueue cq;
  grpc::ClientContext cc;
  auto call = stub.PrepareCall(&cc, "/yarrow.agent.v1alpha1.agent.AgentResourceService/Get", &cq);
  void* tag = nullptr;
  bool ok = false;
  // The tags are just distinct non-null values. One operation is outstanding at a time and Next
  // waits for it, so the tag that comes back needs no check.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  grpc::Slice slice("not a message");
  grpc::ByteBuffer payload(&slice, 1);
  call->Write(payload, reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  // Ends the call from the client side, so Finish completes without waiting for a proper answer
  // from the server.
  cc.TryCancel();
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(3));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  // gRPC requires a completion queue to be shut down and drained until Next returns false before
  // it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }

  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << log_.Text();
  EXPECT_EQ(lines[0]["msg"], "finished client streaming call");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["zorn-interceptor"], "stream");
  // OK although the call was cancelled: the line describes the opening of the stream, not its
  // final status.
  EXPECT_EQ(lines[0]["grpc.code"], "OK");
  EXPECT_EQ(lines[0]["grpc.service"], "yarrow.agent.v1alpha1.agent.AgentResourceService");
  EXPECT_EQ(lines[0]["grpc.method"], "Get");
}

// A refused certificate fails every handshake: the reason is logged, the dial ends at the timeout.
// The timeout leaves room for a first handshake on a loaded machine (sanitizer builds, parallel
// tests), so that at least one refusal is logged before the dial gives up.
constexpr auto kRefusedDial = 3s;
// Checks both places where a refusal shows: the caller gets only the deadline error, and the
// certificate's fault is in the log. Retries can log the same reason several times, so at least
// one line is required and the first is compared.
void ExpectRefused(const base::Result<std::shared_ptr<grpc::Channel>>& conn, const testfakes::LogCapture& log,
                   const std::string& verify_error) {
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "could not connect to YARROW endpoint: context deadline exceeded");
  auto lines = log.WithMessage("verify TLS connection");
  ASSERT_GE(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], verify_error);
}

// The same leaf as in the accepting test, but served from cert_pem, without the intermediate. The
// client knows only the root and cannot link the leaf to it.
TEST_F(ConnectionTest, RefusesMissingIntermediate) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.cert_pem);
  auto start = std::chrono::steady_clock::now();
  auto conn = NewConnection(Config("localhost:" + std::to_string(server.port()), kRefusedDial), std::nullopt, Log())
                  ->GetConnection(base::Context::Background());
  ExpectRefused(conn, log_, "x509: certificate signed by unknown authority");
  // A refusal does not end the dial early: it goes on until the whole timeout is used up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRefusedDial);
}

// The chain is complete and leads to the trusted root, so the name is the only thing left to
// refuse: the leaf is for other.test and the client dials localhost.
TEST_F(ConnectionTest, RefusesCertificateForAnotherName) {
  auto leaf = Leaf(*pki_, "other", "other.test");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto conn = NewConnection(Config("localhost:" + std::to_string(server.port()), kRefusedDial), std::nullopt, Log())
                  ->GetConnection(base::Context::Background());
  ExpectRefused(conn, log_, "x509: certificate is not valid for localhost");
}

// An unreadable CA file does not fail the dial up front. It is opened again for each handshake, so
// the 2.5 second timeout must leave room for a first attempt and one retry to give the two lines
// expected.
TEST_F(ConnectionTest, MissingCAFileIsLoggedAtEveryHandshake) {
  auto leaf = Leaf(*pki_, "localhost", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto config = Config("localhost:" + std::to_string(server.port()), 2500ms);
  config->ca_bundle = pki_->Dir() + "/no-such-ca.pem";
  auto conn = NewConnection(config, std::nullopt, Log())->GetConnection(base::Context::Background());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "could not connect to YARROW endpoint: context deadline exceeded");
  auto lines = log_.WithMessage("read YARROW Root CA from file");
  EXPECT_GE(lines.size(), 2u) << log_.Text();  // the first handshake and at least one retry
  for (const auto& l : lines) {
    EXPECT_EQ(l["error"], "open " + pki_->Dir() + "/no-such-ca.pem: No such file or directory");
  }
}

// The leaf is for the wrong name, so no handshake can succeed and the dial is still pending when
// it is cancelled. Its own timeout is 30 seconds, so a return within two seconds of cancel()
// cannot come from that.
TEST_F(ConnectionTest, CancellingTheCallerEndsTheDial) {
  auto leaf = Leaf(*pki_, "other", "other.test");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Both this and `returned` are written by the dialer thread and read only after join(), so they
  // need no lock.
  std::optional<base::Result<std::shared_ptr<grpc::Channel>>> conn;
  std::chrono::steady_clock::time_point returned;
  // ctx is copied by an init-capture because C++17 does not let a lambda capture a structured
  // binding directly.
  std::thread dialer([&, ctx = ctx] {
    conn.emplace(NewConnection(Config("localhost:" + std::to_string(server.port()), 30s), std::nullopt, Log())
                     ->GetConnection(ctx));
    returned = std::chrono::steady_clock::now();
  });
  // The dial has reached the server once a handshake with it has been refused.
  bool handshaken = false;
  // Polls the log every 5 ms for at most ten seconds, so a dial that never reaches the server
  // fails the test rather than blocking it.
  for (auto end = std::chrono::steady_clock::now() + 10s; !handshaken && std::chrono::steady_clock::now() < end;) {
    handshaken = !log_.WithMessage("verify TLS connection").empty();
    if (!handshaken) std::this_thread::sleep_for(5ms);
  }
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  dialer.join();
  // Asserted only after the join: an ASSERT returns from the test, and destroying a thread that is
  // still joinable would terminate the program.
  ASSERT_TRUE(handshaken) << log_.Text();
  ASSERT_FALSE(conn->ok());
  EXPECT_EQ(conn->error().Text(), "could not connect to YARROW endpoint: context canceled");
  EXPECT_LT(returned - cancelled_at, 2s);
}

// The leaf comes from proxy_pki_, while the configured bundle holds the root of pki_. The dial can
// succeed only if the proxy's root is added to the trusted ones.
TEST_F(ConnectionTest, TransparentProxyRootIsAnExtraTrustAnchor) {
  // An intercepting proxy presents a certificate for the service issued under its own root.
  auto leaf = Leaf(*proxy_pki_, "intercepted", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  // No URL is set, and that is what selects the transparent mode: the service's own address is
  // still dialled.
  proxy::ProxyConnConfig pc;
  pc.MutableRawConfig().ca_cert = proxy_pki_->Root().cert_pem;
  pc.tls.root_c_as = proxy::NewCertPoolFromPEM(proxy_pki_->Root().cert_pem);
  pc.tls.root_c_as_pem = proxy_pki_->Root().cert_pem;

  auto conn = NewConnection(Config("localhost:" + std::to_string(server.port())), pc, Log())
                  ->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << log_.Text();
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"using transparent proxy for YARROW communication",
                                                       "adding proxy custom root ca into cert pool"}));
  ASSERT_TRUE(CallGet(**conn, "c1").ok());
}

TEST_F(ConnectionTest, ReverseProxyDialsTheProxyAndVerifiesTheService) {
  // The "proxy" is the server itself; the service name never resolves, so only the proxy
  // address can be dialled.
  auto leaf = Leaf(*pki_, "yarrow", "yarrow.test");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  const std::string proxy_host = "127.0.0.1:" + std::to_string(server.port());
  auto url = base::ParseURL("https://" + proxy_host);
  ASSERT_TRUE(url.ok());
  proxy::ProxyConnConfig pc;
  pc.url = *url;

  auto conn = NewConnection(Config("yarrow.test:443"), pc, Log())->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << log_.Text();
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"using reverse proxy URL " + proxy_host + " for YARROW communication",
                                      "using reverse proxy authority yarrow.test:443 for YARROW communication"}));
  ASSERT_TRUE(CallGet(**conn, "c1").ok());
  // The calls carry the service's authority too, not the proxy's address.
  EXPECT_EQ(server.service().authority(), "yarrow.test:443");
}

// The leaf matches the host that is dialled, localhost, and is refused all the same because the
// service's name is the one verified. The proxy URL is http here, and the TLS handshake takes
// place regardless.
TEST_F(ConnectionTest, ReverseProxyRefusesCertificateOfTheProxyHost) {
  auto leaf = Leaf(*pki_, "proxy-host", "localhost");
  TestServer server(leaf.key_pem, leaf.chain_pem);
  auto url = base::ParseURL("http://localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(url.ok());
  proxy::ProxyConnConfig pc;
  pc.url = *url;
  auto conn =
      NewConnection(Config("yarrow.test:443", kRefusedDial), pc, Log())->GetConnection(base::Context::Background());
  ExpectRefused(conn, log_, "x509: certificate is not valid for yarrow.test");
}

// Checks the choice of route without any network, one row per way of configuring the proxy.
TEST_F(ConnectionTest, RouteOfGivesTargetAuthorityAndRootsForEachProxyMode) {
  const std::string root = proxy_pki_->Root().cert_pem;
  AtriumConfig config;
  config.server_url = "yarrow.test:443";
  proxy::ProxyConnConfig reverse;
  // The user and password in the URL must not reach the target, which is expected to be
  // proxy.corp:3128.
  reverse.url = *base::ParseURL("http://alice:pw@proxy.corp:3128");
  proxy::ProxyConnConfig transparent;
  transparent.MutableRawConfig().ca_cert = root;
  transparent.tls.root_c_as = proxy::NewCertPoolFromPEM(root);
  // Carries the PEM text but no parsed pool. The route is still transparent, and extra_root is
  // expected to stay empty.
  proxy::ProxyConnConfig root_without_pool;
  root_without_pool.MutableRawConfig().ca_cert = root;
  struct Case {
    std::string name;
    std::optional<proxy::ProxyConnConfig> proxy;
    ChannelRoute::Via via;
    std::string target;
    std::optional<std::string> extra_root;
  };
  const std::vector<Case> cases = {
      {"no proxy", std::nullopt, ChannelRoute::Via::kDirect, "yarrow.test:443", std::nullopt},
      {"proxy URL: its host, as parsed", reverse, ChannelRoute::Via::kReverseProxy, "proxy.corp:3128", std::nullopt},
      {"no URL", transparent, ChannelRoute::Via::kTransparentProxy, "yarrow.test:443", root},
      {"a root without its parsed pool is not trusted", root_without_pool, ChannelRoute::Via::kTransparentProxy,
       "yarrow.test:443", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    ChannelRoute route = RouteOf(config, c.proxy);
    EXPECT_EQ(route.via, c.via);
    EXPECT_EQ(route.target, c.target);
    EXPECT_EQ(route.authority, "yarrow.test:443");  // the name verified, in every mode
    EXPECT_EQ(route.extra_root, c.extra_root);
  }
}

}  // namespace
}  // namespace zorn::framework::atrium
