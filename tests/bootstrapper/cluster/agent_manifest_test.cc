#include "bootstrapper/cluster/agent_manifest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/kube/fake_client.h"

namespace zorn::bootstrapper::cluster {
namespace {

using nlohmann::json;
using testfakes::MemoryKubeClient;

const framework::imageregistry::ImagePullSecretConfig kPullSecret{"agent-ns", "zorn-imagepull-secret"};

std::string Obj(const std::string& kind, const std::string& name, const std::string& extra = "") {
  return "apiVersion: v1\nkind: " + kind + "\nmetadata:\n  name: " + name + "\n  namespace: '{{.Namespace}}'\n" + extra;
}

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

enum class SecretState { kAbsent, kWithDockerConfig, kWithoutDockerConfig, kEmptyDockerConfig };

struct Case {
  std::string name;
  std::string manifest;
  SecretState secret = SecretState::kAbsent;
  std::vector<std::string> existing;   // ServiceAccount/ConfigMap names already in the cluster
  std::vector<std::string> forbidden;  // names whose create is refused
  std::string error;                   // expected error text prefix; empty: success
  std::vector<std::string> created;    // names created, in order
  int create_calls = 0;
  int failed_create_lines = 0;
  std::string summary;                // "created X of Y objects" or empty
  std::vector<json> sa_pull_secrets;  // "imagePullSecrets" of the first ServiceAccount created
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ApplyManifestTest : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyManifestTest, AppliesAsDescribed) {
  const Case& c = GetParam();
  auto cluster = std::make_shared<MemoryKubeClient>();
  if (c.secret != SecretState::kAbsent) {
    kube::Secret s;
    s.metadata.name = kPullSecret.name;
    s.metadata.namespace_ = kPullSecret.namespace_;
    s.data = std::map<std::string, std::string>{{"other", "x"}};
    if (c.secret == SecretState::kWithDockerConfig) (*s.data)[".dockerconfigjson"] = R"({"auths":{}})";
    if (c.secret == SecretState::kEmptyDockerConfig) (*s.data)[".dockerconfigjson"] = "";
    cluster->PutSecret(s);
  }
  for (const auto& n : c.existing) {
    for (const char* kind : {"ServiceAccount", "ConfigMap"}) {
      json existing = MemoryKubeClient::Object("v1", kind, "agent-ns", n);
      existing["metadata"]["labels"]["preexisting"] = "true";  // never equal to what the test creates
      cluster->Put(existing);
    }
  }
  for (const auto& n : c.forbidden) {
    for (const std::string kind : {"ServiceAccount", "ConfigMap"}) {
      cluster->Fail("Create", kind + " agent-ns/" + n,
                    base::Error("forbidden: cannot create " + n).WithKubeReason(kube::kReasonForbidden, 403));
    }
  }
  std::ostringstream out;
  auto sink = std::make_shared<logconfig::Sink>(&out, logconfig::Level::kInfo, logconfig::Format::kJSON);
  auto client = NewManifestClient(cluster, logconfig::Logger(sink).WithField("sub-component", std::string("manifest")),
                                  [] { return kPullSecret; });

  base::Status st = client->ApplyManifestInCluster(base::Context::Background(), c.manifest, "agent-ns");

  if (c.error.empty()) {
    ASSERT_TRUE(st.ok()) << st.error().Text();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error) << st.error().Text();
  }
  std::vector<json> create_calls;
  for (const auto& call : cluster->Calls()) {
    if (call.method == "Create") create_calls.push_back(call.body);
  }
  std::vector<std::string> created;
  for (const auto& call : create_calls) {
    const auto& meta = call.at("metadata");
    auto stored = cluster->Find(call.value("apiVersion", ""), call.value("kind", ""), meta.value("namespace", ""),
                                meta.value("name", ""));
    if (stored == call) created.push_back(meta.value("name", ""));
  }
  EXPECT_EQ(created, c.created);
  EXPECT_EQ(static_cast<int>(create_calls.size()), c.create_calls);
  const std::string log = out.str();
  EXPECT_EQ(Count(log, "failed to create object"), c.failed_create_lines) << log;
  if (c.summary.empty()) {
    EXPECT_EQ(Count(log, "objects"), 0) << log;
  } else {
    EXPECT_EQ(Count(log, c.summary), 1) << log;
  }
  for (const auto& call : create_calls) {
    if (call.value("kind", "") != "ServiceAccount") continue;
    if (c.sa_pull_secrets.empty()) {
      EXPECT_FALSE(call.contains("imagePullSecrets")) << call.dump();
    } else {
      EXPECT_EQ(call.at("imagePullSecrets"), json(c.sa_pull_secrets)) << call.dump();
    }
    break;
  }
}

const json kBound = json{{"name", "zorn-imagepull-secret"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyManifestTest,
    ::testing::Values(
        Case{"EmptyManifest", "", SecretState::kWithDockerConfig, {}, {}, "empty manifest data", {}, 0, 0, "", {}},
        Case{"TrailingSeparatorAndBlankSections",
             Obj("ConfigMap", "a") + "\n---\n   \n\t\n---\n" + Obj("ConfigMap", "b") + "\n---\n\n\n",
             SecretState::kAbsent,
             {},
             {},
             "",
             {"a", "b"},
             2,
             0,
             "created 2 of 2 objects",
             {}},
        Case{"CommentsOnlySection",
             Obj("ConfigMap", "a") + "\n---\n# just a comment\n# and another\n---\n" + Obj("ConfigMap", "b"),
             SecretState::kAbsent,
             {},
             {},
             "convert manifest to unstructured objects: failed to unmarshall k8s json: ",
             {},
             0,
             0,
             "",
             {}},
        Case{"ThreeHyphensAtTheStart",
             "---\n" + Obj("ConfigMap", "a"),
             SecretState::kAbsent,
             {},
             {},
             "",
             {"a"},
             1,
             0,
             "created 1 of 1 objects",
             {}},
        Case{"FourHyphens",
             Obj("ConfigMap", "a") + "\n----\n" + Obj("ConfigMap", "b"),
             SecretState::kAbsent,
             {},
             {},
             "convert manifest to unstructured objects: failed to convert k8s yaml to json: ",
             {},
             0,
             0,
             "",
             {}},
        Case{"ServiceAccountWithoutList",
             Obj("ServiceAccount", "sa"),
             SecretState::kWithDockerConfig,
             {},
             {},
             "",
             {"sa"},
             1,
             0,
             "created 1 of 1 objects",
             {kBound}},
        Case{"ServiceAccountWithTheEntryAlready",
             Obj("ServiceAccount", "sa", "imagePullSecrets:\n- name: zorn-imagepull-secret\n"),
             SecretState::kWithDockerConfig,
             {},
             {},
             "",
             {"sa"},
             1,
             0,
             "created 1 of 1 objects",
             {kBound, kBound}},
        Case{"ServiceAccountWithNullList",
             Obj("ServiceAccount", "sa", "imagePullSecrets: null\n"),
             SecretState::kWithDockerConfig,
             {},
             {},
             "",
             {"sa"},
             1,
             0,
             "created 1 of 1 objects",
             {kBound}},
        Case{"ServiceAccountWithMap",
             Obj("ServiceAccount", "sa", "imagePullSecrets:\n  name: other\n"),
             SecretState::kWithDockerConfig,
             {},
             {},
             "failed to bind image pull secret to service account: failed to get image pull secrets",
             {},
             0,
             0,
             "",
             {}},
        Case{"ServiceAccountWithEmptyDockerConfigStillBound",
             Obj("ServiceAccount", "sa"),
             SecretState::kEmptyDockerConfig,
             {},
             {},
             "",
             {"sa"},
             1,
             0,
             "created 1 of 1 objects",
             {kBound}},
        Case{"ServiceAccountWithoutSecret",
             Obj("ServiceAccount", "sa"),
             SecretState::kAbsent,
             {},
             {},
             "",
             {"sa"},
             1,
             0,
             "created 1 of 1 objects",
             {}},
        Case{"ServiceAccountSecretWithoutDockerConfig",
             Obj("ServiceAccount", "sa"),
             SecretState::kWithoutDockerConfig,
             {},
             {},
             "",
             {"sa"},
             1,
             0,
             "created 1 of 1 objects",
             {}},
        Case{"FiveObjectsTwoExisting",
             Obj("ConfigMap", "c1") + "\n---\n" + Obj("ServiceAccount", "c2") + "\n---\n" + Obj("ConfigMap", "c3") +
                 "\n---\n" + Obj("ConfigMap", "c4") + "\n---\n" + Obj("ConfigMap", "c5"),
             SecretState::kWithDockerConfig,
             {"c2", "c4"},
             {},
             "",
             {"c1", "c3", "c5"},
             5,
             2,
             "created 3 of 5 objects",
             {kBound}},
        Case{"ForbiddenThirdCreate",
             Obj("ConfigMap", "c1") + "\n---\n" + Obj("ConfigMap", "c2") + "\n---\n" + Obj("ConfigMap", "c3") +
                 "\n---\n" + Obj("ConfigMap", "c4"),
             SecretState::kAbsent,
             {},
             {"c3"},
             "failed to create object: forbidden: cannot create c3",
             {"c1", "c2"},
             3,
             1,
             "",
             {}},
        Case{"UnknownTemplateField",
             Obj("ConfigMap", "{{.Name}}"),
             SecretState::kAbsent,
             {},
             {},
             "convert manifest to unstructured objects: template execute: ",
             {},
             0,
             0,
             "",
             {}},
        Case{"UnclosedAction",
             Obj("ConfigMap", "{{.Namespace"),
             SecretState::kAbsent,
             {},
             {},
             "convert manifest to unstructured objects: template parse: ",
             {},
             0,
             0,
             "",
             {}},
        Case{"BadDocumentCreatesNothing",
             Obj("ConfigMap", "a") + "\n---\nkind: [unclosed\n",
             SecretState::kAbsent,
             {},
             {},
             "convert manifest to unstructured objects: failed to convert k8s yaml to json: ",
             {},
             0,
             0,
             "",
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ApplyManifestTest, SecretReadFailureStopsBeforeAnyCreate) {
  auto cluster = std::make_shared<MemoryKubeClient>();
  cluster->Fail("GetSecret", base::Error("secrets is forbidden").WithKubeReason(kube::kReasonForbidden, 403));
  auto client = NewManifestClient(cluster, logconfig::Logger(), [] { return kPullSecret; });
  base::Status st = client->ApplyManifestInCluster(base::Context::Background(), Obj("ConfigMap", "a"), "agent-ns");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image pull config: secrets is forbidden");
  EXPECT_EQ(cluster->Count("Create"), 0);
}

// A ServiceAccount can only use Secrets of its own namespace: a pull Secret elsewhere is still
// referenced, and the log says why it will not work.
TEST(ApplyManifestTest, PullSecretInAnotherNamespaceIsNamedInAWarning) {
  auto cluster = std::make_shared<MemoryKubeClient>();
  framework::imageregistry::ImagePullSecretConfig elsewhere{"registry-creds", "zorn-imagepull-secret"};
  kube::Secret s;
  s.metadata.name = elsewhere.name;
  s.metadata.namespace_ = elsewhere.namespace_;
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{}})"}};
  cluster->PutSecret(s);
  std::ostringstream out;
  auto sink = std::make_shared<logconfig::Sink>(&out, logconfig::Level::kInfo, logconfig::Format::kJSON);
  auto client = NewManifestClient(cluster, logconfig::Logger(sink), [&] { return elsewhere; });
  base::Status st = client->ApplyManifestInCluster(
      base::Context::Background(), Obj("ServiceAccount", "sa") + "\n---\n" + Obj("ConfigMap", "c"), "agent-ns");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto line = json::parse(out.str().substr(0, out.str().find('\n')));
  EXPECT_EQ(line["level"], "warning");
  EXPECT_EQ(line["msg"],
            "image pull secret zorn-imagepull-secret is in namespace registry-creds, the service account in namespace "
            "agent-ns: a service account can only use secrets of its own namespace");
  EXPECT_EQ(line["name"], "sa");
  EXPECT_EQ(Count(out.str(), "can only use secrets"), 1);
  auto sa = cluster->Find("v1", "ServiceAccount", "agent-ns", "sa");
  ASSERT_TRUE(sa.has_value());
  EXPECT_EQ((*sa)["imagePullSecrets"], json::array({kBound}));
}

TEST(ApplyManifestTest, EmptyManifestMakesNoCall) {
  auto cluster = std::make_shared<MemoryKubeClient>();
  auto client = NewManifestClient(cluster, logconfig::Logger(), [] { return kPullSecret; });
  base::Status st = client->ApplyManifestInCluster(base::Context::Background(), "", "agent-ns");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "empty manifest data");
  EXPECT_TRUE(cluster->Calls().empty());
}

// The preparation the attach and the diagnosis's dry run share: rendered objects in order, the
// image-pull Secret bound, and each object marked when an earlier one defines its kind.
TEST(PrepareManifestTest, BindsThePullSecretAndMarksKindsDefinedEarlier) {
  MemoryKubeClient cluster;
  kube::Secret s;
  s.metadata.name = kPullSecret.name;
  s.metadata.namespace_ = kPullSecret.namespace_;
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{}})"}};
  cluster.PutSecret(s);
  const std::string widget = "apiVersion: zorn.test/v1\nkind: Widget\nmetadata: {name: w}\n";
  const std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: widgets.zorn.test}\n"
      "spec: {group: zorn.test, names: {kind: Widget, plural: widgets}}\n";
  auto prepared = PrepareManifest(base::Context::Background(), cluster, kPullSecret,
                                  widget + "---\n" + crd + "---\n" + widget + "---\n" + Obj("ServiceAccount", "sa"),
                                  "agent-ns", logconfig::Logger());
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  std::vector<std::pair<std::string, bool>> got;
  for (const ManifestObject& o : *prepared) got.emplace_back(o.object.value("kind", ""), o.defined_earlier);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, bool>>{
                {"Widget", false}, {"CustomResourceDefinition", false}, {"Widget", true}, {"ServiceAccount", false}}));
  EXPECT_EQ(prepared->back().object["imagePullSecrets"], json::array({{{"name", "zorn-imagepull-secret"}}}));
  EXPECT_EQ(cluster.Count("Create"), 0);
}

