// The image check against a real registry server with TLS and password authentication.
#include "framework/imageregistry/check_images.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/kube/fake_client.h"
#include "framework/imageregistry/local_registry.h"
#include "framework/imageregistry/registry_client.h"

namespace zorn::framework::imageregistry {
namespace {

using testfakes::LocalRegistry;

constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";

// Records the URLs requested through the transports it makes.
class Recorder {
 public:
  TransportFactory Factory() {
    return [this](const TransportOptions& opts) -> std::shared_ptr<http::Transport> {
      return std::make_shared<Recording>(this, NewRegistryTransport(opts));
    };
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> l(mu_);
    return urls_;
  }

 private:
  class Recording : public http::Transport {
   public:
    Recording(Recorder* r, std::shared_ptr<http::Transport> inner) : r_(r), inner_(std::move(inner)) {}
    base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override {
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        r_->urls_.push_back(req.url);
      }
      return inner_->Do(ctx, req);
    }

   private:
    Recorder* r_;
    std::shared_ptr<http::Transport> inner_;
  };
  std::mutex mu_;
  std::vector<std::string> urls_;
};

class RegistryCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = LocalRegistry::Start("127.0.0.2", "puller", "s3cret-pass");
    if (!r.ok()) {
      start_error_ = new std::string(r.error().Text());
      return;
    }
    registry_ = r->release();
    auto ok = [](const base::Result<testfakes::Pushed>& p) {
      if (!p.ok()) ADD_FAILURE() << p.error().Text();
      return p.ok() ? *p : testfakes::Pushed{};
    };
    v1_digest_ = new std::string(ok(registry_->PushImage("team/agent", "v1", kOCIManifest, "amd64")).digest);
    ok(registry_->PushImage("team/agent", "v2", kDockerManifest, "amd64"));
    agent_digest_ = new std::string(ok(registry_->PushImage("team/agent", "", kOCIManifest, "amd64")).digest);
    auto amd = ok(registry_->PushImage("team/multi", "", kOCIManifest, "amd64"));
    auto arm = ok(registry_->PushImage("team/multi", "", kOCIManifest, "arm64"));
    auto entry = [](const testfakes::Pushed& p, const char* arch) {
      return R"({"mediaType":")" + p.media_type + R"(","digest":")" + p.digest + R"(","size":)" +
             std::to_string(p.size) + R"(,"platform":{"architecture":")" + arch + R"(","os":"linux"}})";
    };
    multi_digest_ = new std::string(
        ok(registry_->PushManifest("team/multi", "v1", kOCIIndex,
                                   R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIIndex) +
                                       R"(","manifests":[)" + entry(arm, "arm64") + "," + entry(amd, "amd64") + "]}"))
            .digest);
    ok(registry_->PushImage("team/armonly", "", kOCIManifest, "arm64"));
    ok(registry_->PushManifest("team/armonly", "v1", kOCIIndex,
                               R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIIndex) + R"(","manifests":[)" +
                                   entry(arm, "arm64") + "]}"));
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  void SetUp() override {
    if (start_error_ != nullptr) GTEST_FAIL() << "registry: " << *start_error_;
  }

  // The pull configuration GetImagePullConfig loads from a Secret of these values.
  ImagePullConfig Config(const std::string& docker_config, const std::optional<std::string>& ca) {
    testfakes::MemoryKubeClient k;
    kube::Secret s;
    s.metadata.namespace_ = "ns";
    s.metadata.name = "zorn-imagepull-secret";
    s.data = std::map<std::string, std::string>{{".dockerconfigjson", docker_config}};
    if (ca) (*s.data)["ca-cert"] = *ca;
    k.PutSecret(s);
    auto cfg = GetImagePullConfig(base::Context::Background(), k, {"ns", "zorn-imagepull-secret"});
    EXPECT_TRUE(cfg.ok());
    return *cfg;
  }
  std::string Auths(const std::string& key, const std::string& password) {
    return R"({"auths":{")" + key + R"(":{"username":"puller","password":")" + password + R"(","auth":"ignored"}}})";
  }
  std::string URL(const std::string& path) { return "https://" + registry_->HostPort() + path; }

  static LocalRegistry* registry_;
  static std::string* start_error_;
  static std::string* agent_digest_;
  static std::string* v1_digest_;     // of team/agent:v1
  static std::string* multi_digest_;  // of the index team/multi:v1
  Recorder rec_;
};

LocalRegistry* RegistryCheckTest::registry_ = nullptr;
std::string* RegistryCheckTest::start_error_ = nullptr;
std::string* RegistryCheckTest::agent_digest_ = nullptr;
std::string* RegistryCheckTest::v1_digest_ = nullptr;
std::string* RegistryCheckTest::multi_digest_ = nullptr;

TEST_F(RegistryCheckTest, PresentImagesPass) {
  auto cfg = Config(Auths(registry_->HostPort(), "s3cret-pass"), registry_->CAPEM());
  std::vector<std::string> images = {"team/agent:v1", "team/agent:v2", "team/multi:v1", "team/agent@" + *agent_digest_};
  base::Status st =
      CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), images, &cfg, rec_.Factory());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  const auto urls = rec_.Urls();
  // The index was followed to its linux/amd64 entry.
  int multi = 0;
  for (const auto& u : urls) multi += u.find("/v2/team/multi/manifests/") != std::string::npos;
  EXPECT_GE(multi, 2);
  for (const auto& u : urls) EXPECT_EQ(u.rfind(URL("/v2/"), 0), 0u) << u;
}

