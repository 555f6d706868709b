// deploy/diagnose/: the attach's objects with the attach Job turned into the diagnosis, rendered by
// kubectl's built-in kustomize and applied to the fake API server.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "deploy/rendered.h"
#include "e2e/subprocess.h"
#include "fakes/kube/fake_kube_api_server.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;

// Keys the objects by ObjectKey, so that two renders can be compared whole without regard to their
// order. Of two objects with the same key the later one would be kept.
std::map<std::string, json> ByKey(const std::vector<json>& objects) {
  std::map<std::string, json> out;
  for (const json& o : objects) out[ObjectKey(o)] = o;
  return out;
}

// Renders both the attach and its diagnosis variant before each test, so that the tests can state
// the variant as a set of differences from the attach.
class DiagnoseVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; deploy/diagnose/ is not tested";
    auto attach = RenderDeploy();
    ASSERT_TRUE(attach.ok()) << attach.error().Text();
    auto diagnose = RenderDeploy(ZORN_SOURCE_DIR "/deploy/diagnose");
    ASSERT_TRUE(diagnose.ok()) << diagnose.error().Text();
    attach_ = ByKey(*attach);
    diagnose_ = ByKey(*diagnose);
  }
  // The tests read these with operator[], which inserts a null for an absent key. An object that
  // was not rendered therefore shows up as null in a comparison and not as an exception.
  std::map<std::string, json> attach_, diagnose_;
};

TEST_F(DiagnoseVariantTest, SameAccountRightsAndSettingsWithoutTheManifestRights) {
  // The expected list is derived from the attach render, so an object added to the shared part of
  // deploy/ is expected here without an edit to this test.
  std::map<std::string, json> expected = attach_;
  expected.erase("ClusterRoleBinding zorn-bootstrapper-manifest-apply");
  expected.erase("Job zorn-system/zorn-bootstrapper");
  std::vector<std::string> want, got;
  for (const auto& [key, o] : expected) want.push_back(key);
  // The diagnosis's own reads (deploy/diagnose/reads/) beside them.
  for (const char* key : {"ClusterRole zorn-diagnose", "ClusterRoleBinding zorn-diagnose",
                          "Role zorn-system/zorn-diagnose", "RoleBinding zorn-system/zorn-diagnose"}) {
    want.push_back(key);
  }
  want.push_back("Job zorn-system/zorn-diagnose");
  // The map iterates in key order, so got is already sorted; want was appended to and has to be
  // sorted to match.
  std::sort(want.begin(), want.end());
  for (const auto& [key, o] : diagnose_) got.push_back(key);
  EXPECT_EQ(got, want);
  // The shared objects are the attach's, byte for byte.
  for (const auto& [key, o] : expected) EXPECT_EQ(diagnose_[key], o) << key;
}

