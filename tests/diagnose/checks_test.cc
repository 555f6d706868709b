// The checks as functions of what was read: findings, fixes and details, table by table.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "diagnose/registry_checks.h"
#include "diagnose/service_checks.h"
#include "diagnose/settings_checks.h"
#include "fakes/kube/fake_client.h"
#include "framework/imageregistry/imagepullsecret.h"

namespace zorn::diagnose {
namespace {

kube::Secret SecretWith(std::optional<std::string> tokenInfo) {
  kube::Secret s;
  s.data = std::map<std::string, std::string>{};
  if (tokenInfo) (*s.data)["access_token_info"] = *tokenInfo;
  return s;
}

TEST(CheckAccessSecretTest, Table) {
  struct Case {
    std::string name;
    base::Result<kube::Secret> secret;
    CheckStatus status;
    std::string finding;  // the whole finding, or its start for a decoder's error text
  };
  const std::string token = "tok-0123456789";
  const std::vector<Case> cases = {
      {"token", SecretWith(base::Base64Encode("{\"access_token\": \"" + token + "\"}")), CheckStatus::kPass,
       "Secret ns/acc holds a token of 14 bytes, SHA-256 " + Fingerprint(token) + "..."},
      {"empty token", SecretWith(base::Base64Encode("{\"access_token\": \"\"}")), CheckStatus::kFail,
       "Secret ns/acc has no token"},
      {"no key", SecretWith(std::nullopt), CheckStatus::kFail, "Secret ns/acc has no key access_token_info"},
      {"not base64", SecretWith("%%%"), CheckStatus::kFail, "Secret ns/acc: the token record is not Base64: "},
      {"not json", SecretWith(base::Base64Encode("[1]")), CheckStatus::kFail,
       "Secret ns/acc: the token record does not decode: "},
      {"not found", base::Error("secrets \"acc\" not found").WithKubeReason("NotFound", 404), CheckStatus::kFail,
       "Secret ns/acc not found"},
  };
  for (const Case& c : cases) {
    Check check = CheckAccessSecret("ns", "acc", c.secret);
    EXPECT_EQ(check.id, "settings.access-secret");
    EXPECT_EQ(check.status, c.status) << c.name << ": " << check.finding;
    EXPECT_EQ(check.finding.rfind(c.finding, 0), 0u) << c.name << ": " << check.finding;
    EXPECT_EQ(check.finding.find(token), std::string::npos) << c.name;
    EXPECT_EQ(check.fix.empty(), c.status == CheckStatus::kPass) << c.name;
  }
}

TEST(CheckAccessSecretTest, FingerprintIsTheFirstEightHexDigitsOfSHA256) {
  EXPECT_EQ(Fingerprint(""), "e3b0c442");
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf");
}

TEST(CheckProxySettingsTest, Table) {
  auto explicitProxy = [](std::string user, std::string password, std::string noProxy) {
    framework::proxy::ProxyConnConfig pc;
    pc.URL = *base::ParseURL("http://proxy.corp:3128");
    pc.BasicAuthUsername = std::move(user);
    pc.BasicAuthPassword = std::move(password);
    pc.NoProxy = std::move(noProxy);
    return std::optional<framework::proxy::ProxyConnConfig>(pc);
  };
  struct Case {
    std::string name;
    ProxySource source;
    base::Result<std::optional<framework::proxy::ProxyConnConfig>> settings;
    CheckStatus status;
    std::string finding;
    std::string exempt;
  };
  const std::vector<Case> cases = {
      {"none", ProxySource::kNone, std::optional<framework::proxy::ProxyConnConfig>(), CheckStatus::kPass,
       "no proxy configured (no ConfigMap brio-quarn-proxy, no Secret ns/px): the service is reached directly", ""},
      {"credentials redacted", ProxySource::kSecret, explicitProxy("alice", "s3cret", ""), CheckStatus::kPass,
       "explicit proxy http://alice:xxxxx@proxy.corp:3128 (Secret ns/px); no no-proxy list", "false"},
      {"exempt", ProxySource::kSecret, explicitProxy("", "", ".example.com"), CheckStatus::kPass,
       "explicit proxy http://proxy.corp:3128 (Secret ns/px); no-proxy list \".example.com\" exempts "
       "zorn.example.com:443",
       "true"},
      {"not exempt", ProxySource::kPointOfPresence, explicitProxy("", "", "10.0.0.0/8"), CheckStatus::kPass,
       "point of presence proxy http://proxy.corp:3128 (ConfigMap brio-quarn-proxy); no-proxy list \"10.0.0.0/8\" "
       "does not exempt zorn.example.com:443",
       "false"},
      {"unreadable", ProxySource::kNone, base::Error("bad proxy url"), CheckStatus::kFail, "bad proxy url", ""},
  };
  for (const Case& c : cases) {
    Check check = CheckProxySettings(c.source, "ns", "px", c.settings, "zorn.example.com:443");
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.finding, c.finding) << c.name;
    EXPECT_EQ(check.details.count("exempt") ? check.details.at("exempt") : "", c.exempt) << c.name;
    EXPECT_EQ(check.finding.find("s3cret"), std::string::npos);
  }
}

TEST(CheckImagePullSecretTest, NamesRegistriesOnly) {
  framework::imageregistry::ImagePullSecretConfig id{"ns", "pull"};
  Check missing = CheckImagePullSecret(id, framework::imageregistry::ImagePullConfig(id), "ns");
  EXPECT_EQ(missing.status, CheckStatus::kPass);
  EXPECT_EQ(missing.finding, "no Secret ns/pull with .dockerconfigjson: registries are read anonymously");
  Check failed = CheckImagePullSecret(id, base::Error("forbidden"), "ns");
  EXPECT_EQ(failed.status, CheckStatus::kFail);
  EXPECT_EQ(failed.finding, "Secret ns/pull: forbidden");
}

TEST(CheckImagePullSecretTest, SecretOutsideThePodNamespaceWarns) {
  framework::imageregistry::ImagePullSecretConfig id{"registry-creds", "pull"};
  testfakes::MemoryKubeClient kube;
  kube::Secret secret;
  secret.metadata.name = "pull";
  secret.metadata.namespace_ = "registry-creds";
  secret.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{"mirror.example:5000":{}}})"}};
  kube.PutSecret(secret);
  auto config = framework::imageregistry::GetImagePullConfig(base::Context::Background(), kube, id);
  ASSERT_TRUE(config.ok()) << config.error().Text();

  Check same = CheckImagePullSecret(id, config, "registry-creds");
  EXPECT_EQ(same.status, CheckStatus::kPass);
  Check other = CheckImagePullSecret(id, config, "zorn-system");
  EXPECT_EQ(other.status, CheckStatus::kWarn);
  EXPECT_EQ(other.finding,
            "Secret registry-creds/pull has credentials for mirror.example:5000; the attach manifest's ServiceAccounts "
            "in namespace zorn-system cannot pull with it: a ServiceAccount can only use Secrets of its own namespace");
  EXPECT_EQ(other.fix,
            "copy the Secret into namespace zorn-system and point --imagepull-secret-namespace at it (the registry "
            "check reads it there too)");
}