// The registry's digest of each image found: an image manifest's, an index's own (not that of its
// linux/amd64 entry), and for an image named by digest that digest; a missing image has none.
TEST_F(RegistryCheckTest, DigestsOfTheImagesFound) {
  auto cfg = Config(Auths(registry_->HostPort(), "s3cret-pass"), registry_->CAPEM());
  const std::string by_digest = "team/agent@" + *agent_digest_;
  ImageDigests digests;
  base::Status st = CheckIfImagesExist(base::Context::Background(), registry_->HostPort(),
                                       {"team/agent:v1", "team/multi:v1", by_digest}, &cfg, rec_.Factory(), &digests);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(
      digests,
      (ImageDigests{{"team/agent:v1", *v1_digest_}, {"team/multi:v1", *multi_digest_}, {by_digest, *agent_digest_}}));

  ImageDigests none;
  st = CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), {"team/agent:v9"}, &cfg, rec_.Factory(),
                          &none);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(none.empty());
}

TEST_F(RegistryCheckTest, SecondMissingStopsBeforeTheThird) {
  auto cfg = Config(Auths(registry_->HostPort(), "s3cret-pass"), registry_->CAPEM());
  base::Status st = CheckIfImagesExist(base::Context::Background(), "https://" + registry_->HostPort() + "/",
                                       {"team/agent:v1", "team/agent:v9", "team/third:v1"}, &cfg, rec_.Factory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image from the registry: GET " + URL("/v2/team/agent/manifests/v9") +
                                   ": MANIFEST_UNKNOWN: manifest unknown");
  EXPECT_EQ(st.error().Code(), base::ErrorCode::kNotFound);
  for (const auto& u : rec_.Urls()) EXPECT_EQ(u.find("third"), std::string::npos) << u;
}

TEST_F(RegistryCheckTest, WrongCredentialsFail) {
  auto cfg = Config(Auths(registry_->HostPort(), "wrong"), registry_->CAPEM());
  base::Status st = CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), {"team/agent:v1"}, &cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image from the registry: GET " + URL("/v2/team/agent/manifests/v1") +
                                   ": UNAUTHORIZED: authentication required");
  EXPECT_EQ(st.error().Code(), base::ErrorCode::kUnauthenticated);
  EXPECT_EQ(st.error().Text().find("wrong"), std::string::npos);
}

TEST_F(RegistryCheckTest, AnonymousPullIsRefusedByThisRegistry) {
  auto cfg = Config("", registry_->CAPEM());
  ASSERT_TRUE(cfg.IsAuthenticated());
  base::Status st = CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), {"team/agent:v1"}, &cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image from the registry: GET " + URL("/v2/team/agent/manifests/v1") +
                                   ": UNAUTHORIZED: authentication required");
  EXPECT_EQ(st.error().Code(), base::ErrorCode::kUnauthenticated);
}

TEST_F(RegistryCheckTest, OnlyTheCACertStoreIsTrusted) {
  auto other = testfakes::TestPKI::Create();
  ASSERT_TRUE(other.ok());
  struct Trust {
    std::optional<std::string> ca;
    bool ok;
  };
  const std::vector<Trust> cases = {
      {registry_->CAPEM(), true},
      {"junk before\n" + other->Root().cert_pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
           registry_->CAPEM(),
       true},
      {std::nullopt, false},                        // the system roots do not know the test CA
      {other->Root().cert_pem, false},              // another CA
      {std::string("no certificate here"), false},  // an empty store
  };
  for (const auto& c : cases) {
    auto cfg = Config(Auths(registry_->HostPort(), "s3cret-pass"), c.ca);
    base::Status st = CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), {"team/agent:v1"}, &cfg);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    if (!c.ok && !st.ok()) {
      EXPECT_EQ(
          st.error().Text().rfind("get image from the registry: GET " + URL("/v2/team/agent/manifests/v1") + ": ", 0),
          0u)
          << st.error().Text();
      EXPECT_NE(st.error().Text().find("certificate"), std::string::npos) << st.error().Text();
    }
  }
}

TEST_F(RegistryCheckTest, DockerConfigKeyedWithTheSchemeIsNotFound) {
  auto cfg = Config(Auths("https://" + registry_->HostPort(), "s3cret-pass"), registry_->CAPEM());
  base::Status st =
      CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), {"team/agent:v1"}, &cfg, rec_.Factory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "registry not found in the docker config");
  EXPECT_EQ(st.error().Code(), base::ErrorCode::kUnauthenticated);
  EXPECT_TRUE(rec_.Urls().empty());
}

TEST_F(RegistryCheckTest, IndexWithoutLinuxAmd64Fails) {
  auto cfg = Config(Auths(registry_->HostPort(), "s3cret-pass"), registry_->CAPEM());
  base::Status st = CheckIfImagesExist(base::Context::Background(), registry_->HostPort(), {"team/armonly:v1"}, &cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image from the registry: no child with platform linux/amd64 in index " +
                                   registry_->HostPort() + "/team/armonly:v1");
}

}  // namespace
}  // namespace zorn::framework::imageregistry
