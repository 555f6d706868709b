#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/url.h"
#include "fakes/certs/certs.h"
#include "fakes/kube/fake_client.h"
#include "framework/atrium/pki_fixture.h"
#include "framework/atrium/connection.h"
#include "framework/atrium/child_process.h"
#include "framework/atrium/log_capture.h"
#include "framework/proxy/tls.h"

namespace zorn::framework::atrium {
namespace {

using namespace std::chrono_literals;
using testfakes::IssuedCert;
using testfakes::LeafOptions;
using testfakes::TestPKI;
using ::testing::_;
using ::testing::Return;

// Only the feature-flag ConfigMap is expected to be read.
class MockKube : public testfakes::UnexpectedKubeClient {
 public:
  MOCK_METHOD(base::Result<kube::ConfigMap>, GetConfigMap,
              (const base::Context&, const std::string&, const std::string&), (override));
};

// ---- Poll ----

struct PollRig {
  std::shared_ptr<AtriumConfig> config = std::make_shared<AtriumConfig>();
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<double> draws;
  size_t next = 0;
  testfakes::LogCapture log;

  std::shared_ptr<AtriumConnection> Context() {
    PollHooks hooks;
    hooks.sleep = [this](const base::Context&, std::chrono::nanoseconds d) { sleeps.push_back(d); };
    hooks.uniform = [this] { return draws.at(next++); };
    return NewConnectionWithHooks(config, std::nullopt, log.Logger(), hooks);
  }
};

TEST(PollTest, WaitsIntervalPlusJitterAfterEachCallUntilExit) {
  PollRig rig;
  rig.config->poll_interval = 5s;
  rig.config->poll_jitter = 1.1;
  rig.draws = {0.0, 0.5, 0.999};
  auto ctx = rig.Context();
  int calls = 0;
  ctx->Poll(base::Context::Background(), [&]() -> base::Status {
    ++calls;
    EXPECT_EQ(rig.sleeps.size(), static_cast<size_t>(calls - 1));  // calls never overlap a wait
    if (calls == 2) return base::Error("poll failed");
    if (calls == 4) ctx->Exit();
    return base::Ok();
  });
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(ctx->ShouldExit());
  // 5 s plus a draw from [0, 1.1 x 5 s): between 5 s and 10.5 s.
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::nanoseconds>{5s, 7750ms, 10494500000ns}));
  auto lines = rig.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "");
  EXPECT_EQ(lines[0]["error"], "poll failed");
}

TEST(PollTest, NoJitterWhenFactorIsNotPositive) {
  for (double jitter : {0.0, -1.0}) {
    PollRig rig;
    rig.config->poll_interval = 250ms;
    rig.config->poll_jitter = jitter;
    auto ctx = rig.Context();
    int calls = 0;
    ctx->Poll(base::Context::Background(), [&]() -> base::Status {
      if (++calls == 3) ctx->Exit();
      return base::Ok();
    });
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::nanoseconds>{250ms, 250ms}));
    EXPECT_EQ(rig.next, 0u);  // no random draw
  }
}

