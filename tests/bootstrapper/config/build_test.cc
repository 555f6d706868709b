/*
 * Runs BuildWith against a fake Kubernetes API server and a fake TLS management service, both in
 * this process. The fixture prepares a configuration that builds successfully, and each test then
 * spoils one input and checks which stage reports it. The prefix of the error text names that
 * stage: pod namespace, Kubernetes context, ZORN context, gRPC connection or cluster metadata.
 * Request logs, a listening socket and elapsed time show what a failed build did or did not do
 * before it gave up.
 */
#include "bootstrapper/config/build.h"

#include <gtest/gtest.h>

#include "bootstrapper/config/listener.h"
#include "fakes/certs/certs.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "fakes/management/fake_management.h"
#include "base/base64.h"
#include "base/environment.h"

namespace zorn::bootstrapper::config {
namespace {

using testfakes::ClosedPort;
using testfakes::Listener;

class BuildTest : public ::testing::Test {
 protected:
  static constexpr const char* kNamespace = "zorn-system";

  // Everything a successful build needs is put in place here, so a test changes cfg_, env_ or the
  // seeded objects before it calls BuildWith. The certificate has to be issued first because the
  // management service takes it in its options.
  void SetUp() override {
    ASSERT_TRUE(kube_.Start().ok());
    auto pki = testfakes::TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_.emplace(std::move(pki).value());
    auto cert = pki_->IssueLocalhostServer();
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    testfakes::FakeManagementService::Options mo;
    mo.cert_pem = cert->chain_pem;
    mo.key_pem = cert->key_pem;
    mgmt_ = std::make_unique<testfakes::FakeManagementService>(mo);
    ASSERT_TRUE(mgmt_->Start().ok());

    ASSERT_TRUE(kube_.Seed({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}}).ok());
    // The cluster name in ClusterDetails() comes from this object. It exists in kNamespace alone,
    // which MissingStackConfig relies on.
    ASSERT_TRUE(kube_
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "ConfigMap"},
                           {"metadata", {{"name", "stack-config"}, {"namespace", kNamespace}}},
                           {"data", {{"cluster_name", "wc1"}}}})
                    .ok());
    // The token is encoded twice. Kubernetes carries Secret data as base64, so one decoding yields
    // the value of access_token_info, and that value is itself base64 of the JSON holding tok-123.
    const std::string token = base::Base64Encode(R"({"access_token":"tok-123"})");
    ASSERT_TRUE(kube_
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "zorn-access-secret"}, {"namespace", kNamespace}}},
                           {"data", {{"access_token_info", base::Base64Encode(token)}}}})
                    .ok());

    cfg_ = DefaultBootstrapperConfig(*env_);
    // cfg_ shares this object rather than copying it, so a test can still change the host through
    // cfg_.rest_cfg, and the timeout that BuildWith sets is visible there afterwards.
    auto rc = std::make_shared<kube::RESTConfig>();
    rc->host = kube_.URL();
    rc->ca_data = kube_.CAData();
    rc->bearer_token = kube_.options().token;
    cfg_.rest_cfg = rc;
    auto& a = *cfg_.zorn_cfg.atrium_config;
    a.server_url = "127.0.0.1:" + std::to_string(mgmt_->Port());
    // The service is dialled by IP address, while its certificate is checked against this name and
    // the root of the test PKI.
    a.server_name = "localhost";
    a.ca_bundle = pki_->Root().cert_file;
    a.connect_timeout = std::chrono::seconds(5);
    auto& au = *cfg_.zorn_cfg.auth_config;
    au.auth_access_secret_name = "zorn-access-secret";
    au.auth_access_secret_namespace = kNamespace;
    // SetUp names a proxy Secret but does not create it. BuildsTheContext succeeds all the same,
    // so an absent Secret means no proxy, whereas an incomplete one is an error.
    cfg_.zorn_cfg.proxy_config->proxy_secret_namespace = kNamespace;
    cfg_.zorn_cfg.proxy_config->proxy_secret_name = "zorn-proxy-secret";
    hooks_.signal_context = [] { return base::Context::Background(); };
  }

  // Compares the path alone, so requests of different methods to one path add up.
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : kube_.Requests()) n += r.path == path;
    return n;
  }

  // Members are destroyed in reverse order, so whatever cfg_ holds is released before the two
  // servers go away.
  testfakes::FakeKubeAPIServer kube_;
  std::optional<testfakes::TestPKI> pki_;
  std::unique_ptr<testfakes::FakeManagementService> mgmt_;
  std::shared_ptr<base::InMemoryEnvironment> env_ =
      std::make_shared<base::InMemoryEnvironment>(base::InMemoryEnvironment{{"POD_NAMESPACE", kNamespace}});
  BootstrapperConfig cfg_;
  BuildHooks hooks_;
};

