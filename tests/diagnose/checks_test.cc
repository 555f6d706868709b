// The checks as functions of what was read: findings, fixes and details, table by table.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "diagnose/cluster_checks.h"
#include "diagnose/registry_checks.h"
#include "diagnose/service_checks.h"
#include "diagnose/settings_checks.h"
#include "fakes/kube/fake_client.h"
#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "framework/imageregistry/registry_client.h"

namespace zorn::diagnose {
namespace {

kube::Secret SecretWith(std::optional<std::string> token_info) {
  kube::Secret s;
  s.data = std::map<std::string, std::string>{};
  if (token_info) (*s.data)["access_token_info"] = *token_info;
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
  auto explicit_proxy = [](std::string user, std::string password, std::string no_proxy) {
    framework::proxy::ProxyConnConfig pc;
    pc.url = *base::ParseURL("http://proxy.corp:3128");
    pc.basic_auth_username = std::move(user);
    pc.basic_auth_password = std::move(password);
    pc.no_proxy = std::move(no_proxy);
    return std::optional<framework::proxy::ProxyConnConfig>(pc);
  };
  struct Case {
    std::string name;
    ProxySource source;
    base::Result<std::optional<framework::proxy::ProxyConnConfig>> settings;
    CheckStatus status;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"none", ProxySource::kNone, std::optional<framework::proxy::ProxyConnConfig>(), CheckStatus::kPass,
       "no proxy configured (no ConfigMap brio-quarn-proxy, no Secret ns/px): the service is reached directly"},
      {"credentials redacted", ProxySource::kSecret, explicit_proxy("alice", "s3cret", ""), CheckStatus::kPass,
       "explicit proxy http://alice:xxxxx@proxy.corp:3128 (Secret ns/px): the attach connects to proxy.corp:3128 as "
       "a reverse proxy for zorn.example.com:443"},
      // The no-proxy list is for tunnels; the service's connection makes none, so it plays no part.
      {"no-proxy list", ProxySource::kSecret, explicit_proxy("", "", ".example.com"), CheckStatus::kPass,
       "explicit proxy http://proxy.corp:3128 (Secret ns/px): the attach connects to proxy.corp:3128 as a reverse "
       "proxy for zorn.example.com:443"},
      {"point of presence", ProxySource::kPointOfPresence, explicit_proxy("", "", ""), CheckStatus::kPass,
       "point of presence proxy http://proxy.corp:3128 (ConfigMap brio-quarn-proxy): the attach connects to "
       "proxy.corp:3128 as a reverse proxy for zorn.example.com:443"},
      {"unreadable", ProxySource::kNone, base::Error("bad proxy url"), CheckStatus::kFail, "bad proxy url"},
  };
  for (const Case& c : cases) {
    Check check = CheckProxySettings(c.source, "ns", "px", c.settings, "zorn.example.com:443");
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.finding, c.finding) << c.name;
    EXPECT_EQ(check.finding.find("s3cret"), std::string::npos);
  }
}

