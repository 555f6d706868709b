#include "framework/imageregistry/reference.h"

#include <gtest/gtest.h>

#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/imagepullsecret.h"

namespace zorn::framework::imageregistry {
namespace {

struct RefCase {
  std::string in;
  std::string registry, repository, tag, digest;  // registry empty: parse fails
};

class ReferenceTest : public ::testing::TestWithParam<RefCase> {};

TEST_P(ReferenceTest, Parses) {
  const RefCase& c = GetParam();
  auto r = ParseReference(c.in);
  if (c.registry.empty()) {
    EXPECT_FALSE(r.ok()) << c.in;
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->registry, c.registry);
  EXPECT_EQ(r->repository, c.repository);
  EXPECT_EQ(r->tag, c.tag);
  EXPECT_EQ(r->digest, c.digest);
}

const std::string kHex(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceTest,
    ::testing::Values(RefCase{"reg.example:5000/base/team/agent:v1", "reg.example:5000", "base/team/agent", "v1", ""},
                      RefCase{"reg/team/agent", "reg", "team/agent", "latest", ""},
                      RefCase{"10.0.0.1/a@sha256:" + kHex, "10.0.0.1", "a", "", "sha256:" + kHex},
                      RefCase{"reg/a@1.4.2", "", "", "", ""}, RefCase{"reg/a@sha256:abc", "", "", "", ""},
                      RefCase{"reg/Team/agent:v1", "", "", "", ""}, RefCase{"reg/a:bad tag", "", "", "", ""},
                      RefCase{"agent:v1", "", "", "", ""}, RefCase{"reg/a:.v1", "", "", "", ""}));

TEST(ReferenceTest, ErrorText) {
  EXPECT_EQ(ParseReference("reg/a@1.4.2").error().Text(), "could not parse reference \"reg/a@1.4.2\": invalid digest \"1.4.2\"");
}

TEST(PlainHTTPTest, Hosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost:5000", true}, {"localhost", false},        {"127.0.0.1:5000", true},   {"127.0.0.2:5000", false},
      {"[::1]:5000", true},     {"printer.local", true},     {"reg.localhost:80", true}, {"reg.local.example", false},
      {"10.1.2.3:5000", true},  {"172.16.0.1", true},        {"172.32.0.1", false},      {"192.168.1.1:443", true},
      {"192.169.1.1", false},   {"registry.example.com", false}};
  for (const auto& [host, plain] : cases) EXPECT_EQ(UsesPlainHTTP(host), plain) << host;
}

TEST(CleanPathTest, Joins) {
  EXPECT_EQ(CleanPath("reg:5000//base/" + std::string("/team/agent:v1")), "reg:5000/base/team/agent:v1");
  EXPECT_EQ(CleanPath("reg/base/"), "reg/base");
  EXPECT_EQ(CleanPath("reg/./a/../b"), "reg/b");
  EXPECT_EQ(CleanPath(""), ".");
}

class SecretsOnly : public kube::Interface {
 public:
  base::Result<kube::Secret> result = base::Error("unset");
  base::Result<kube::Secret> GetSecret(const base::Context&, const std::string& ns, const std::string& name) override {
    asked = ns + "/" + name;
    return result;
  }
  base::Result<kube::ConfigMap> GetConfigMap(const base::Context&, const std::string&, const std::string&) override {
    return No();
  }
  base::Result<nlohmann::json> GetNamespace(const base::Context&, const std::string&) override { return No(); }
  base::Result<nlohmann::json> GetCustomResourceDefinition(const base::Context&, const std::string&) override {
    return No();
  }
  base::Result<kube::ListPage> ListNodes(const base::Context&, const kube::ListOptions&) override { return No(); }
  base::Result<kube::ListPage> ListStorageClasses(const base::Context&, const kube::ListOptions&) override { return No(); }
  base::Result<kube::VersionInfo> ServerVersion(const base::Context&) override { return No(); }
  base::Result<nlohmann::json> Create(const base::Context&, const nlohmann::json&) override { return No(); }
  base::Result<nlohmann::json> GetEvent(const base::Context&, const std::string&, const std::string&) override {
    return No();
  }
  base::Result<nlohmann::json> CreateEvent(const base::Context&, const std::string&, const nlohmann::json&) override {
    return No();
  }
  base::Result<nlohmann::json> UpdateEvent(const base::Context&, const std::string&, const nlohmann::json&) override {
    return No();
  }
  std::string asked;

 private:
  static base::Error No() { return base::Error("not used"); }
};

TEST(GetImagePullConfigTest, LoadsTheSecret) {
  SecretsOnly k;
  const ImagePullSecretConfig id{"corvid", "zorn-imagepull-secret"};
  kube::Secret s;
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", "{}"}, {"ca-cert", "PEM"}};
  k.result = s;
  auto cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(k.asked, "corvid/zorn-imagepull-secret");
  EXPECT_EQ(cfg->Identity().String(), "corvid/zorn-imagepull-secret");
  EXPECT_TRUE(cfg->IsAuthenticated());
  EXPECT_EQ(cfg->GetDockerConfigJSON(), "{}");
  EXPECT_TRUE(cfg->HasCaCert());
  EXPECT_EQ(cfg->GetCaCert(), "PEM");

  s.data = std::map<std::string, std::string>{{"ca-cert", ""}};
  k.result = s;
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->IsAuthenticated());
  EXPECT_TRUE(cfg->HasCaCert());

  s.data.reset();
  k.result = s;
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->IsAuthenticated());
  EXPECT_FALSE(cfg->HasCaCert());

  k.result = base::Error("secrets \"x\" not found").WithKubeReason(kube::kReasonNotFound, 404);
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->IsAuthenticated());

  k.result = base::Error("secrets is forbidden").WithKubeReason(kube::kReasonForbidden, 403);
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "secrets is forbidden");
}

TEST(CheckIfImagesExistTest, EarlyFailuresAndNoImages) {
  int made = 0;
  TransportFactory counting = [&made](const TransportOptions& o) {
    ++made;
    return NewCurlTransport(o);
  };
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(CheckIfImagesExist(ctx, "::bad url", {}, nullptr, counting).ok());
  EXPECT_EQ(made, 0);

  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:port", {"a:v1"}, nullptr, counting).error().Text().rfind(
                "failed to parse image registry: ", 0),
            0u);

  SecretsOnly k;
  kube::Secret s;
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", "not json"}};
  k.result = s;
  auto cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a:v1"}, &*cfg, counting).error().Text().rfind(
                "failed to unmarshal docker config: ", 0),
            0u);
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{"reg:5000":{"username":1}}})"}};
  k.result = s;
  cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a:v1"}, &*cfg, counting).error().Text().rfind(
                "failed to unmarshal docker config: ", 0),
            0u);
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{"reg":{}}})"}};
  k.result = s;
  cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a:v1"}, &*cfg, counting).error().Text(),
            "registry not found in the docker config");

  s.data = std::map<std::string, std::string>{{".dockerconfigjson", ""}};
  k.result = s;
  cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a@1.4.2"}, &*cfg, counting).error().Text(),
            "parse image: could not parse reference \"reg:5000/a@1.4.2\": invalid digest \"1.4.2\"");
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace zorn::framework::imageregistry
