// The registry client against peers that lie: a token service whose token would write request
// headers of its own, and a proxy that answers for the registry behind its CONNECT answer.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "fakes/net/raw_peer.h"
#include "framework/imageregistry/reference.h"
#include "framework/imageregistry/registry_client.h"
#include "framework/imageregistry/transport.h"
#include "http/proxy_selector.h"

namespace zorn::framework::imageregistry {
namespace {

TEST(HostileRegistryTest, ATokenWithALineBreakIsRefusedUnsent) {
  httplib::Server srv;
  std::atomic<int> manifest_requests{0};
  std::atomic<int> injected{0};
  std::string base;
  srv.Get("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"good\r\nX-Injected: 1"})", "application/json");
  });
  srv.Get(R"(/v2/(.+)/manifests/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++manifest_requests;
    if (req.has_header("X-Injected")) ++injected;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"" + base + "/token\",service=\"s\"");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  base = "http://127.0.0.1:" + std::to_string(port);
  std::thread serving([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  RegistryClient client(NewRegistryTransport({}), Credentials{"user", "pass"});
  auto ref = ParseReference("127.0.0.1:" + std::to_string(port) + "/team/agent:v1");
  ASSERT_TRUE(ref.ok());
  base::Status st = client.CheckImage(base::Context::Background(), *ref);
  srv.stop();
  serving.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "GET " + base + "/v2/team/agent/manifests/v1: net/http: invalid header field value for \"Authorization\"");
  EXPECT_EQ(st.error().Text().find("good"), std::string::npos);
  EXPECT_EQ(manifest_requests.load(), 1);  // the challenge only
  EXPECT_EQ(injected.load(), 0);
}

TEST(HostileRegistryTest, AnAnswerBehindAConnectAnswerIsRefused) {
  // A tunnel to a registry that would answer itself; the proxy puts a forged answer in front.
  testfakes::RawPeer registry([](int fd, int) {
    std::string buffer;
    testfakes::RawPeer::ReadHead(fd, buffer);
  });
  const std::string forged =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.oci.image.manifest.v1+json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  testfakes::RawPeer proxy(testfakes::TunnelTo(registry.port(), forged));
  TransportOptions o;
  o.proxy = http::ProxySelector("", "http://127.0.0.1:" + std::to_string(proxy.port()), "");
  RegistryClient client(NewRegistryTransport(o), Credentials{});
  auto ref = ParseReference("registry.example/team/agent:v1");
  ASSERT_TRUE(ref.ok());
  base::Status st = client.CheckImage(base::Context::Background(), *ref);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "GET https://registry.example/v2/team/agent/manifests/v1: proxyconnect tcp: http://127.0.0.1:" +
                std::to_string(proxy.port()) + " sent " + std::to_string(forged.size()) +
                " bytes after its 200 answer to CONNECT; a proxy must not send anything before the "
                "tunnel");
}

}  // namespace
}  // namespace zorn::framework::imageregistry
