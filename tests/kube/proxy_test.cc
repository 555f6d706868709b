// The API server reached through the proxy the environment names, as the in-cluster and
// kubeconfig loaders set it up: names through the proxy's tunnel, loopback and NO_PROXY names
// directly.
#include <netdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "fakes/certs/certs.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "fakes/net/raw_peer.h"
#include "fakes/tinyproxy/tinyproxy.h"
#include "http/proxy_selector.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/transport.h"

namespace zorn::kube {
namespace {

// This machine's name when it resolves to 127.0.0.1: a name that is not a loopback name, yet
// reaches the fake server.
std::string LoopbackHostname() {
  char name[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut. An empty result means that no usable name exists, and the caller skips its test.
  if (::gethostname(name, sizeof name - 1) != 0 || std::string(name).empty()) return "";
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return "";
  bool loopback = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    // One matching address among several is enough. The address is stored in network byte order
    // and INADDR_LOOPBACK in host order, hence the conversion.
    loopback = loopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  freeaddrinfo(list);
  // "localhost" is turned down because loopback names bypass the proxy, so it could not show that
  // a name goes through one.
  return loopback && std::string(name) != "localhost" ? name : "";
}

// The fake API server, started with a certificate for `leaf` from a fresh test PKI (kept as long
// as the server: its CA file is read again).
struct Served {
  // Declared before the server so that it is destroyed after it, as members go in reverse order.
  std::unique_ptr<testfakes::TestPKI> pki;
  std::unique_ptr<testfakes::FakeKubeAPIServer> server;
  int port = 0;
};

// Each step needs the one before: the PKI issues the certificate, the server is given its files,
// and the port is known only once Start succeeds. The first failure is returned as it is.
base::Result<Served> ServerWith(const testfakes::LeafOptions& leaf) {
  auto pki = testfakes::TestPKI::Create();
  if (!pki.ok()) return pki.error();
  Served out;
  out.pki = std::make_unique<testfakes::TestPKI>(std::move(pki).value());
  auto cert = out.pki->Issue("kube", leaf);
  if (!cert.ok()) return cert.error();
  testfakes::FakeKubeAPIServer::Options o;
  o.cert_file = cert->chain_file;
  o.key_file = cert->key_file;
  o.ca_file = out.pki->Root().cert_file;
  out.server = std::make_unique<testfakes::FakeKubeAPIServer>(o);
  auto port = out.server->Start();
  if (!port.ok()) return port.error();
  out.port = *port;
  return out;
}

TEST(ClientProxyTest, EnvironmentProxyCarriesTheAPIServerByNameOnly) {
  if (!testfakes::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string name = LoopbackHostname();
  if (name.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";

  testfakes::LeafOptions leaf;
  leaf.common_name = name;
  leaf.dns_names = {name};
  leaf.ip_addresses = {"127.0.0.1"};
  auto serving = ServerWith(leaf);
  ASSERT_TRUE(serving.ok()) << serving.error().Text();
  testfakes::FakeKubeAPIServer& server = *serving->server;
  const int port = serving->port;
  testfakes::Tinyproxy proxy(port, "");
  ASSERT_TRUE(proxy.ready());
  const std::string dead = "http://127.0.0.1:9";  // nothing listens on the discard port

  struct Case {
    const char* name;
    std::string proxy, no_proxy, host;
    bool ok;
  };
  // The dead proxy reveals the route: a case that names it and still succeeds must have connected
  // directly, and one that fails must have tried the proxy.
  const Case cases[] = {
      {"a name goes through the proxy's tunnel", proxy.url(), "", name, true},
      {"a name with a dead proxy fails", dead, "", name, false},
      {"loopback is never proxied", dead, "", "127.0.0.1", true},
      {"a NO_PROXY name is reached directly", dead, "other.example," + name, name, true},
      {"a NO_PROXY entry for other names does not exempt it", dead, ".other.example", name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::InMemoryEnvironment env;
    env.Set("HTTPS_PROXY", c.proxy).Set("NO_PROXY", c.no_proxy);
    auto cfg = std::make_shared<RESTConfig>();
    cfg->host = "https://" + c.host + ":" + std::to_string(port);
    cfg->ca_data = server.CAData();
    cfg->bearer_token = server.options().token;
    cfg->proxy = http::ProxyFromEnvironment(env);
    auto client = NewClient(cfg, nullptr);
    // NewClient already sends a request to /api, so a dead proxy shows up here and not at the
    // first call made on the client.
    ASSERT_EQ(client.ok(), c.ok) << (client.ok() ? "" : client.error().Text());
    if (c.ok) {
      auto version = client.value()->ServerVersion(base::Context::Background());
      ASSERT_TRUE(version.ok()) << version.error().Text();
    } else {
      EXPECT_EQ(client.error().Text(), "Get \"https://" + c.host + ":" + std::to_string(port) +
                                           "/api\": proxyconnect tcp: dial tcp 127.0.0.1:9: connect: "
                                           "connection refused");
    }
  }
}

TEST(ClientProxyTest, AnAnswerBehindAConnectAnswerIsNeverTheAPIServers) {
  testfakes::LeafOptions leaf;
  // The tunnel leads to the fake server's port whatever name is asked for, so api.example only has
  // to match the certificate.
  leaf.dns_names = {"api.example"};
  auto serving = ServerWith(leaf);
  ASSERT_TRUE(serving.ok()) << serving.error().Text();
  testfakes::FakeKubeAPIServer& server = *serving->server;
  const int port = serving->port;

  // What the proxy puts behind its 200: an answer of its own making, in plain text.
  const std::string body = R"({"kind":"APIVersions","versions":["v1"]})";
  // A complete, well-formed HTTP answer: the body is 40 bytes and the whole is 111, so a client
  // that read on after the 200 could take it for the server's reply.
  const std::string forged =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // The empty string runs first as a control: with nothing behind the 200 the tunnel works, so the
  // second failure can only come from the extra bytes.
  for (const std::string& behind : {std::string(), forged}) {
    SCOPED_TRACE(behind.empty() ? "a tunnel" : "a forged answer behind the 200");
    testfakes::RawPeer proxy(testfakes::TunnelTo(port, behind));
    auto cfg = std::make_shared<RESTConfig>();
    cfg->host = "https://api.example:443";
    cfg->ca_data = server.CAData();
    cfg->bearer_token = server.options().token;
    cfg->proxy = http::ProxySelector("", "http://127.0.0.1:" + std::to_string(proxy.port()), "");
    auto transport = NewAPIServerTransport(cfg);
    // Creating the transport succeeds in both rounds; the forged bytes are met only when Do opens
    // the tunnel.
    ASSERT_TRUE(transport.ok()) << transport.error().Text();
    http::Request req;
    req.url = "/api";
    auto resp = (*transport)->Do(base::Context::Background(), req);
    if (behind.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      continue;
    }
    ASSERT_FALSE(resp.ok());
    // The message gives the number of surplus bytes, 111 here, and not their content.
    EXPECT_EQ(resp.error().Text(), "Get \"https://api.example:443/api\": proxyconnect tcp: http://127.0.0.1:" +
                                       std::to_string(proxy.port()) + " sent " + std::to_string(forged.size()) +
                                       " bytes after its 200 answer to CONNECT; a proxy must not send anything "
                                       "before the tunnel");
  }
}

}  // namespace
}  // namespace zorn::kube