// Huge, infinite and NaN jitter factors, and intervals near the longest duration: the wait
// saturates at the longest duration rather than overflowing, and NaN means no jitter.
TEST(PollTest, ExtremeJitterSaturates) {
  using Nanoseconds = std::chrono::nanoseconds;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Nanoseconds interval;
    double jitter;
    std::vector<double> draws;  // empty: no draw is made
    Nanoseconds wait;
  };
  const Case cases[] = {
      {5s, inf, {0.5}, Nanoseconds::max()},
      {5s, -inf, {}, 5s},
      {5s, inf, {0.0}, 5s},
      {5s, nan, {}, 5s},
      {5s, -nan, {}, 5s},
      {5s, 1e300, {0.5}, Nanoseconds::max()},
      {5s, std::numeric_limits<double>::max(), {0.999}, Nanoseconds::max()},
      {5s, 1e9, {0.5}, 2500000005000000000ns},
      {5s, 1e10, {0.5}, Nanoseconds::max()},
      {5s, 1e-300, {0.5}, 5s},
      {1ns, 1e18, {0.5}, 500000000000000001ns},
      {std::chrono::hours(2000000), 1.0, {0.5}, Nanoseconds::max()},
      {Nanoseconds::max(), 1.1, {0.5}, Nanoseconds::max()},
      {Nanoseconds::max() - 1ns, 1e-20, {0.999}, Nanoseconds::max() - 1ns},
      {0ns, inf, {}, 0ns},
      {-1s, 1.1, {}, -1s},
      {Nanoseconds::min(), inf, {}, Nanoseconds::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval.count() << " ns, jitter " << c.jitter);
    PollRig rig;
    rig.config->poll_interval = c.interval;
    rig.config->poll_jitter = c.jitter;
    rig.draws = c.draws;
    auto ctx = rig.Context();
    int calls = 0;
    ctx->Poll(base::Context::Background(), [&]() -> base::Status {
      if (++calls == 2) ctx->Exit();
      return base::Ok();
    });
    EXPECT_EQ(rig.sleeps, std::vector<Nanoseconds>{c.wait});
    EXPECT_EQ(rig.next, c.draws.size());
  }
}

TEST(PollTest, ExitInsideAFailingCallLogsAndReturnsWithoutWaiting) {
  PollRig rig;
  rig.config->poll_interval = 1h;
  auto ctx = rig.Context();
  int calls = 0;
  ctx->Poll(base::Context::Background(), [&]() -> base::Status {
    ++calls;
    ctx->Exit();
    return base::Error("last words");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rig.sleeps.empty());
  EXPECT_EQ(rig.log.WithMessage("").size(), 1u);
}

TEST(PollTest, RealWaitsAndExitFromAnotherThread) {
  auto config = std::make_shared<AtriumConfig>();
  config->poll_interval = 30ms;
  config->poll_jitter = 1.1;
  auto ctx = NewConnection(config, std::nullopt, logconfig::Logger());
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::chrono::steady_clock::time_point last_return;
  std::vector<std::chrono::steady_clock::duration> gaps;
  std::mutex mu;
  std::condition_variable polled;
  size_t calls = 0;
  // Exit comes from another thread once the third call has run, during the wait after it.
  std::thread exiter([&] {
    std::unique_lock<std::mutex> l(mu);
    polled.wait_for(l, 10s, [&] { return calls >= 3; });
    ctx->Exit();
  });
  auto poll_start = std::chrono::steady_clock::now();
  ctx->Poll(base::Context::Background(), [&]() -> base::Status {
    auto now = std::chrono::steady_clock::now();
    if (!starts.empty()) gaps.push_back(now - last_return);
    starts.push_back(now);
    last_return = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
    }
    polled.notify_all();
    return base::Ok();
  });
  auto took = std::chrono::steady_clock::now() - poll_start;
  exiter.join();
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LT(took, 5s);
  for (auto gap : gaps) EXPECT_GE(gap, 30ms);
}

