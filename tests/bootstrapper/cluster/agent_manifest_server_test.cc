// Manifest application through the real Kubernetes client against the fake API server.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "bootstrapper/cluster/agent_manifest.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "kube/rest_config.h"

namespace zorn::bootstrapper::cluster {
namespace {

using nlohmann::json;

class ManifestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        server_.Seed(json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"agent-ns"}})")).ok());
    ASSERT_TRUE(server_
                    .Seed(json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"zorn-imagepull-secret",
                        "namespace":"agent-ns"},"data":{".dockerconfigjson":"e30="}})"))
                    .ok());
    ASSERT_TRUE(
        server_
            .Seed(json::parse(
                R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c2","namespace":"agent-ns"},"data":{"old":"1"}})"))
            .ok());
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto client = ClientOf(server_);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    manifest_ = NewManifestClient(*client, Logger(), Identity);
  }

  static base::Result<std::shared_ptr<kube::Interface>> ClientOf(const testfakes::FakeKubeAPIServer& server) {
    auto cfg = std::make_shared<kube::RESTConfig>();
    cfg->host = server.URL();
    cfg->ca_data = server.CAData();
    cfg->bearer_token = server.options().token;
    return kube::NewClient(base::Context::Background(), cfg, nullptr);
  }
  logconfig::Logger Logger() {
    return logconfig::Logger(
        std::make_shared<logconfig::Sink>(&out_, logconfig::Level::kInfo, logconfig::Format::kText));
  }
  static framework::imageregistry::ImagePullSecretConfig Identity() {
    return framework::imageregistry::ImagePullSecretConfig{"agent-ns", "zorn-imagepull-secret"};
  }

  static constexpr const char* kManifest =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c1\n  namespace: {{ .Namespace }}\ndata:\n  on: \"yes\"\n"
      "---\napiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: agent\n  namespace: {{.Namespace}}\n"
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c2\n  namespace: {{.Namespace}}\n"
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c3\n  namespace: {{.Namespace}}\n---\n";

  testfakes::FakeKubeAPIServer server_;
  std::ostringstream out_;
  std::shared_ptr<ManifestInterface> manifest_;
};

TEST_F(ManifestServerTest, CreatesInOrderSkipsExistingAndBindsThePullSecret) {
  base::Status st = manifest_->ApplyManifestInCluster(base::Context::Background(), kManifest, "agent-ns");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto sa = server_.Get({"", "v1", "serviceaccounts"}, "agent-ns", "agent");
  ASSERT_TRUE(sa.has_value());
  EXPECT_EQ((*sa)["imagePullSecrets"], json::parse(R"([{"name":"zorn-imagepull-secret"}])"));
  auto c1 = server_.Get({"", "v1", "configmaps"}, "agent-ns", "c1");
  ASSERT_TRUE(c1.has_value());
  EXPECT_EQ((*c1)["data"], json::parse(R"({"true":"yes"})"));
  auto c2 = server_.Get({"", "v1", "configmaps"}, "agent-ns", "c2");
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ((*c2)["data"], json::parse(R"({"old":"1"})"));
  EXPECT_TRUE(server_.Get({"", "v1", "configmaps"}, "agent-ns", "c3").has_value());
  const std::string log = out_.str();
  EXPECT_NE(log.find("created 3 of 4 objects"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to create object"), std::string::npos) << log;
}

TEST_F(ManifestServerTest, ForbiddenCreateStopsAndKeepsEarlierObjects) {
  server_.InjectFailure("POST", "/api/v1/namespaces/agent-ns/configmaps", 2, 403, "Forbidden",
                        "configmaps is forbidden");
  base::Status st = manifest_->ApplyManifestInCluster(base::Context::Background(), kManifest, "agent-ns");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to create object: ", 0), 0u) << st.error().Text();
  EXPECT_TRUE(kube::IsForbidden(st.error()));
  EXPECT_TRUE(server_.Get({"", "v1", "configmaps"}, "agent-ns", "c1").has_value());
  EXPECT_TRUE(server_.Get({"", "v1", "serviceaccounts"}, "agent-ns", "agent").has_value());
  EXPECT_FALSE(server_.Get({"", "v1", "configmaps"}, "agent-ns", "c3").has_value());
}

// A definition and a resource of its kind in one manifest: the fake, like a real server, serves a
// new kind only a moment after its definition was created.
constexpr const char* kDefinitionManifest =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: gadgets.agent.zorn.test\n"
    "spec:\n  group: agent.zorn.test\n  scope: Namespaced\n"
    "  names: {plural: gadgets, singular: gadget, kind: Gadget, listKind: GadgetList}\n"
    "  versions: [{name: v1, served: true, storage: true}]\n"
    "---\napiVersion: agent.zorn.test/v1\nkind: Gadget\nmetadata:\n  name: g1\n  namespace: {{.Namespace}}\n";

TEST_F(ManifestServerTest, ResourceOfANewDefinitionWaitsUntilItsKindIsServed) {
  base::Status st = manifest_->ApplyManifestInCluster(base::Context::Background(), kDefinitionManifest, "agent-ns");
  ASSERT_TRUE(st.ok()) << st.error().Text() << "\n" << out_.str();
  EXPECT_TRUE(server_.Get({"agent.zorn.test", "v1", "gadgets"}, "agent-ns", "g1").has_value());
  EXPECT_NE(out_.str().find("waiting for the kind's custom resource definition to be established"), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("created 2 of 2 objects"), std::string::npos) << out_.str();
}

TEST_F(ManifestServerTest, KindWithoutDefinitionInTheManifestFailsAtOnce) {
  const std::string manifest =
      "apiVersion: agent.zorn.test/v1\nkind: Gadget\nmetadata:\n  name: g1\n  namespace: {{.Namespace}}\n";
  const auto start = std::chrono::steady_clock::now();
  base::Status st = manifest_->ApplyManifestInCluster(base::Context::Background(), manifest, "agent-ns");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to create object: no matches for kind \"Gadget\" in version \"agent.zorn.test/v1\"");
  EXPECT_TRUE(kube::IsNoKindMatch(st.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ManifestServerTest, WaitForAKindIsBoundedAndCancellable) {
  // A definition the server never establishes within the wait.
  testfakes::FakeKubeAPIServer::Options o;
  o.definition_delay = std::chrono::hours(1);
  testfakes::FakeKubeAPIServer slow(o);
  ASSERT_TRUE(slow.Seed(json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"agent-ns"}})")).ok());
  ASSERT_TRUE(slow.Start().ok());
  auto client = ClientOf(slow);
  ASSERT_TRUE(client.ok()) << client.error().Text();

  KubeManifestClient bounded(*client, Logger(), Identity,
                             {std::chrono::milliseconds(600), std::chrono::milliseconds(100)});
  base::Status st = bounded.ApplyManifestInCluster(base::Context::Background(), kDefinitionManifest, "agent-ns");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to create object: no matches for kind \"Gadget\" in version \"agent.zorn.test/v1\"");

  // The same wait under a context cancelled while it waits.
  KubeManifestClient patient(*client, Logger(), Identity, {std::chrono::minutes(10), std::chrono::seconds(1)});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  st = patient.ApplyManifestInCluster(ctx, kDefinitionManifest, "agent-ns");
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled()) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
