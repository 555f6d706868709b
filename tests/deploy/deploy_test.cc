// deploy/ as an operator uses it: rendered by kubectl's built-in kustomize, and applied with
// `kubectl apply -k` to the fake API server.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/rendered.h"
#include "e2e/subprocess.h"
#include "fakes/kube/fake_kube_api_server.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;

// Renders deploy/ afresh before each test into objects_. A skip or a failed ASSERT in SetUp keeps
// the test body from running, so the bodies can rely on a successful render.
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; deploy/ is not tested";
    auto r = RenderDeploy();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    objects_ = *r;
  }
  // Searches the rendered objects by their ObjectKey. The reference points into objects_, so it
  // holds only while that vector is unchanged. A miss is recorded as a failure and yields a null
  // object, which is static so that the returned reference stays valid after the call.
  const json& Find(const std::string& key) {
    for (const auto& o : objects_) {
      if (ObjectKey(o) == key) return o;
    }
    static const json kNone;
    ADD_FAILURE() << "not rendered: " << key;
    return kNone;
  }
  std::vector<json> objects_;
};

TEST_F(DeployTest, RendersTheProgramsObjectsInItsNamespace) {
  // Comparing whole sets reports an unexpected object as well as a missing one. The order in which
  // kustomize prints the objects plays no part.
  std::set<std::string> keys;
  for (const auto& o : objects_) keys.insert(ObjectKey(o));
  EXPECT_EQ(keys, (std::set<std::string>{
                      "Namespace zorn-system",
                      "ServiceAccount zorn-system/zorn-bootstrapper",
                      "Role zorn-system/zorn-bootstrapper",
                      "RoleBinding zorn-system/zorn-bootstrapper",
                      "ClusterRole zorn-bootstrapper",
                      "ClusterRoleBinding zorn-bootstrapper",
                      "ClusterRoleBinding zorn-bootstrapper-manifest-apply",
                      "ConfigMap zorn-system/zorn-bootstrapper-settings",
                      "Job zorn-system/zorn-bootstrapper",
                  }));
  // Every binding names the ServiceAccount in the namespace it lives in.
  for (const char* b : {"RoleBinding zorn-system/zorn-bootstrapper", "ClusterRoleBinding zorn-bootstrapper",
                        "ClusterRoleBinding zorn-bootstrapper-manifest-apply"}) {
    // The whole array is compared, so a second subject on a binding fails the test just as a wrong
    // one does.
    EXPECT_EQ(Find(b)["subjects"],
              json::parse(R"([{"kind":"ServiceAccount","name":"zorn-bootstrapper","namespace":"zorn-system"}])"))
        << b;
  }
  // The program's own roles grant nothing with a wildcard.
  for (const char* r : {"Role zorn-system/zorn-bootstrapper", "ClusterRole zorn-bootstrapper"}) {
    // The search covers the complete serialized object, so an asterisk in any rule, verb or
    // resource fails it. The roleRef behind the manifest-apply binding is not looked at here.
    std::string text = Find(r).dump();
    EXPECT_EQ(text.find('*'), std::string::npos) << text;
  }
  // The settings the Job reads: the service endpoint, its TLS name and its CA bundle.
  const json& settings = Find("ConfigMap zorn-system/zorn-bootstrapper-settings");
  // Only the key names are pinned. The values are left open, because an operator sets them for the
  // cluster at hand.
  std::set<std::string> setting_keys;
  for (auto& [k, v] : settings["data"].items()) setting_keys.insert(k);
  EXPECT_EQ(setting_keys, (std::set<std::string>{"server", "server-name", "ca.crt"}));
}