TEST_F(BuildTest, BuildsTheContext) {
  cfg_.zorn_cfg.cluster_type = "Workload";
  auto prepared = BuildWith(cfg_, env_, hooks_);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  const PreparedRun& b = **prepared;
  EXPECT_EQ(b.PodNamespace(), kNamespace);
  EXPECT_EQ(b.ClusterType(), "Workload");
  ASSERT_TRUE(b.ClusterDetails());
  // ClusterType() keeps the configured "Workload", while the discovered details carry it as
  // "other".
  EXPECT_EQ(b.ClusterDetails()->cluster_type, "other");
  EXPECT_EQ(b.ClusterDetails()->agent.cluster_name, "wc1");
  EXPECT_EQ(b.ClusterDetails()->kube_server_version->git_version, "v1.30.4");
  EXPECT_NE(b.Connection(), nullptr);
  // These compare pointers: the run uses the very client and REST configuration held by cfg_, not
  // equal copies.
  EXPECT_EQ(b.KubeClient(), cfg_.k8s_client);
  EXPECT_EQ(b.RESTConfig(), cfg_.rest_cfg);
  EXPECT_EQ(b.RESTConfig()->timeout_millis, 60000);  // --request-timeout's default
  EXPECT_EQ(b.ImagePullSecret().String(), cfg_.ImagePull().String());
  ASSERT_NE(cfg_.zorn, nullptr);

  // The scheme knows the built-in and the program's own kinds.
  EXPECT_TRUE(cfg_.scheme->Recognizes({"apps", "v1", "Deployment"}));
  EXPECT_TRUE(cfg_.scheme->Recognizes({"node.k8s.io", "v1", "RuntimeClass"}));
  // Looks for the kind in whatever group it is registered; one match is enough.
  bool own_group = false;
  for (const auto& gvk : cfg_.scheme->AllKnownTypes()) own_group |= gvk.kind == "ExtensionResourceOwner";
  EXPECT_TRUE(own_group);

  // The access Secret is read on every call.
  const std::string secret_path = std::string("/api/v1/namespaces/") + kNamespace + "/secrets/zorn-access-secret";
  // The build itself does not read the Secret. After that the count equals i, which a cached token
  // would leave at 1 on the second pass.
  EXPECT_EQ(Count(secret_path), 0);
  for (int i = 1; i <= 2; ++i) {
    auto credentials = b.ReadCallCredentials(base::Context::Background());
    ASSERT_TRUE(credentials.ok()) << credentials.error().Text();
    EXPECT_EQ(*credentials, *api::CallCredentials::Bearer("tok-123"));
    EXPECT_EQ(Count(secret_path), i);
  }
  // Replaces the Secret with one that lacks access_token_info while the run is still alive. The
  // next call has to fail instead of falling back on the token read before.
  ASSERT_TRUE(kube_
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-access-secret"}, {"namespace", kNamespace}}},
                         {"data", {{"other", "eA=="}}}})
                  .ok());
  auto broken = b.ReadCallCredentials(base::Context::Background());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text().rfind("failed to get ZORN auth context: ", 0), 0u) << broken.error().Text();
  EXPECT_EQ(broken.error().Text().find("tok-123"), std::string::npos);
}

TEST_F(BuildTest, UnreachableAPIServer) {
  // The URL is well formed and only the port is dead, so this failure shows that building the
  // client already contacts the server.
  cfg_.rest_cfg->host = "https://127.0.0.1:" + std::to_string(ClosedPort());
  auto prepared = BuildWith(cfg_, env_, hooks_);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text().rfind("failed to build kubernetes context: failed to build kubernetes client: ", 0),
            0u)
      << prepared.error().Text();
}