TEST(ParseManifestTest, RendersNamespaceAndKeepsOrder) {
  auto objs = ParseManifest(
      "kind: Namespace\napiVersion: v1\nmetadata: {name: \"{{ .Namespace }}\"}\n---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: agent\n  namespace: {{.Namespace}}\n"
      "spec:\n  replicas: 1\n  paused: no\n---  \nkind: ConfigMap\napiVersion: v1\ndata:\n  k: \"yes\"\n",
      "corvid-system");
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  ASSERT_EQ(objs->size(), 3u);
  EXPECT_EQ((*objs)[0]["metadata"]["name"], "corvid-system");
  EXPECT_EQ((*objs)[1]["metadata"]["namespace"], "corvid-system");
  EXPECT_EQ((*objs)[1]["spec"], json({{"replicas", 1}, {"paused", false}}));
  EXPECT_EQ((*objs)[2]["data"]["k"], "yes");
  EXPECT_EQ(GroupVersionKindString((*objs)[1]), "apps/v1, Kind=Deployment");
  EXPECT_EQ(GroupVersionKindString((*objs)[0]), "/v1, Kind=Namespace");
}

TEST(ParseManifestTest, MissingKindIsAnUnmarshallFailure) {
  auto objs = ParseManifest("apiVersion: v1\nmetadata: {name: x}\n", "ns");
  ASSERT_FALSE(objs.ok());
  EXPECT_EQ(
      objs.error().Text(),
      R"(failed to unmarshall k8s json: Object 'Kind' is missing in '{"apiVersion":"v1","metadata":{"name":"x"}}')");
}

