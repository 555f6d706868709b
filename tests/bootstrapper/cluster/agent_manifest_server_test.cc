// Manifest application through the real Kubernetes client against the fake API server.
#include <gtest/gtest.h>

#include <sstream>

#include "bootstrapper/cluster/agent_manifest.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "kube/rest_config.h"

namespace zorn::bootstrapper::cluster {
namespace {

using nlohmann::json;

class ManifestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Seed(json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"agent-ns"}})")).ok());
    ASSERT_TRUE(server_
                    .Seed(json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"zorn-imagepull-secret",
                        "namespace":"agent-ns"},"data":{".dockerconfigjson":"e30="}})"))
                    .ok());
    ASSERT_TRUE(server_
                    .Seed(json::parse(
                        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c2","namespace":"agent-ns"},"data":{"old":"1"}})"))
                    .ok());
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto cfg = std::make_shared<kube::RestConfig>();
    cfg->host = server_.URL();
    cfg->caData = server_.CAData();
    cfg->bearerToken = server_.options().token;
    auto client = kube::NewClient(base::Context::Background(), cfg, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto sink = std::make_shared<logconfig::Sink>(&out_, logconfig::Level::kInfo, logconfig::Format::kText);
    manifest_ = NewManifestClient(*client, logconfig::Logger(sink), [] {
      return framework::imageregistry::ImagePullSecretConfig{"agent-ns", "zorn-imagepull-secret"};
    });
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

}  // namespace
}  // namespace zorn::bootstrapper::cluster