// An overlay that moves deploy/ (or deploy/diagnose/) to another namespace, and renames its
// objects, takes every binding's subject along.
TEST_F(DeployTest, EveryBindingFollowsTheNamespaceAndNames) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/zorn-deploy-move-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The link lets the overlay reach the checkout's deploy/ by the relative path ../deploy without
  // copying it. Nothing below may write through it, or the checkout itself would change.
  std::filesystem::create_directory_symlink(ZORN_SOURCE_DIR "/deploy", dir / "deploy");
  std::filesystem::create_directory(dir / "overlay");
  for (const char* base : {"../deploy", "../deploy/diagnose"}) {
    SCOPED_TRACE(base);
    {
      // The inner block closes the stream, and so flushes the file, before kubectl reads it.
      // Opening it again in the second round truncates what the first round wrote.
      std::ofstream k(dir / "overlay" / "kustomization.yaml");
      k << "resources: [" << base << "]\nnamespace: agents-7\nnameSuffix: -b\n";
    }
    auto moved = RenderDeploy((dir / "overlay").string());
    ASSERT_TRUE(moved.ok()) << moved.error().Text();
    // The count keeps the loop below from passing on an output without bindings. deploy/ has one
    // RoleBinding and two ClusterRoleBindings, which makes 3; the diagnosis drops the
    // manifest-apply binding and adds two of its own, 3 - 1 + 2 = 4.
    int bindings = 0;
    for (const auto& o : *moved) {
      if (o["kind"] != "RoleBinding" && o["kind"] != "ClusterRoleBinding") continue;
      ++bindings;
      // The suffix has to reach the subject too: zorn-bootstrapper becomes zorn-bootstrapper-b. A
      // subject left with the old name or namespace would grant the rights to an account that the
      // overlay does not create.
      EXPECT_EQ(o["subjects"],
                json::parse(R"([{"kind":"ServiceAccount","name":"zorn-bootstrapper-b","namespace":"agents-7"}])"))
          << ObjectKey(o);
    }
    // deploy/diagnose/ has the diagnosis's own reads beside the program's rights.
    EXPECT_EQ(bindings, std::string(base) == "../deploy" ? 3 : 4);
  }
  // remove_all deletes the symbolic link itself and does not follow it, so the checkout's deploy/
  // stays in place.
  std::filesystem::remove_all(dir);
}

TEST_F(DeployTest, JobRunsHardenedWithThePodIdentityAndTheSettings) {
  const json& job = Find("Job zorn-system/zorn-bootstrapper");
  const json& spec = job["spec"];
  EXPECT_EQ(spec["backoffLimit"], 3);
  EXPECT_EQ(spec["activeDeadlineSeconds"], 900);
  EXPECT_EQ(spec["ttlSecondsAfterFinished"], 86400);
  const json& pod = spec["template"]["spec"];
  EXPECT_EQ(pod["serviceAccountName"], "zorn-bootstrapper");
  EXPECT_EQ(pod["restartPolicy"], "Never");
  // No pinned user or group: a policy that assigns UIDs per namespace may run the image as any.
  EXPECT_EQ(pod["securityContext"],
            json::parse(R"({"runAsNonRoot": true, "seccompProfile": {"type": "RuntimeDefault"}})"));
  // Linux nodes of the image's architectures only.
  EXPECT_EQ(pod["nodeSelector"], json::parse(R"({"kubernetes.io/os": "linux"})"));
  EXPECT_EQ(pod["affinity"], json::parse(R"({"nodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution":
      {"nodeSelectorTerms": [{"matchExpressions": [{"key": "kubernetes.io/arch", "operator": "In",
      "values": ["amd64", "arm64"]}]}]}}})"));
  // Wrong flags (status 2) end the Job at once; a failed attach (1) is retried; a disruption is
  // retried without counting.
  EXPECT_EQ(spec["podFailurePolicy"], json::parse(R"({"rules": [
      {"action": "FailJob", "onExitCodes": {"operator": "In", "values": [2]}},
      {"action": "Count", "onExitCodes": {"operator": "In", "values": [1]}},
      {"action": "Ignore", "onPodConditions": [{"type": "DisruptionTarget"}]}]})"));
  ASSERT_EQ(pod["containers"].size(), 1u);
  const json& c = pod["containers"][0];
  EXPECT_EQ(c["image"], "registry.example.com/zorn/zorn-bootstrapper:latest");
  EXPECT_EQ(c["terminationMessagePolicy"], "FallbackToLogsOnError");
  EXPECT_EQ(c["securityContext"], json::parse(R"({"runAsNonRoot": true, "readOnlyRootFilesystem": true,
      "allowPrivilegeEscalation": false, "capabilities": {"drop": ["ALL"]},
      "seccompProfile": {"type": "RuntimeDefault"}})"));
  EXPECT_EQ(c["resources"], json::parse(R"({"requests": {"cpu": "50m", "memory": "64Mi"},
      "limits": {"cpu": "500m", "memory": "128Mi"}})"));
  EXPECT_EQ(c["args"], json::parse(R"j(["--server=$(ZORN_SERVER)", "--server-name=$(ZORN_SERVER_NAME)",
      "--zorn-ca=/etc/zorn-bootstrapper/ca.crt", "--log-format=json"])j"));

  std::map<std::string, json> env;
  for (const auto& e : c["env"]) env[e["name"]] = e["valueFrom"];
  EXPECT_EQ(env["POD_NAMESPACE"], json::parse(R"({"fieldRef": {"fieldPath": "metadata.namespace"}})"));
  EXPECT_EQ(env["POD_NAME"], json::parse(R"({"fieldRef": {"fieldPath": "metadata.name"}})"));
  EXPECT_EQ(env["ZORN_SERVER"],
            json::parse(R"({"configMapKeyRef": {"name": "zorn-bootstrapper-settings", "key": "server"}})"));
  EXPECT_EQ(env["ZORN_SERVER_NAME"],
            json::parse(R"({"configMapKeyRef": {"name": "zorn-bootstrapper-settings", "key": "server-name"}})"));
  // The CA bundle is the file --zorn-ca names.
  EXPECT_EQ(c["volumeMounts"], json::parse(R"([{"name": "service-ca", "mountPath": "/etc/zorn-bootstrapper",
      "readOnly": true}])"));
  EXPECT_EQ(pod["volumes"], json::parse(R"([{"name": "service-ca", "configMap": {"name": "zorn-bootstrapper-settings",
      "items": [{"key": "ca.crt", "path": "ca.crt"}]}}])"));
}

