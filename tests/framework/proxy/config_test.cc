#include "framework/proxy/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "fakes/certs/certs.h"
#include "fakes/kube/fake_client.h"

namespace zorn::framework::proxy {
namespace {

using base::Context;
using base::Error;
using base::Result;

// Answers ConfigMap and Secret reads from maps; other calls are not used here.
using testfakes::MemoryKubeClient;

// The ConfigMap of the point of presence in the pod's namespace.
void PutPoPConfigMap(MemoryKubeClient& kube, std::optional<std::map<std::string, std::string>> data) {
  kube::ConfigMap cm;
  cm.metadata.name = "brio-quarn-proxy";
  cm.metadata.namespace_ = "pod-ns";
  cm.data = std::move(data);
  kube.PutConfigMap(cm);
}

kube::Secret MakeSecret(std::map<std::string, std::string> data, const std::string& proxy_type = "") {
  kube::Secret s;
  s.metadata.name = "proxy-config";
  s.metadata.namespace_ = "zorn-system";
  if (!proxy_type.empty()) s.metadata.annotations[kProxyTypeAnnotation] = proxy_type;
  s.data = std::move(data);
  return s;
}

class ProxyConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = testfakes::TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = new testfakes::TestPKI(std::move(*pki));
    testfakes::LeafOptions client;
    client.common_name = "proxy-client";
    client.client_auth = true;
    client.server_auth = false;
    auto c = pki_->Issue("client", client);
    ASSERT_TRUE(c.ok());
    client_ = new testfakes::IssuedCert(*c);
    auto other = pki_->Issue("other", client);
    ASSERT_TRUE(other.ok());
    other_ = new testfakes::IssuedCert(*other);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete other_;
    delete pki_;
  }

  Result<std::optional<ProxyConnConfig>> Get(MemoryKubeClient& kube) {
    return GetConfig(Context::Background(), kube, "pod-ns", "zorn-system", "proxy-config");
  }

  static testfakes::TestPKI* pki_;
  static testfakes::IssuedCert* client_;
  static testfakes::IssuedCert* other_;
};

testfakes::TestPKI* ProxyConfigTest::pki_ = nullptr;
testfakes::IssuedCert* ProxyConfigTest::client_ = nullptr;
testfakes::IssuedCert* ProxyConfigTest::other_ = nullptr;

TEST_F(ProxyConfigTest, NothingConfiguredGivesNoRecord) {
  MemoryKubeClient kube;
  auto cfg = Get(kube);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_FALSE(cfg->has_value());
}

TEST_F(ProxyConfigTest, PointOfPresenceWinsAndSecretIsNotRead) {
  struct Case {
    std::string fqdn;
    std::string host;
  } cases[] = {
      {"https://pop.example.com:8443", "pop.example.com:8443"},
      {"pop.example.com", ""},  // a bare name is a path: no host component
      {"", ""},
  };
  for (const auto& c : cases) {
    MemoryKubeClient kube;
    PutPoPConfigMap(kube, std::map<std::string, std::string>{{kPoPFQDNKey, c.fqdn}});
    kube.PutSecret(MakeSecret({{"http-url", "http://proxy:3128"}}));
    auto cfg = Get(kube);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    ASSERT_TRUE(cfg->has_value());
    const ProxyConnConfig& p = **cfg;
    ASSERT_TRUE(p.url.has_value());
    EXPECT_EQ(p.url->host, c.host) << c.fqdn;
    EXPECT_EQ(p.url->String(), c.fqdn);
    EXPECT_TRUE(p.basic_auth_username.empty());
    EXPECT_EQ(p.tls.root_c_as, nullptr);
    EXPECT_TRUE(p.GetRawConfig().ca_cert.empty());
    EXPECT_EQ(kube.Count("GetSecret"), 0);
  }
}