// The API server's requests follow the proxy variables as Kubernetes clients read them; a proxy
// that takes them is a warning naming the NO_PROXY entries still missing.
TEST(CheckClusterConfigTest, APIServerBehindTheProxy) {
  struct Case {
    std::string name;
    bool in_cluster;
    std::string server;
    std::string https_proxy;  // "" for no proxy variables at all
    std::string no_proxy;
    CheckStatus status;
    std::string finding;
    std::string fix;
  };
  const std::string in_cluster = "namespace ns, in-cluster configuration, server https://10.201.0.1:443";
  const std::string fix_tail =
      " to NO_PROXY (and no_proxy) in the Pod's environment, so that the API server is "
      "reached directly";
  const std::vector<Case> cases = {
      {"no proxy", true, "https://10.201.0.1:443", "", "", CheckStatus::kPass, in_cluster, ""},
      {"nothing exempt", true, "https://10.201.0.1:443", "http://proxy.corp:3128", "", CheckStatus::kWarn,
       in_cluster + " through the proxy http://proxy.corp:3128 (HTTPS_PROXY): NO_PROXY does not exempt 10.201.0.1",
       "add 10.201.0.1,.svc,.cluster.local" + fix_tail},
      {"names exempt, address not", true, "https://10.201.0.1:443", "http://proxy.corp:3128", ".svc,.cluster.local",
       CheckStatus::kWarn,
       in_cluster + " through the proxy http://proxy.corp:3128 (HTTPS_PROXY): NO_PROXY does not exempt 10.201.0.1",
       "add 10.201.0.1" + fix_tail},
      {"service range exempt", true, "https://10.201.0.1:443", "http://proxy.corp:3128", "10.201.0.0/16,.svc",
       CheckStatus::kPass, in_cluster, ""},
      {"credentials redacted", true, "https://10.201.0.1:443", "http://alice:s3cret@proxy.corp:3128", ".svc",
       CheckStatus::kWarn,
       in_cluster +
           " through the proxy http://alice:xxxxx@proxy.corp:3128 (HTTPS_PROXY): NO_PROXY does not exempt 10.201.0.1",
       "add 10.201.0.1,.cluster.local" + fix_tail},
      {"kubeconfig server by name", false, "https://api.corp.example:6443", "http://proxy.corp:3128", "",
       CheckStatus::kWarn,
       "namespace ns, kubeconfig /k, server https://api.corp.example:6443 through the proxy http://proxy.corp:3128 "
       "(HTTPS_PROXY): NO_PROXY does not exempt api.corp.example",
       "add api.corp.example" + fix_tail},
      {"kubeconfig server exempt by its domain", false, "https://api.corp.example:6443", "http://proxy.corp:3128",
       ".corp.example", CheckStatus::kPass, "namespace ns, kubeconfig /k, server https://api.corp.example:6443", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RESTSource source;
    source.in_cluster = c.in_cluster;
    if (!c.in_cluster) source.files = {"/k"};
    auto config = std::make_shared<kube::RESTConfig>();
    config->host = c.server;
    if (!c.https_proxy.empty()) config->proxy = http::ProxySelector("", c.https_proxy, c.no_proxy);
    Check check = CheckClusterConfig(std::string("ns"), source, config);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.finding, c.finding);
    EXPECT_EQ(check.fix, c.fix);
    for (const auto& [key, value] : check.details) EXPECT_EQ(value.find("s3cret"), std::string::npos) << key;
  }
}