// The caller's context ends the polling: a wait in progress is cut short, and a context that has
// ended already means no call at all.
TEST(PollTest, TheContextEndsAWaitAndThePolling) {
  auto config = std::make_shared<AtriumConfig>();
  config->poll_interval = 1h;
  auto conn = NewConnection(config, std::nullopt, logconfig::Logger());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> calls{0};
  std::thread canceller([&calls, c = cancel] {
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  conn->Poll(ctx, [&]() -> base::Status {
    ++calls;
    return base::Ok();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_LT(took, 5s);

  conn->Poll(ctx, [&]() -> base::Status {
    ++calls;
    return base::Ok();
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(conn->ShouldExit());
}

// ---- feature flags ----

TEST(FeatureFlagTest, ReadsBinaryDataOnly) {
  auto config = std::make_shared<AtriumConfig>();
  config->feature_flag_ns = "flags-ns";
  config->feature_flag_cm = "zorn-feature-flags";
  auto ctx = NewConnection(config, std::nullopt, logconfig::Logger());
  MockKube kube;

  kube::ConfigMap with_binary;
  with_binary.binary_data["fast-attach"] = std::string("\x01\x00\x02", 3);
  with_binary.data = std::map<std::string, std::string>{{"slow", "yes"}};
  kube::ConfigMap data_only;
  data_only.data = std::map<std::string, std::string>{{"fast-attach", "true"}};
  EXPECT_CALL(kube, GetConfigMap(_, "flags-ns", "zorn-feature-flags"))
      .WillOnce([&] { return base::Result<kube::ConfigMap>(with_binary); })
      .WillOnce([&] { return base::Result<kube::ConfigMap>(with_binary); })
      .WillOnce([&] { return base::Result<kube::ConfigMap>(data_only); })
      .WillOnce(Return(base::Error("configmaps \"zorn-feature-flags\" not found").WithKubeReason("NotFound", 404)));

  auto present = ctx->GetFeatureFlag(base::Context::Background(), kube, "fast-attach");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, std::optional<std::string>(std::string("\x01\x00\x02", 3)));

  auto absent = ctx->GetFeatureFlag(base::Context::Background(), kube, "slow");  // only in data
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto no_binary = ctx->GetFeatureFlag(base::Context::Background(), kube, "fast-attach");
  ASSERT_FALSE(no_binary.ok());
  EXPECT_EQ(no_binary.error().Text(), "no feature flags are present in feature flag configmap");

  auto failed = ctx->GetFeatureFlag(base::Context::Background(), kube, "fast-attach");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "configmaps \"zorn-feature-flags\" not found");
  EXPECT_TRUE(kube::IsNotFound(failed.error()));
}

// ---- HTTP client ----

// An HTTPS server on 127.0.0.1 presenting a certificate chain; answers /ping with "pong" and the
// Host header it received.
class HTTPSServer {
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

 public:
  explicit HTTPSServer(const IssuedCert& cert)
      : server_([&cert](SSL_CTX& ctx) {
          return SSL_CTX_use_certificate_chain_file(&ctx, cert.chain_file.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(&ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
        }) {
    server_.Get("/ping", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Host", req.get_header_value("Host"));
      res.set_content("pong", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HTTPSServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class HTTPClientTest : public testfakes::TwoAuthoritiesTest {
 protected:
  std::shared_ptr<HTTPClient> Client(std::optional<proxy::ProxyConnConfig> pc = std::nullopt) {
    auto config = std::make_shared<AtriumConfig>();
    config->ca_bundle = pki_->Root().cert_file;
    auto client = NewConnection(config, std::move(pc), log_.Logger())->GetHTTPClient();
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? *client : nullptr;
  }

  static base::Result<http::Response> Ping(HTTPClient& client, const std::string& host_port,
                                           const base::Context& ctx = base::Context::Background()) {
    http::Request req;
    req.url = "https://" + host_port + "/ping";
    return client.Do(ctx, req);
  }

  // Runs `body` in a child process whose usual proxy variables point at a closed port: the
  // client must not follow them.
  static void WithBogusProxies(const std::function<void()>& body) {
    testfakes::Variables bogus;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      bogus.emplace_back(name, "http://127.0.0.1:9");
    }
    testfakes::ExpectInChildProcess(bogus, body, [] { TearDownTestSuite(); });
  }

  testfakes::LogCapture log_;
};

TEST_F(HTTPClientTest, TrustsTheServiceRootsAndIgnoresEnvironmentProxies) {
  WithBogusProxies([&] {
    HTTPSServer server(Leaf(*pki_, "localhost", "localhost"));
    auto client = Client();
    ASSERT_NE(client, nullptr);
    auto resp = Ping(*client, "localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(resp.ok()) << resp.error().Text() << "\n" << log_.Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "pong");
    EXPECT_EQ(log_.Text(), "");
  });
}

TEST_F(HTTPClientTest, RefusesCertificateForAnotherNameThroughTheCallback) {
  WithBogusProxies([&] {
    HTTPSServer server(Leaf(*pki_, "other", "other.test"));
    auto client = Client();
    ASSERT_NE(client, nullptr);
    const std::string host_port = "localhost:" + std::to_string(server.port());
    auto resp = Ping(*client, host_port);
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().Text(), ::testing::StartsWith("Get \"https://" + host_port + "/ping\": "));
    auto lines = log_.WithMessage("verify TLS connection");
    ASSERT_EQ(lines.size(), 1u) << log_.Text();
    EXPECT_EQ(lines[0]["error"], "x509: certificate is not valid for localhost");
  });
}

TEST_F(HTTPClientTest, ReverseProxyConnectsToProxyHostAndVerifiesRequestedHost) {
  WithBogusProxies([&] {
    HTTPSServer server(Leaf(*pki_, "yarrow", "yarrow.test"));
    const std::string proxy_host = "127.0.0.1:" + std::to_string(server.port());
    auto url = base::ParseURL("https://proxy-user:pa55word@" + proxy_host);
    ASSERT_TRUE(url.ok());
    proxy::ProxyConnConfig pc;
    pc.url = *url;
    auto client = Client(pc);
    ASSERT_NE(client, nullptr);

    auto resp = Ping(*client, "yarrow.test:8443");
    ASSERT_TRUE(resp.ok()) << resp.error().Text() << "\n" << log_.Text();
    EXPECT_EQ(resp->body, "pong");
    EXPECT_EQ(resp->Header("x-seen-host"), "yarrow.test:8443");
    EXPECT_EQ(log_.Messages(),
              (std::vector<std::string>{
                  "using proxy for HTTP communication",
                  "using reverse proxy URL https://proxy-user:xxxxx@" + proxy_host + " for HTTP communication",
                  "Using rev-proxy dialer context for HTTP client: yarrow.test:8443, proxyHost: " + proxy_host,
              }));
    EXPECT_EQ(log_.Text().find("pa55word"), std::string::npos);
  });
}

TEST_F(HTTPClientTest, TransparentProxyRootIsTrusted) {
  WithBogusProxies([&] {
    HTTPSServer server(Leaf(*proxy_pki_, "intercepted", "localhost"));
    proxy::ProxyConnConfig pc;
    pc.MutableRawConfig().ca_cert = proxy_pki_->Root().cert_pem;
    pc.tls.root_c_as = proxy::NewCertPoolFromPEM(proxy_pki_->Root().cert_pem);
    auto client = Client(pc);
    ASSERT_NE(client, nullptr);
    auto resp = Ping(*client, "localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(resp.ok()) << resp.error().Text() << "\n" << log_.Text();
    EXPECT_EQ(log_.Messages(),
              (std::vector<std::string>{"using proxy for HTTP communication",
                                        "adding proxy custom root ca into cert pool for HTTP communication"}));
  });
}

TEST_F(HTTPClientTest, NeedsACABundleAndHonoursCancellation) {
  WithBogusProxies([&] {
    auto config = std::make_shared<AtriumConfig>();
    auto none = NewConnection(config, std::nullopt, log_.Logger())->GetHTTPClient();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Text(), "empty CA bundle");

    auto client = Client();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    auto resp = Ping(*client, "localhost:1", ctx);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), "Get \"https://localhost:1/ping\": context canceled");

    // A password in the request URL never reaches the error.
    for (const std::string url : {"https://user:s3cret@localhost:1/ping", "https://user:s3cret@local host/ping"}) {
      http::Request request;
      request.url = url;
      resp = client->Do(ctx, request);
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text().find("s3cret"), std::string::npos) << resp.error().Text();
      EXPECT_NE(resp.error().Text().find("user:xxxxx@"), std::string::npos) << resp.error().Text();
    }
  });
}

}  // namespace
}  // namespace zorn::framework::atrium