TEST_F(DiagnoseVariantTest, JobRunsTheDiagnosisWithTheAttachFlagsOnce) {
  const json& attach = attach_["Job zorn-system/zorn-bootstrapper"];
  // A copy, because the end of the test rewrites it. The attach Job is only read.
  json job = diagnose_["Job zorn-system/zorn-diagnose"];
  ASSERT_TRUE(job.is_object());
  // With no retries a failed diagnosis stays at one pod and one report. The limit of 300 seconds
  // is five minutes, against the attach Job's fifteen.
  EXPECT_EQ(job["spec"]["backoffLimit"], 0);
  EXPECT_EQ(job["spec"]["activeDeadlineSeconds"], 300);
  // A reference into job, so the edits made through c below change the Job that is compared at the
  // end.
  json& c = job["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(c["name"], "zorn-diagnose");
  EXPECT_EQ(c["command"], json::array({"/usr/bin/zorn-diagnose"}));
  // The variant must repeat the attach flags in the same order and put its own two after them.
  // Deriving the list from the attach Job makes a flag that is added to only one of them fail.
  json args = attach["spec"]["template"]["spec"]["containers"][0]["args"];
  args.push_back("--output=text");
  args.push_back("--log-level=error");
  EXPECT_EQ(c["args"], args);
  // Everything else is the attach Job's: account, image, environment, volumes, hardening.
  c.erase("command");
  // Each field that the variant changes has been checked above and is now set back to the attach's
  // value. The final comparison of the two whole Jobs then proves that nothing else differs.
  c["name"] = "zorn-bootstrapper";
  c["args"] = attach["spec"]["template"]["spec"]["containers"][0]["args"];
  job["metadata"]["name"] = "zorn-bootstrapper";
  job["spec"]["backoffLimit"] = attach["spec"]["backoffLimit"];
  job["spec"]["activeDeadlineSeconds"] = attach["spec"]["activeDeadlineSeconds"];
  EXPECT_EQ(job, attach);
}

// Enabling the component manifest-access as deploy/diagnose/kustomization.yaml says (removing the
// "# " of its line) adds the attach's own binding of deploy/manifest-access and nothing else, and
// the binding's subject follows the namespace: the base's own line, or an overlay's.
TEST_F(DiagnoseVariantTest, ManifestAccessComponentAddsTheAttachBindingThatFollowsTheNamespace) {
  char tmpl[] = "/tmp/zorn-deploy-dry-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // Copied because two kustomization files are edited below.
  std::filesystem::copy(ZORN_SOURCE_DIR "/deploy", dir / "deploy", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(
      ReplaceInFile(dir / "deploy/diagnose/kustomization.yaml", "  # - manifest-access\n", "  - manifest-access\n"));
  const std::string binding = "ClusterRoleBinding zorn-bootstrapper-manifest-apply";
  auto enabled = RenderDeploy((dir / "deploy/diagnose").string());
  ASSERT_TRUE(enabled.ok()) << enabled.error().Text();
  // The binding is taken from the attach render, so the component has to produce the same object
  // and not merely one with the same name.
  std::map<std::string, json> expected = diagnose_;
  expected[binding] = attach_[binding];
  EXPECT_EQ(ByKey(*enabled), expected);

  std::filesystem::create_directory(dir / "overlay");
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before kubectl reads it.
  std::ofstream(dir / "overlay/kustomization.yaml") << "resources: [../deploy/diagnose]\nnamespace: agents-7\n";
  // This render has to come before the edit below. Here the base still says zorn-system and the
  // overlay alone moves it to agents-7; afterwards the base would already be in agents-7 and the
  // overlay's effect could not be seen.
  auto overlay = RenderDeploy((dir / "overlay").string());
  ASSERT_TRUE(
      ReplaceInFile(dir / "deploy/common/kustomization.yaml", "namespace: zorn-system\n", "namespace: agents-7\n"));
  auto moved = RenderDeploy((dir / "deploy/diagnose").string());
  // Both ways of moving the namespace must lead to the same subject.
  for (const auto* rendered : {&overlay, &moved}) {
    ASSERT_TRUE(rendered->ok()) << rendered->error().Text();
    EXPECT_EQ(ByKey(**rendered)[binding]["subjects"],
              json::parse(R"([{"kind":"ServiceAccount","name":"zorn-bootstrapper","namespace":"agents-7"}])"));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DiagnoseVariantTest, ApplyCreatesEveryObject) {
  FakeKubeAPIServer server;
  ASSERT_TRUE(server.Start().ok());
  auto r = ApplyDeploy(server, ZORN_SOURCE_DIR "/deploy/diagnose");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("job.batch/zorn-diagnose created\n"), std::string::npos) << r.out;
  auto job = server.Get({"batch", "v1", "jobs"}, "zorn-system", "zorn-diagnose");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["spec"]["template"]["spec"]["serviceAccountName"], "zorn-bootstrapper");
  // The attach Job and the manifest binding must be absent from the server itself, so that
  // applying the diagnosis neither starts an attach nor grants the manifest rights.
  EXPECT_FALSE(server.Get({"batch", "v1", "jobs"}, "zorn-system", "zorn-bootstrapper").has_value());
  EXPECT_FALSE(
      server.Get({"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}, "", "zorn-bootstrapper-manifest-apply")
          .has_value());
}

}  // namespace
}  // namespace zorn::testfakes