// The variable named is the one the environment sets.
TEST(DescribeRESTSourceTest, NamesTheProxyVariableSet) {
  base::InMemoryEnvironment upper({{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://q:1"}});
  EXPECT_EQ(DescribeRESTSource(upper).https_proxy_variable, "HTTPS_PROXY");
  base::InMemoryEnvironment lower({{"https_proxy", "http://q:1"}, {"http_proxy", "http://q:1"}});
  EXPECT_EQ(DescribeRESTSource(lower).https_proxy_variable, "https_proxy");
  EXPECT_EQ(DescribeRESTSource(lower).http_proxy_variable, "http_proxy");
}

TEST(ServiceRouteTest, TheAttachsRouteNamedForEachProxySource) {
  framework::atrium::AtriumConfig config;
  config.server_url = "zorn.example.com";
  framework::proxy::ProxyConnConfig explicit_proxy;
  explicit_proxy.url = *base::ParseURL("http://proxy.corp:3128");
  explicit_proxy.basic_auth_username = "alice";
  explicit_proxy.basic_auth_password = "s3cret";
  framework::proxy::ProxyConnConfig pop;
  pop.url = *base::ParseURL("https://pop.example.net");
  struct Case {
    std::optional<framework::proxy::ProxyConnConfig> settings;
    ProxySource source;
    std::string address, description;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ProxySource::kNone, "zorn.example.com:443", "directly"},
      {framework::proxy::ProxyConnConfig(), ProxySource::kSecret, "zorn.example.com:443",
       "directly (transparent proxy)"},
      {explicit_proxy, ProxySource::kSecret, "proxy.corp:3128",
       "through the proxy http://alice:xxxxx@proxy.corp:3128 as a reverse proxy"},
      {pop, ProxySource::kPointOfPresence, "pop.example.net:443", "through the point of presence pop.example.net:443"},
  };
  for (const Case& c : cases) {
    Route route = RouteOf(config, c.settings, c.source);
    EXPECT_EQ(route.address, c.address);
    EXPECT_EQ(route.description, c.description);
    EXPECT_EQ(route.channel.authority, "zorn.example.com");
  }
}

TEST(TLSCheckTest, TheAttachsConnectionDecides) {
  framework::atrium::AtriumConfig config;
  config.server_url = "zorn.example.com:443";
  const Route direct = RouteOf(config, std::nullopt, ProxySource::kNone);
  TLSProbeOptions options;
  options.server_name = "zorn.example.com:443";
  options.ca_bundle_path = "/etc/zorn/ca.crt";
  TLSProbeResult h2;
  h2.protocol = "TLSv1.3";
  h2.alpn = "h2";
  h2.chain.push_back(CertificateInfo{"CN=zorn", "CN=Root", {"zorn.example.com"}, {}, "", "", 30, {}});
  TLSProbeResult http1 = h2;
  http1.alpn = "";
  AttachHandshake refused;
  refused.chain = h2.chain;
  refused.verdict.failure = TLSFailure::kUnknownIssuer;
  refused.verdict.issuer = "CN=Inspecting Proxy CA";
  AttachHandshake accepted;
  accepted.chain = h2.chain;
  const std::string chain =
      "chain [subject \"CN=zorn\" issuer \"CN=Root\" SANs DNS:zorn.example.com expires in 30 days]";
  struct Case {
    std::string name;
    base::Result<TLSProbeResult> probe;
    std::optional<AttachHandshake> attach;
    base::Status connection;
    CheckStatus status;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"accepted", h2, accepted, base::Ok(), CheckStatus::kPass, "TLSv1.3, " + chain},
      {"refused by the attach's verification", h2, refused, base::Error("context deadline exceeded"),
       CheckStatus::kFail, "unknown issuer \"CN=Inspecting Proxy CA\"; " + chain},
      {"no HTTP/2", http1, std::nullopt, base::Error("not dialled"), CheckStatus::kFail,
       "zorn.example.com:443 directly answers TLS (TLSv1.3) but not HTTP/2, which the attach's gRPC connection "
       "needs; " +
           chain},
      {"no handshake by the attach", h2, std::nullopt, base::Error("context deadline exceeded"), CheckStatus::kFail,
       "the attach's connection to zorn.example.com:443 directly made no handshake: context deadline exceeded"},
      {"no TLS", base::Error("TLS handshake with zorn.example.com:443: wrong version number"), std::nullopt,
       base::Error("not dialled"), CheckStatus::kFail,
       "zorn.example.com:443 directly: TLS handshake with zorn.example.com:443: wrong version number"},
  };
  for (const Case& c : cases) {
    Check check = TLSCheckOf(direct, c.probe, c.attach, c.connection, options);
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.finding, c.finding) << c.name;
    if (c.status == CheckStatus::kFail) {
      EXPECT_NE(check.fix, "") << c.name;
    }
  }
  // A name mismatch names the host the attach verifies, not --server-name.
  AttachHandshake mismatch;
  mismatch.verdict.failure = TLSFailure::kNameMismatch;
  mismatch.verdict.names = {"DNS:other.example"};
  Check named = TLSCheckOf(direct, h2, mismatch, base::Error("refused"), options);
  EXPECT_EQ(named.finding,
            "name mismatch: the certificate is for DNS:other.example, not for zorn.example.com; chain []");
  EXPECT_EQ(named.fix,
            "the attach verifies the certificate for the host of --server: set --server to a name the certificate "
            "carries, or reissue the certificate for zorn.example.com");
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

// A registry's answer to one manifest request, as the registry client reads it.
base::Error RegistryAnswer(int status, const std::string& body) {
  http::Response resp;
  resp.status = status;
  resp.body = body;
  return framework::imageregistry::AnswerError("GET", "https://r/v2/a/manifests/v1", resp);
}

// The registry's refusals as the image check returns them: by their codes.
const base::Error kManifestUnknown =
    base::Error("MANIFEST_UNKNOWN: manifest unknown").WithCode(base::ErrorCode::kNotFound);
const base::Error kAuthenticationRequired =
    base::Error("UNAUTHORIZED: authentication required").WithCode(base::ErrorCode::kUnauthenticated);

TEST(CheckImagesTest, EachImageFoundMissingOrRefused) {
  struct Case {
    std::string name;
    base::Status status;
    ImageOutcome outcome;
  };
  // No credentials for the registry in the image-pull Secret: refused before any request.
  testfakes::MemoryKubeClient kube;
  kube::Secret secret;
  secret.metadata.namespace_ = "ns";
  secret.metadata.name = "pull";
  secret.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{"other:5000":{}}})"}};
  kube.PutSecret(secret);
  auto config = framework::imageregistry::GetImagePullConfig(base::Context::Background(), kube, {"ns", "pull"});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  const framework::imageregistry::TransportFactory none =
      [](const framework::imageregistry::TransportOptions&) -> std::shared_ptr<http::Transport> { return nullptr; };
  const base::Status no_credentials =
      framework::imageregistry::CheckIfImagesExist(base::Context::Background(), "r:5000", {"a:v1"}, &*config, none);
  const std::vector<Case> cases = {
      {"found", base::Ok(), ImageOutcome::kFound},
      {"manifest unknown",
       RegistryAnswer(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})"),
       ImageOutcome::kMissing},
      {"name unknown",
       RegistryAnswer(404, R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known"}]})"),
       ImageOutcome::kMissing},
      {"404 without a document", RegistryAnswer(404, ""), ImageOutcome::kMissing},
      {"unauthorized",
       RegistryAnswer(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})"),
       ImageOutcome::kUnauthorized},
      {"401 without a document", RegistryAnswer(401, ""), ImageOutcome::kUnauthorized},
      {"denied", RegistryAnswer(403, R"({"errors":[{"code":"DENIED","message":"requested access is denied"}]})"),
       ImageOutcome::kUnauthorized},
      {"403 without a document", RegistryAnswer(403, ""), ImageOutcome::kUnauthorized},
      {"wrapped", RegistryAnswer(404, "").Wrapped("get image from the registry"), ImageOutcome::kMissing},
      {"no credentials for the registry", no_credentials, ImageOutcome::kUnauthorized},
      {"rate limited", RegistryAnswer(429, R"({"errors":[{"code":"TOOMANYREQUESTS","message":"slow down"}]})"),
       ImageOutcome::kError},
      {"unavailable", RegistryAnswer(503, ""), ImageOutcome::kError},
      // The text decides nothing: only the code does.
      {"a text that names a refusal", base::Error("UNAUTHORIZED: status code 401; MANIFEST_UNKNOWN"),
       ImageOutcome::kError},
      {"connection refused", base::Error("connection refused"), ImageOutcome::kError},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.status), c.outcome) << c.name;
  EXPECT_EQ(no_credentials.error().Text(), "registry not found in the docker config");
  EXPECT_EQ(RegistryAnswer(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})").Text(),
            "GET https://r/v2/a/manifests/v1: MANIFEST_UNKNOWN: manifest unknown");

  Check all = CheckImages("r:5000", {{"a:v1", base::Ok()}, {"b:v1", base::Ok()}});
  EXPECT_EQ(all.status, CheckStatus::kPass);
  EXPECT_EQ(all.finding, "2 of 2 images found in r:5000");
  Check some =
      CheckImages("r:5000", {{"a:v1", base::Ok()}, {"b:v1", kManifestUnknown}, {"c:v1", kAuthenticationRequired}});
  EXPECT_EQ(some.status, CheckStatus::kFail);
  EXPECT_EQ(some.finding,
            "1 of 3 images found in r:5000; missing: b:v1; authentication failed: c:v1 (UNAUTHORIZED: authentication "
            "required)");
  EXPECT_EQ(some.fix,
            "mirror the missing images into r:5000; give the image-pull Secret (--imagepull-secret-name) credentials "
            "for r:5000");
  EXPECT_EQ(some.details.at("image.b:v1"), "missing");
}