// A section holding only a stray flow token once made the YAML loader loop without end.
TEST(ParseManifestTest, StrayFlowTokenSectionFails) {
  auto objs = ParseManifest("kind: Namespace\napiVersion: v1\n---\n,\n", "ns");
  ASSERT_FALSE(objs.ok());
  EXPECT_EQ(objs.error().Text(),
            "failed to convert k8s yaml to json: yaml: line 2, column 1: did not find expected node content");
}

TEST(BindImagePullSecretTest, NilAndNonListFail) {
  EXPECT_EQ(BindZornImagePullSecretToSA(nullptr, "s").error().Text(), "received nil object");
  json sa = {{"kind", "ServiceAccount"}, {"imagePullSecrets", "text"}};
  EXPECT_EQ(BindZornImagePullSecretToSA(&sa, "s").error().Text(), "failed to get image pull secrets");
  EXPECT_EQ(sa["imagePullSecrets"], "text");
  json ok = {{"kind", "ServiceAccount"}, {"imagePullSecrets", json::array({{{"name", "a"}}})}};
  ASSERT_TRUE(BindZornImagePullSecretToSA(&ok, "b").ok());
  EXPECT_EQ(ok["imagePullSecrets"], json::parse(R"([{"name":"a"},{"name":"b"}])"));
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