TEST_F(BuildTest, BrokenProxySecretFailsBeforeAnyDial) {
  // The kernel completes connections to a listening socket without an accept, so a dial would
  // leave one queued for Connected() to find after the build.
  Listener mgmt;
  cfg_.zorn_cfg.atrium_config->server_url = "127.0.0.1:" + std::to_string(mgmt.port());
  // A user name without http-url makes the Secret present but unusable.
  ASSERT_TRUE(kube_
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-proxy-secret"}, {"namespace", kNamespace}}},
                         {"data", {{"basic-auth-username", "dXNlcg=="}}}})
                  .ok());
  auto prepared = BuildWith(cfg_, env_, hooks_);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text().rfind("failed to initialize ZORN context: getting proxy configuration: ", 0), 0u)
      << prepared.error().Text();
  EXPECT_NE(prepared.error().Text().find("http-url is mandatory proxy setting"), std::string::npos)
      << prepared.error().Text();
  EXPECT_FALSE(mgmt.Connected());
}

TEST_F(BuildTest, ManagementServiceDown) {
  cfg_.zorn_cfg.atrium_config->server_url = "127.0.0.1:" + std::to_string(ClosedPort());
  // SetUp allows 5 s for connecting. The upper bound below is that same 5 s, so a build that
  // ignored this shorter value and kept trying would exceed it.
  cfg_.zorn_cfg.atrium_config->connect_timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto prepared = BuildWith(cfg_, env_, hooks_);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text().rfind("failed to initialize gRPC connection: ", 0), 0u) << prepared.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(BuildTest, MissingStackConfig) {
  cfg_.zorn_cfg.atrium_config->server_url = "127.0.0.1:" + std::to_string(mgmt_->Port());
  // BuildWith reads the variable when it runs, so changing it after cfg_ was made still counts.
  // The ConfigMap is then looked up in a namespace that has none.
  env_->Set("POD_NAMESPACE", "elsewhere");
  auto prepared = BuildWith(cfg_, env_, hooks_);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(
      prepared.error().Text(),
      "failed to discover cluster metadata context: getting agent details: configmaps \"stack-config\" not found");
}

// --request-timeout bounds each request of the run's Kubernetes client: an API server that holds
// a read fails that read instead of holding the run.
TEST_F(BuildTest, SilentAPIServerReadEndsAtTheRequestTimeout) {
  cfg_.zorn_cfg.atrium_config->request_timeout = std::chrono::milliseconds(500);
  const std::string path = std::string("/api/v1/namespaces/") + kNamespace + "/configmaps/stack-config";
  // The three durations are far apart on purpose: the read is held for 30 s, the client gives up
  // after 0.5 s, and the test tolerates 5 s.
  kube_.SetDelay("GET", path, std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  auto prepared = BuildWith(cfg_, env_, hooks_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The timeout is written to the shared REST configuration before the first request, so it is
  // there even though the build failed.
  EXPECT_EQ(cfg_.rest_cfg->timeout_millis, 500);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text(), "failed to discover cluster metadata context: getting agent details: Get \"" +
                                         kube_.URL() + path +
                                         "\": net/http: request canceled (Client.Timeout exceeded)");
  EXPECT_EQ(Count(path), 1);  // failed once, not sent again
}

TEST_F(BuildTest, PodNamespaceUnsetOutsideACluster) {
  // Without the variable the service account's namespace file is the fallback. The expected text
  // needs that file to be absent, so this test cannot pass inside a Pod that mounts it.
  env_->Unset("POD_NAMESPACE");
  auto prepared = BuildWith(cfg_, env_, hooks_);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text(),
            "failed to get pod namespace: not running in-cluster, please set environment variable 'POD_NAMESPACE': "
            "stat /var/run/secrets/kubernetes.io/serviceaccount/namespace: no such file or directory");
  // The namespace is settled before any request goes out. This also shows that the objects seeded
  // in SetUp are not logged as requests.
  EXPECT_TRUE(kube_.Requests().empty());
}

}  // namespace
}  // namespace zorn::bootstrapper::config