// Each image of the artifact list with the reference the check fetched, the registry's digest and
// whether it is there.
TEST(CheckImagesTest, ListsEveryImageWithItsReferenceDigestAndPresence) {
  const std::string digest = "sha256:" + std::string(64, 'd');
  Check check = CheckImages("https://robot:s3cret@r:5000/base",
                            {{"a:v1", base::Ok(), "r:5000/base/a:v1", digest},
                             {"b:v1", kManifestUnknown, "r:5000/base/b:v1", ""},
                             {"c:v1", kAuthenticationRequired, "r:5000/base/c:v1", ""},
                             {"d@1.4.2", base::Error("parse image: could not parse reference"), "", ""}});
  const std::map<std::string, std::string> want = {
      {"image.a:v1", "found"},          {"image.b:v1", "missing"},
      {"image.c:v1", "unauthorized"},   {"image.d@1.4.2", "error"},
      {"images.1.artifact", "a:v1"},    {"images.1.reference", "r:5000/base/a:v1"},
      {"images.1.digest", digest},      {"images.1.present", "true"},
      {"images.2.artifact", "b:v1"},    {"images.2.reference", "r:5000/base/b:v1"},
      {"images.2.digest", ""},          {"images.2.present", "false"},
      {"images.3.artifact", "c:v1"},    {"images.3.reference", "r:5000/base/c:v1"},
      {"images.3.digest", ""},          {"images.3.present", "unknown"},
      {"images.4.artifact", "d@1.4.2"}, {"images.4.reference", ""},
      {"images.4.digest", ""},          {"images.4.present", "unknown"},
  };
  EXPECT_EQ(check.details, want);
}