// The component pull-secret, enabled as the kustomizations say (removing the "# " of its line),
// gives the attach Job and the diagnosis Job the Secret its setting names, and changes nothing
// else but the settings ConfigMap, which carries the setting. Without it neither Job has a pull
// secret.
TEST(PullSecretComponentTest, BothJobsCarryTheConfiguredSecretOnlyWhenEnabled) {
  // This test does not use the DeployTest fixture, so it has to check for kubectl itself.
  if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; deploy/ is not tested";
  // dir is pasted directly between "deploy/" and a file name, hence the trailing slash in
  // "diagnose/". component is relative to that folder, which is why the same component is
  // "../pull-secret" there.
  struct Case {
    std::string dir;        // below deploy/
    std::string component;  // as its kustomization.yaml names it
    std::string job;
  };
  const std::vector<Case> cases = {
      {"", "pull-secret", "Job zorn-system/zorn-bootstrapper"},
      {"diagnose/", "../pull-secret", "Job zorn-system/zorn-diagnose"},
  };
  char tmpl[] = "/tmp/zorn-deploy-pull-secret-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // A real copy and not a link, because the test edits the kustomizations and the settings file.
  std::filesystem::copy(ZORN_SOURCE_DIR "/deploy", dir / "deploy", std::filesystem::copy_options::recursive);
  const std::filesystem::path setting = dir / "deploy/pull-secret/settings.env";
  const std::string settings = "ConfigMap zorn-system/zorn-bootstrapper-settings";
  auto by_key = [](const std::vector<json>& objects) {
    std::map<std::string, json> out;
    for (const json& o : objects) out[ObjectKey(o)] = o;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    auto without = RenderDeploy(ZORN_SOURCE_DIR "/deploy/" + c.dir);
    ASSERT_TRUE(without.ok()) << without.error().Text();
    const std::map<std::string, json> disabled = by_key(*without);
    // Guards the at() calls below, which would throw for a key that was not rendered.
    ASSERT_TRUE(disabled.count(c.job));
    EXPECT_FALSE(disabled.at(c.job)["spec"]["template"]["spec"].contains("imagePullSecrets"));
    EXPECT_FALSE(disabled.at(settings)["data"].contains("pull-secret"));

    // The match includes the indentation and the newline, so the test also fails when the
    // commented line in the kustomization no longer has the form an operator is told to edit.
    ASSERT_TRUE(ReplaceInFile(dir / "deploy" / c.dir / "kustomization.yaml", "  # - " + c.component + "\n",
                              "  - " + c.component + "\n"));
    // The default setting, then one of the operator's.
    for (const std::string name : {"zorn-imagepull-secret", "mirror-pull"}) {
      SCOPED_TRACE(name);
      // For the default name this replaces the line with itself, which still proves that the line
      // is present.
      ASSERT_TRUE(ReplaceInFile(setting, "pull-secret=zorn-imagepull-secret\n", "pull-secret=" + name + "\n"));
      auto with = RenderDeploy((dir / "deploy" / c.dir).string());
      ASSERT_TRUE(with.ok()) << with.error().Text();
      // The expectation starts from the render without the component and receives exactly two
      // changes. Comparing the full maps then rejects any other difference, in any object.
      std::map<std::string, json> expected = disabled;
      // The nested braces build an array of one object, such as [{"name": "mirror-pull"}].
      expected[c.job]["spec"]["template"]["spec"]["imagePullSecrets"] = json::array({{{"name", name}}});
      expected[settings]["data"]["pull-secret"] = name;
      EXPECT_EQ(by_key(*with), expected);
      // Both cases share this settings file, so the default line must be back before the next name
      // or the next case looks for it.
      ASSERT_TRUE(ReplaceInFile(setting, "pull-secret=" + name + "\n", "pull-secret=zorn-imagepull-secret\n"));
    }
  }
  std::filesystem::remove_all(dir);
}