TEST(CheckImagesTest, EachImageFoundMissingOrRefused) {
  EXPECT_EQ(OutcomeOf(base::Ok()), ImageOutcome::kFound);
  EXPECT_EQ(OutcomeOf(base::Error("GET https://r/v2/a/manifests/v1: MANIFEST_UNKNOWN: manifest unknown")),
            ImageOutcome::kMissing);
  EXPECT_EQ(OutcomeOf(base::Error("GET https://r/v2/a/manifests/v1: UNAUTHORIZED: authentication required")),
            ImageOutcome::kUnauthorized);
  EXPECT_EQ(OutcomeOf(base::Error("GET https://r/v2/: unexpected status code 401 Unauthorized")),
            ImageOutcome::kUnauthorized);
  EXPECT_EQ(OutcomeOf(base::Error("connection refused")), ImageOutcome::kError);

  Check all = CheckImages("r:5000", {{"a:v1", base::Ok()}, {"b:v1", base::Ok()}});
  EXPECT_EQ(all.status, CheckStatus::kPass);
  EXPECT_EQ(all.finding, "2 of 2 images found in r:5000");
  Check some = CheckImages("r:5000", {{"a:v1", base::Ok()},
                                      {"b:v1", base::Error("MANIFEST_UNKNOWN: manifest unknown")},
                                      {"c:v1", base::Error("UNAUTHORIZED: authentication required")}});
  EXPECT_EQ(some.status, CheckStatus::kFail);
  EXPECT_EQ(some.finding,
            "1 of 3 images found in r:5000; missing: b:v1; authentication failed: c:v1 (UNAUTHORIZED: authentication "
            "required)");
  EXPECT_EQ(some.fix,
            "mirror the missing images into r:5000; give the image-pull Secret (--imagepull-secret-name) credentials "
            "for r:5000");
  EXPECT_EQ(some.details.at("image.b:v1"), "missing");
}

TEST(CheckAgentTest, ThePhaseGateOfTheAttachDecides) {
  struct Case {
    api::agentpb::Phase phase;
    CheckStatus status;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {api::agentpb::PENDING, CheckStatus::kPass, "phase PENDING: an attach may proceed"},
      {api::agentpb::ERROR, CheckStatus::kPass, "phase ERROR: an attach may proceed"},
      {api::agentpb::READY_TO_ATTACH, CheckStatus::kPass, "phase READY_TO_ATTACH: an attach may proceed"},
      {api::agentpb::ATTACH_COMPLETE, CheckStatus::kFail,
       "phase ATTACH_COMPLETE: an attach may start only from PENDING, READY_TO_ATTACH or ERROR"},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<api::agentpb::Agent>();
    agent->mutable_status()->set_phase(c.phase);
    Check check = CheckAgent(agent);
    EXPECT_EQ(check.status, c.status) << c.finding;
    EXPECT_EQ(check.finding, c.finding);
  }
  Check none = CheckAgent(std::shared_ptr<api::agentpb::Agent>());
  EXPECT_EQ(none.finding, "the service sent no agent");
  Check refused = CheckAgent(base::Error("rpc error: code = Unauthenticated desc = bad token"));
  EXPECT_EQ(refused.finding, "the agent could not be read: rpc error: code = Unauthenticated desc = bad token");
}

}  // namespace
}  // namespace zorn::diagnose