// The image list of --list-images, made from the report of a run; where it cannot be made, the
// check that stood in its way.
TEST(ImageListTest, FromTheRegistryCheckOrWhyNot) {
  const std::string digest = "sha256:" + std::string(64, 'd');
  const Check stack_config = Check::Pass("settings.stack-config", "Stack-config and cluster classification", "read");
  const Check artifacts = Check::Pass("registry.artifacts", "Agent artifacts", "2 images");
  const Check images = CheckImages("r:5000", {{"a:v1", base::Ok(), "r:5000/a:v1", digest},
                                              {"b:v1", kManifestUnknown, "r:5000/b:v1", ""},
                                              {"c@" + digest, base::Ok(), "r:5000/c@" + digest, digest}});
  struct Case {
    std::string name;
    std::vector<Check> checks;
    std::vector<std::string> list;  // when `error` is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"images", {stack_config, artifacts, images}, {"r:5000/a:v1@" + digest, "r:5000/b:v1", "r:5000/c@" + digest}, ""},
      {"no images", {stack_config, artifacts, CheckImages("r:5000", {})}, {}, ""},
      {"an image that cannot be named",
       {stack_config, artifacts, CheckImages("r:5000", {{"d@1.4.2", base::Error("parse image: bad"), "", ""}})},
       {},
       "Images in the registry: 0 of 1 images found in r:5000; not checked: d@1.4.2 (parse image: bad)"},
      {"no registry",
       {Check::Fail("cluster.rights", "Rights of the ServiceAccount", "1 refused", "grant"), stack_config},
       {},
       "the stack-config names no image registry (image_registry_url), so the attach checks no images"},
      {"artifacts not listed",
       {Check::Fail("cluster.rights", "Rights of the ServiceAccount", "1 refused", "grant"), stack_config,
        Check::Fail("registry.artifacts", "Agent artifacts", "the service listed no artifacts: x", "publish"),
        Check::Skip("registry.images", "Images in the registry", "the artifact list is unknown")},
       {},
       "Agent artifacts: the service listed no artifacts: x"},
      {"service not read",
       {stack_config, Check::Fail("service.tls", "TLS handshake", "unknown issuer", "trust"),
        Check::Skip("service.agent", "Agent at the service", "the TLS handshake failed"),
        Check::Skip("registry.artifacts", "Agent artifacts", "the service cannot be read"),
        Check::Skip("registry.images", "Images in the registry", "the service cannot be read")},
       {},
       "TLS handshake: unknown issuer"},
      {"cluster not read",
       {Check::Fail("cluster.config", "Cluster configuration", "no kubeconfig", "set KUBECONFIG"),
        Check::Skip("settings.stack-config", "Stack-config and cluster classification", "the cluster cannot be read")},
       {},
       "Cluster configuration: no kubeconfig"},
      {"interrupted",
       {stack_config, Check::Skip("registry.artifacts", "Agent artifacts", "the run was interrupted"),
        Check::Skip("registry.images", "Images in the registry", "the run was interrupted")},
       {},
       "Agent artifacts: skipped: the run was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = ImageList(c.checks);
    if (c.error.empty()) {
      ASSERT_TRUE(list.ok()) << list.error().Text();
      EXPECT_EQ(*list, c.list);
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().Text(), c.error);
    }
  }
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