// Each placement and resources component, enabled as the kustomizations say, sets its field of
// the Pod (to the example of its job-patch.yaml) on the attach Job and the diagnosis Job, keeps
// the defaults beside it, and changes nothing else.
TEST(PlacementComponentsTest, EachSetsItsFieldOnBothJobsAndNothingElse) {
  if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; deploy/ is not tested";
  struct Case {
    std::string component;
    std::string field;  // of the Pod; "resources" is the container's
    json value;
  };
  const std::vector<Case> cases = {
      {"tolerations", "tolerations",
       json::parse(R"([{"key": "dedicated", "operator": "Equal", "value": "system", "effect": "NoSchedule"}])")},
      {"node-selector", "nodeSelector", json::parse(R"({"kubernetes.io/os": "linux", "node-pool": "system"})")},
      {"priority-class", "priorityClassName", "platform-agents"},
      {"resources", "resources",
       json::parse(R"({"requests": {"cpu": "50m", "memory": "128Mi"}, "limits": {"cpu": "500m", "memory": "256Mi"}})")},
  };
  char tmpl[] = "/tmp/zorn-deploy-placement-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  for (const auto& [sub, prefix, job] :
       {std::tuple<std::string, std::string, std::string>{"", "", "Job zorn-system/zorn-bootstrapper"},
        {"diagnose/", "../", "Job zorn-system/zorn-diagnose"}}) {
    auto without = RenderDeploy(ZORN_SOURCE_DIR "/deploy/" + sub);
    ASSERT_TRUE(without.ok()) << without.error().Text();
    for (const Case& c : cases) {
      SCOPED_TRACE(job + " with " + c.component);
      std::filesystem::remove_all(dir / "deploy");
      std::filesystem::copy(ZORN_SOURCE_DIR "/deploy", dir / "deploy", std::filesystem::copy_options::recursive);
      ASSERT_TRUE(ReplaceInFile(dir / "deploy" / sub / "kustomization.yaml", "  # - " + prefix + c.component + "\n",
                                "  - " + prefix + c.component + "\n"));
      auto with = RenderDeploy((dir / "deploy" / sub).string());
      ASSERT_TRUE(with.ok()) << with.error().Text();
      std::vector<json> expected = *without;
      for (json& o : expected) {
        if (ObjectKey(o) != job) continue;
        json& pod = o["spec"]["template"]["spec"];
        (c.field == "resources" ? pod["containers"][0] : pod)[c.field] = c.value;
      }
      EXPECT_EQ(*with, expected);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DeployTest, ApplyCreatesEveryObject) {
  testfakes::FakeKubeAPIServer server;
  ASSERT_TRUE(server.Start().ok());
  // The folder is the one SetUp rendered, so objects_ can serve as the expectation for what the
  // server stores.
  auto r = ApplyDeploy(server, ZORN_SOURCE_DIR "/deploy");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // The registry turns a kind such as Job in batch/v1 into the resource name that Get needs and
  // the singular name that kubectl prints.
  const auto registry = testfakes::ResourceRegistry::Builtin();
  for (const auto& want : objects_) {
    SCOPED_TRACE(ObjectKey(want));
    const auto* type = registry.ByKind(want["apiVersion"], want["kind"]);
    ASSERT_NE(type, nullptr);
    auto got = server.Get({type->group, type->version, type->resource}, want["metadata"].value("namespace", ""),
                          want["metadata"]["name"]);
    ASSERT_TRUE(got.has_value());
    // kubectl reported it created, and what is stored is what was rendered.
    std::string printed = type->singular + (type->group.empty() ? "" : "." + type->group) + "/" +
                          want["metadata"]["name"].get<std::string>() + " created\n";
    // The group is part of the line only when there is one: "job.batch/zorn-bootstrapper created",
    // but "serviceaccount/zorn-bootstrapper created" for the core group.
    EXPECT_NE(r.out.find(printed), std::string::npos) << printed << r.out;
    // Only the fields that carry the content are compared. Metadata is left out because kubectl
    // apply adds its last-applied annotation there.
    for (const char* field : {"rules", "roleRef", "subjects", "data", "spec"}) {
      if (want.contains(field)) {
        EXPECT_EQ((*got)[field], want[field]) << field;
      }
    }
  }
  // Any warning that kubectl prints on stderr fails the test, even when the apply succeeded.
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zorn::testfakes