TEST_F(ProxyConfigTest, PointOfPresenceFailures) {
  struct Case {
    std::optional<std::map<std::string, std::string>> data;
    std::optional<Error> read_error;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, "PoP config is empty"},
      {std::map<std::string, std::string>{{"other", "x"}}, std::nullopt, "PoP config doesn't have expected key"},
      {std::map<std::string, std::string>{{"pop-fqdn", "http://a b"}}, std::nullopt,
       R"(invalid PoP config: parse "http://a b": invalid character " " in host name)"},
      {std::nullopt, Error("connection refused"), "read PoP config: connection refused"},
  };
  for (const auto& c : cases) {
    MemoryKubeClient kube;
    PutPoPConfigMap(kube, c.data);
    if (c.read_error) kube.Fail("GetConfigMap", *c.read_error);
    // A valid Secret does not rescue a broken ConfigMap.
    kube.PutSecret(MakeSecret({{"http-url", "http://proxy:3128"}}));
    auto cfg = Get(kube);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST_F(ProxyConfigTest, SecretReadFailureIsWrapped) {
  MemoryKubeClient kube;
  kube.Fail("GetSecret", Error("secrets \"proxy-config\" is forbidden").WithKubeReason(kube::kReasonForbidden, 403));
  auto cfg = Get(kube);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "read proxy secret: secrets \"proxy-config\" is forbidden");
}

// A read in progress ends when the caller's context does: cancelled mid-read (a signal), or at
// the caller's own deadline when that comes before the bound of five seconds.
TEST_F(ProxyConfigTest, ReadsEndWithTheCallersContext) {
  for (const char* blocked : {"GetConfigMap", "GetSecret"}) {
    const std::string read = blocked == std::string("GetConfigMap") ? "read PoP config" : "read proxy secret";
    {
      MemoryKubeClient kube;
      kube.Block(blocked);
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread canceller([&kube, cancel_fn = cancel, blocked] {
        kube.WaitForCalls(blocked, 1, std::chrono::seconds(5));
        cancel_fn();
      });
      auto start = std::chrono::steady_clock::now();
      auto cfg = GetConfig(ctx, kube, "pod-ns", "zorn-system", "proxy-config");
      auto took = std::chrono::steady_clock::now() - start;
      canceller.join();
      ASSERT_FALSE(cfg.ok()) << blocked;
      EXPECT_TRUE(cfg.error().IsCanceled()) << blocked;
      EXPECT_EQ(cfg.error().Text(), read + ": context canceled");
      EXPECT_LT(took, std::chrono::seconds(3)) << blocked;
    }
    {
      MemoryKubeClient kube;
      kube.Block(blocked);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
      auto start = std::chrono::steady_clock::now();
      auto cfg = GetConfig(ctx, kube, "pod-ns", "zorn-system", "proxy-config");
      auto took = std::chrono::steady_clock::now() - start;
      cancel();
      ASSERT_FALSE(cfg.ok()) << blocked;
      EXPECT_TRUE(cfg.error().IsDeadlineExceeded()) << blocked;
      EXPECT_EQ(cfg.error().Text(), read + ": context deadline exceeded");
      EXPECT_LT(took, std::chrono::seconds(3)) << blocked;
    }
  }
}

TEST_F(ProxyConfigTest, TheDefaultBoundIsFiveSeconds) {
  MemoryKubeClient kube;
  kube.Block("GetConfigMap");
  auto start = std::chrono::steady_clock::now();
  auto cfg = Get(kube);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "read PoP config: context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Secrets that parse, and what they give.
TEST_F(ProxyConfigTest, SecretModes) {
  const std::string ca = pki_->Root().cert_pem;
  struct Case {
    std::string name = "";
    std::string proxy_type = "";
    std::map<std::string, std::string> data = {};
    std::string url = "";  // "" = no URL
    std::string user = "", pass = "", no_proxy = "", server_name = "";
    bool roots = false;
    bool cert = false;
  } cases[] = {
      {.name = "explicit minimal", .data = {{"http-url", "http://proxy:3128\n"}}, .url = "http://proxy:3128"},
      {.name = "scheme in capitals",
       .proxy_type = "explicit",
       .data = {{"http-url", "HTTPS://proxy"}},
       .url = "https://proxy"},
      {.name = "explicit in capitals",
       .proxy_type = "EXPLICIT",
       .data = {{"http-url", "http://p:1"}},
       .url = "http://p:1"},
      {.name = "other type value", .proxy_type = "socks", .data = {{"http-url", "http://p:1"}}, .url = "http://p:1"},
      {.name = "credentials",
       .data = {{"http-url", "http://p:1"}, {"basic-auth-username", "user\n"}, {"basic-auth-password", "pa ss\n"}},
       .url = "http://p:1",
       .user = "user",
       .pass = "pa ss"},
      {.name = "explicit with everything",
       .data = {{"http-url", "https://p:443"},
                {"tls-root-ca-bundle", ca},
                {"NO_PROXY", ".svc, 10.0.0.0/8\n"},
                {"tls-server-name", "proxy.internal\n"},
                {"tls-client-certificate", client_->chain_pem},
                {"tls-client-key", client_->key_pem},
                {"ignored-key", "x"}},
       .url = "https://p:443",
       .no_proxy = ".svc, 10.0.0.0/8",
       .server_name = "proxy.internal\n",
       .roots = true,
       .cert = true},
      {.name = "explicit with empty bundle",
       .data = {{"http-url", "http://p:1"}, {"tls-root-ca-bundle", ""}},
       .url = "http://p:1"},
      {.name = "transparent",
       .proxy_type = "transparent",
       .data = {{"tls-root-ca-bundle", ca}, {"http-url", "ignored"}, {"basic-auth-username", "u"}},
       .roots = true},
      {.name = "transparent mixed case",
       .proxy_type = "TransPARent",
       .data = {{"tls-root-ca-bundle", "junk\n" + ca}, {"NO_PROXY", "*"}},
       .no_proxy = "*",
       .roots = true},
      {.name = "empty client pair",
       .data = {{"http-url", "http://p:1"}, {"tls-client-certificate", ""}, {"tls-client-key", ""}},
       .url = "http://p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryKubeClient kube;
    kube.PutSecret(MakeSecret(c.data, c.proxy_type));
    auto cfg = Get(kube);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    ASSERT_TRUE(cfg->has_value());
    const ProxyConnConfig& p = **cfg;
    EXPECT_EQ(p.url.has_value() ? p.url->String() : "", c.url);
    EXPECT_EQ(p.basic_auth_username, c.user);
    EXPECT_EQ(p.basic_auth_password, c.pass);
    EXPECT_EQ(p.no_proxy, c.no_proxy);
    EXPECT_EQ(p.tls.server_name, c.server_name);
    EXPECT_EQ(p.tls.root_c_as != nullptr, c.roots);
    EXPECT_EQ(p.GetRawConfig().ca_cert.empty(), !c.roots);
    if (c.roots) {
      EXPECT_EQ(p.GetRawConfig().ca_cert, c.data.at("tls-root-ca-bundle"));
    }
    EXPECT_EQ(p.tls.certificate.has_value(), c.cert);
    if (c.cert) {
      EXPECT_EQ(p.tls.certificate->chain.size(), 2u);
      EXPECT_EQ(p.GetRawConfig().client_cert, client_->chain_pem);
      EXPECT_EQ(p.GetRawConfig().client_key, client_->key_pem);
    } else {
      EXPECT_TRUE(p.GetRawConfig().client_cert.empty());
    }
  }
}

TEST_F(ProxyConfigTest, SecretFormatErrors) {
  const std::string ca = pki_->Root().cert_pem;
  struct Case {
    std::string proxy_type;
    std::map<std::string, std::string> data;
    std::string error;  // after "create proxy config from secret: "
  } cases[] = {
      {"", {}, "http-url is mandatory proxy setting"},
      {"",
       {{"http-url", "http://proxy:3128\r\n"}},
       R"(failed to parse http-url: parse "http://proxy:3128\r": net/url: invalid control character in URL)"},
      {"",
       {{"http-url", "http://proxy-user:pr0xy-pass@proxy:31x28\n"}},
       R"(failed to parse http-url: parse "http://proxy-user:xxxxx@proxy:31x28": invalid port after host)"},
      {"",
       {{"http-url", "http://proxy-user:pr0xy/pass@proxy:3128"}},
       R"(failed to parse http-url: parse "http://proxy-user:xxxxx@proxy:3128": invalid port after host)"},
      // A "#" ends the authority before the password does: nothing of it may show, whether what
      // is left parses or not.
      {"",
       {{"http-url", "http://proxy-user:pr0xy#pass@proxy:3128"}},
       R"(failed to parse http-url: parse "http://proxy-user:xxxxx@proxy:3128": invalid port after host)"},
      {"",
       {{"http-url", "http://proxy-user:3128#pass@proxy:3128"}},
       R"(failed to parse http-url: parse "http://proxy-user:xxxxx@proxy:3128": the user information ends early; )"
       R"(percent-encode "#", "?" and "/" in it)"},
      {"", {{"http-url", "socks5://proxy:1080"}}, "invalid URL, must be 'http://' or 'https://', not socks5"},
      {"", {{"http-url", "proxy"}}, "invalid URL, must be 'http://' or 'https://', not "},
      {"", {{"http-url", "http://p:1"}, {"basic-auth-username", "u"}}, "username specified without password"},
      {"",
       {{"http-url", "http://p:1"}, {"basic-auth-username", "u"}, {"basic-auth-password", "\n"}},
       "username specified without password"},
      {"", {{"http-url", "http://p:1"}, {"basic-auth-password", "p"}}, "password specified without username"},
      {"", {{"http-url", "http://p:1"}, {"tls-root-ca-bundle", "not pem"}}, "invalid TLS root CA bundle"},
      {"transparent", {{"http-url", "http://p:1"}}, "missing mandatory parameter: tls-root-ca-bundle"},
      {"transparent", {{"tls-root-ca-bundle", ""}}, "missing mandatory parameter: tls-root-ca-bundle"},
      {"transparent", {{"tls-root-ca-bundle", client_->key_pem}}, "invalid TLS root CA bundle"},
      {"",
       {{"http-url", "http://p:1"}, {"tls-client-certificate", client_->cert_pem}},
       "TLS client certificate specified without TLS client key"},
      {"transparent",
       {{"tls-root-ca-bundle", ca}, {"tls-client-key", client_->key_pem}},
       "TLS client key specified without TLS client certificate"},
      {"",
       {{"http-url", "http://p:1"}, {"tls-client-certificate", client_->cert_pem}, {"tls-client-key", other_->key_pem}},
       "invalid TLS client certificate: tls: private key does not match public key"},
      {"",
       {{"http-url", "http://p:1"}, {"tls-client-certificate", client_->key_pem}, {"tls-client-key", client_->key_pem}},
       "invalid TLS client certificate: tls: failed to find certificate PEM data in certificate input, but did find a "
       "private key; PEM inputs may have been switched"},
      {"",
       {{"http-url", "http://p:1"}, {"tls-client-certificate", "x"}, {"tls-client-key", client_->key_pem}},
       "invalid TLS client certificate: tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    MemoryKubeClient kube;
    kube.PutSecret(MakeSecret(c.data, c.proxy_type));
    auto cfg = Get(kube);
    ASSERT_FALSE(cfg.ok()) << c.error;
    EXPECT_EQ(cfg.error().Text(), "create proxy config from secret: " + c.error);
  }
}

TEST_F(ProxyConfigTest, GetProxyURLStoresCredentialsAndHonoursNoProxy) {
  MemoryKubeClient kube;
  kube.PutSecret(MakeSecret({{"http-url", "http://proxy.corp:3128"},
                             {"basic-auth-username", "alice"},
                             {"basic-auth-password", "s3cret"},
                             {"NO_PROXY", "internal.example"}}));
  auto cfg = Get(kube);
  ASSERT_TRUE(cfg.ok() && cfg->has_value());
  ProxyConnConfig& p = **cfg;
  ProxyFunc proxy_for = p.GetProxyURL();
  EXPECT_EQ(p.url->String(), "http://alice:s3cret@proxy.corp:3128");

  auto via_proxy = proxy_for(*base::ParseURL("https://zorn.example.com/v1"));
  ASSERT_TRUE(via_proxy.ok());
  ASSERT_TRUE(via_proxy->has_value());
  EXPECT_EQ((*via_proxy)->String(), "http://alice:s3cret@proxy.corp:3128");

  for (const char* direct : {"https://api.internal.example/x", "http://internal.example", "http://localhost:80",
                             "https://127.0.0.1:8443", "ftp://zorn.example.com"}) {
    auto r = proxy_for(*base::ParseURL(direct));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << direct;
  }
}

TEST_F(ProxyConfigTest, GetProxyURLWithoutCredentialsOrURL) {
  ProxyConnConfig partial;
  partial.url = *base::ParseURL("http://proxy:3128");
  partial.basic_auth_username = "only-user";
  auto r = partial.GetProxyURL()(*base::ParseURL("http://zorn.example.com"));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->String(), "http://proxy:3128");
  EXPECT_FALSE(partial.url->user.has_value());

  ProxyConnConfig transparent;
  auto none = transparent.GetProxyURL()(*base::ParseURL("https://zorn.example.com"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace zorn::framework::proxy
