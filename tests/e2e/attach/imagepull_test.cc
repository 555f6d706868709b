// The image-pull flags end to end: the Secret they name is the one the registry check
// authenticates with and the one the manifest's ServiceAccount is bound to.
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "e2e/attach/sandbox.h"
#include "framework/imageregistry/local_registry.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;

constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";

// One run of the program: `flags` are appended to its arguments, and `bound_secret` also decides
// which of the two Secret paths must have been read.
struct PullCase {
  std::string name;
  std::vector<std::string> flags;
  std::string secret_namespace;  // where the Secret "team-pull" is
  std::string bound_secret;      // the name in the ServiceAccount's imagePullSecrets
  std::string check_type;        // of the CheckAgentImagesOnRegistry Event
  std::string check_reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PullCase; without it a listing would show the raw bytes of the case.
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

class ImagePullFlagsTest : public ::testing::TestWithParam<PullCase> {};

// Both Secrets exist in every case and only "team-pull" carries the password the registry was
// started with, so the outcome of the registry check tells which one was used.
TEST_P(ImagePullFlagsTest, NamedSecretReachesTheRegistryCheckAndTheServiceAccount) {
  const PullCase& c = GetParam();
  auto registry = testfakes::LocalRegistry::Start("127.0.0.4", "puller", "team-pass");
  ASSERT_TRUE(registry.ok()) << registry.error().Text();
  // Repository and tag must match the artifact reference set below; otherwise the check could fail
  // for a missing image rather than for a password.
  ASSERT_TRUE((*registry)->PushImage("zorn/agent-updater", "v1.4.2", kOCIManifest, "amd64").ok());
  const std::string host = (*registry)->HostPort();

  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  sb.SetStackConfig({{"cluster_name", "workload-1"}, {"image_registry_url", host}});
  artifactspb::ListAgentArtifactsResponse artifacts;
  auto* ref = artifacts.add_extensions()->add_references();
  ref->set_repository_path("zorn/agent-updater");
  ref->set_tag("v1.4.2");
  sb.mgmt().SetArtifacts(artifacts);
  // The default Secret holds a wrong password; "team-pull" the right one.
  auto secret = [&](const std::string& ns, const std::string& name, const std::string& password) {
    // The "auths" key is the same host string as image_registry_url, since credentials in a Docker
    // config are looked up by registry.
    json docker = {{"auths", {{host, {{"username", "puller"}, {"password", password}}}}}};
    // Both Secrets carry the registry's own CA, so they differ only in name, namespace and
    // password.
    return json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"type", "kubernetes.io/dockerconfigjson"},
                {"data",
                 {{".dockerconfigjson", base::Base64Encode(docker.dump())},
                  {"ca-cert", base::Base64Encode((*registry)->CAPEM())}}}};
  };
  ASSERT_TRUE(sb.kube().Seed(secret(kNamespace, "zorn-imagepull-secret", "stale-pass")).ok());
  if (c.secret_namespace != kNamespace) {
    ASSERT_TRUE(sb.kube()
                    .Seed({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", c.secret_namespace}}}})
                    .ok());
  }
  // Seeded in the DefaultSecret case too, where a Success would betray that the wrong Secret was
  // read.
  ASSERT_TRUE(sb.kube().Seed(secret(c.secret_namespace, "team-pull", "team-pass")).ok());
  sb.args.insert(sb.args.end(), c.flags.begin(), c.flags.end());

  auto r = sb.Run();
  // Holds for DefaultSecret as well: a refused password gives a Warning Event, and the attach
  // still ends in Success.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto events = sb.Events();
  EXPECT_EQ(events["CheckAgentImagesOnRegistry"]["type"], c.check_type);
  EXPECT_EQ(events["CheckAgentImagesOnRegistry"]["reason"], c.check_reason);
  EXPECT_EQ(events["AttachCluster"]["reason"], "Success");
  auto sa = sb.kube().Get({"", "v1", "serviceaccounts"}, kNamespace, "zorn-agent");
  ASSERT_TRUE(sa.has_value());
  // An entry holds a name and no namespace, so the "pull-creds" case expects the same value as
  // NamedSecret. A second entry would fail the comparison.
  EXPECT_EQ((*sa)["imagePullSecrets"], json::array({{{"name", c.bound_secret}}}));
  // Which image-pull Secret was read: the named one, never the other.
  std::set<std::string> read;
  // The set folds repeated reads into one and may hold paths of other Secrets, so the checks below
  // count two exact paths, not its size.
  for (const auto& req : sb.kube().Requests()) {
    if (req.method == "GET" && req.path.find("/secrets/") != std::string::npos) read.insert(req.path);
  }
  const std::string team = "/api/v1/namespaces/" + c.secret_namespace + "/secrets/team-pull";
  const std::string fallback = std::string("/api/v1/namespaces/") + kNamespace + "/secrets/zorn-imagepull-secret";
  EXPECT_EQ(read.count(c.bound_secret == "team-pull" ? team : fallback), 1u);
  EXPECT_EQ(read.count(c.bound_secret == "team-pull" ? fallback : team), 0u);
}

// The cases cover both ways to pass a flag: the value as a separate argument and joined with "=".
INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePullFlagsTest,
    ::testing::Values(
        PullCase{"NamedSecret", {"--imagepull-secret-name", "team-pull"}, kNamespace, "team-pull", "Normal", "Success"},
        PullCase{"NamedSecretInAnotherNamespace",
                 {"--imagepull-secret-namespace", "pull-creds", "--imagepull-secret-name=team-pull"},
                 "pull-creds",
                 "team-pull",
                 "Normal",
                 "Success"},
        // Without the flags the default Secret is used; its stale password is refused.
        PullCase{
            "DefaultSecret", {}, kNamespace, "zorn-imagepull-secret", "Warning", "CheckAgentImagesOnRegistryFailure"}),
    [](const ::testing::TestParamInfo<PullCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorn::testfakes
