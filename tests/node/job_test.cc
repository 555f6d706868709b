// The shipped image run as the Job deploy/ defines, on a real one-node cluster: the kubelet starts
// it from containerd with the projected token and the injected Service variables, under the Pod
// security context of deploy/job/job.yaml, and the Job controller decides its end. The test
// process lives in the cluster's network namespace, where the Pods reach the fake management
// service and the registry it starts on the node's address.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "base/base64.h"
#include "e2e/attach/sandbox.h"
#include "framework/imageregistry/local_registry.h"
#include "real/real_cluster.h"

namespace zorn::testfakes {
namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace fs = std::filesystem;
using nlohmann::json;

// The name the image of `make image`'s archive is imported under (its tag is the archive's).
constexpr const char* kImageName = "zorn.test/zorn-bootstrapper";
constexpr const char* kImage = "zorn.test/zorn-bootstrapper:image-test";

// Enters the cluster's network namespace and imports the image once, before the first test.
class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = EnterClusterNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().Text();
    const auto& cp = ControlPlane::Get();
    ASSERT_TRUE(cp.ok()) << cp.error();
    ASSERT_TRUE(cp.inside());
    Subprocess::Options o;
    o.args = {ZORN_SOURCE_DIR "/scripts/cluster.sh", "import", cp.dir(), ZORN_IMAGE_ARCHIVE, kImageName};
    auto r = Subprocess::Run("/bin/bash", o, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

// A definition, a resource of its kind, a ServiceAccount and a ConfigMap.
const std::string kManifest = WidgetAccountAndSettings();

// The Job `kind` of the imported image on the real node, in a namespace that enforces (and warns
// of) the restricted Pod Security standard.
InstallOptions RestrictedJob(JobKind kind) {
  InstallOptions o;
  o.job = kind;
  o.image = kImage;
  o.namespace_labels = {{"pod-security.kubernetes.io/enforce", "restricted"},
                        {"pod-security.kubernetes.io/warn", "restricted"}};
  o.fake_nodes = false;
  return o;
}

std::string Phase(agentpb::Phase phase) { return agentpb::Phase_Name(phase); }

// The phases the agent went through: its first answer, then every update the program sent.
std::vector<std::string> Phases(Installation& in) {
  std::vector<std::string> out = {"PENDING"};
  for (const auto& call : in.mgmt().Calls()) {
    if (call.method != "Update" || call.status_code != 0) continue;
    auto req = json::parse(call.request_json, nullptr, false);
    if (req.is_discarded()) continue;
    const json& agent = req.contains("agent") ? req["agent"] : req;
    if (agent.contains("status") && agent["status"].contains("phase")) {
      const std::string phase = agent["status"]["phase"];
      if (out.back() != phase) out.push_back(phase);
    }
  }
  return out;
}

std::string FinalPhase(Installation& in) {
  auto agent = in.mgmt().CurrentAgent();
  return agent ? Phase(agent->status().phase()) : "no agent";
}

// Waits for the Job's Complete or Failed condition; "" when neither came within `limit`.
std::string WaitForJob(const Installation& in, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto job = ControlPlane::Get().GetJSON({"job", in.job_name(), "-n", in.ns()});
    if (job.ok()) {
      for (const auto& c : (*job)["status"].value("conditions", json::array())) {
        if ((c["type"] == "Complete" || c["type"] == "Failed") && c["status"] == "True") return c["type"];
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return "";
}

// The Job's Pods, oldest first.
std::vector<json> JobPods(const Installation& in) {
  auto pods = ControlPlane::Get().GetJSON(
      {"pods", "-n", in.ns(), "-l", "job-name=" + in.job_name(), "--sort-by=.metadata.creationTimestamp"});
  if (!pods.ok()) return {};
  return (*pods)["items"].get<std::vector<json>>();
}

// What the cluster shows of a Job that did not end as expected.
std::string Describe(const Installation& in) {
  auto r = ControlPlane::Get().Kubectl({"describe", "job,pods", "-n", in.ns()});
  auto logs = ControlPlane::Get().Kubectl({"logs", "job/" + in.job_name(), "-n", in.ns(), "--tail=20"});
  return r.out + r.err + "\nlogs:\n" + logs.out + logs.err;
}

std::string PodLog(const Installation& in, const std::string& pod) {
  return ControlPlane::Get().Kubectl({"logs", pod, "-n", in.ns()}).out;
}

class NodeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& cp = ControlPlane::Get();
    ASSERT_TRUE(cp.ok()) << cp.error();
  }
};

TEST_F(NodeJobTest, TheJobAttachesAndCompletes) {
  Installation in(kManifest, RestrictedJob(JobKind::kAttach));
  ASSERT_TRUE(in.ok()) << in.error();
  // Admitted under the restricted Pod Security standard without a warning.
  EXPECT_EQ(in.apply_warnings(), "");
  const auto applied = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitForJob(in, std::chrono::seconds(180)), "Complete") << Describe(in);
  std::cout << "the Job completed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - applied).count()
            << " ms after kubectl apply -k\n";

  EXPECT_EQ(Phases(in), (std::vector<std::string>{"PENDING", "READY_TO_ATTACH", "ATTACH_COMPLETE"}));
  EXPECT_EQ(FinalPhase(in), "ATTACH_COMPLETE");
  const auto& cp = ControlPlane::Get();
  EXPECT_EQ(cp.Missing({{"customresourcedefinition", "widgets." + in.ns() + ".zorn.test"},
                        {"widgets." + in.ns() + ".zorn.test", "first", "-n", in.ns()},
                        {"serviceaccount", "zorn-agent", "-n", in.ns()},
                        {"configmap", "agent-settings", "-n", in.ns()}}),
            std::vector<std::string>{});

  // One Pod ran, as the ServiceAccount, from the imported image; the program's Events are about it.
  auto pods = JobPods(in);
  ASSERT_EQ(pods.size(), 1u);
  const json& pod = pods[0];
  EXPECT_EQ(pod["spec"]["serviceAccountName"], in.service_account());
  EXPECT_EQ(pod["spec"]["nodeName"], "zorn-node");
  EXPECT_EQ(pod["spec"]["containers"][0]["image"], kImage);
  EXPECT_EQ(pod["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"], 0);
  std::vector<std::string> names;
  for (const auto& [name, e] : in.Events()) {
    if (e.value("reportingComponent", "") != "zorn-bootstrapper") continue;
    names.push_back(name);
    EXPECT_EQ(e["involvedObject"]["name"], pod["metadata"]["name"]) << name;
    EXPECT_EQ(e["type"], "Normal") << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"AttachCluster", "PreFlightRun", "ReadyToAttach"}));

  // The log is JSON lines (--log-format=json).
  const std::string log = PodLog(in, pod["metadata"]["name"]);
  ASSERT_FALSE(log.empty());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

TEST_F(NodeJobTest, TheDiagnosisJobLogsItsReport) {
  Installation in(kManifest, RestrictedJob(JobKind::kDiagnosis));
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in.apply_warnings(), "");
  ASSERT_EQ(WaitForJob(in, std::chrono::seconds(120)), "Complete") << Describe(in);

  auto pods = JobPods(in);
  ASSERT_EQ(pods.size(), 1u);
  // The report is the Pod's log: every check passed, the first one found the in-cluster
  // configuration the kubelet injected (the `kubernetes` Service's address).
  const std::string log = PodLog(in, pods[0]["metadata"]["name"]);
  std::vector<std::string> lines;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 10u) << log;
  EXPECT_EQ(lines[0], "\u221a Cluster configuration: namespace " + in.ns() +
                          ", in-cluster configuration, server https://10.201.0.1:443");
  for (const auto& line : lines) EXPECT_EQ(line.rfind("\u221a ", 0), 0u) << line;
  // It only read: the agent is where it was.
  EXPECT_EQ(FinalPhase(in), "PENDING");
}

TEST_F(NodeJobTest, WithoutManifestAccessTheJobFailsWithTheReasonInThePodStatus) {
  InstallOptions o = RestrictedJob(JobKind::kAttach);
  o.manifest_access = ManifestAccess::kNone;
  Installation in(kManifest, o);
  ASSERT_TRUE(in.ok()) << in.error();
  // Four attempts (backoffLimit 3) with the Job controller's back-off of 10, 20 and 40 s between.
  ASSERT_EQ(WaitForJob(in, std::chrono::seconds(240)), "Failed") << Describe(in);

  auto job = ControlPlane::Get().GetJSON({"job", in.job_name(), "-n", in.ns()});
  ASSERT_TRUE(job.ok());
  std::string reason;
  for (const auto& c : (*job)["status"]["conditions"]) {
    if (c["type"] == "Failed") reason = c["reason"];
  }
  EXPECT_EQ(reason, "BackoffLimitExceeded");
  EXPECT_EQ(FinalPhase(in), "ERROR");

  const std::string line =
      "attach workload cluster failed to create object: "
      "customresourcedefinitions.apiextensions.k8s.io is forbidden: User \"" +
      in.user() +
      "\" cannot create resource \"customresourcedefinitions\" in API group "
      "\"apiextensions.k8s.io\" at the cluster scope";
  auto pods = JobPods(in);
  EXPECT_EQ(pods.size(), 4u);
  for (const auto& pod : pods) {
    SCOPED_TRACE(pod["metadata"]["name"].get<std::string>());
    const json& terminated = pod["status"]["containerStatuses"][0]["state"]["terminated"];
    EXPECT_EQ(terminated["exitCode"], 1);
    // The message is the log's tail, the program's error line among its last lines (the runtime
    // copies standard output and standard error apart, so a log line written just before the
    // error line may be stored after it).
    const std::string message = terminated.value("message", "");
    std::vector<std::string> tail;
    std::istringstream lines(message);
    for (std::string l; std::getline(lines, l);) tail.push_back(l);
    ASSERT_FALSE(tail.empty());
    tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(tail.size(), 3)));
    EXPECT_NE(std::find(tail.begin(), tail.end(), line), tail.end()) << message;
  }
}

// A flag the program does not know ends the Job at once: exit status 2 is the Job's
// podFailurePolicy's FailJob, with no retry and no back-off.
TEST_F(NodeJobTest, AWrongFlagFailsTheJobAtOnce) {
  InstallOptions o = RestrictedJob(JobKind::kAttach);
  o.extra_args = {"--no-such-flag"};
  Installation in(kManifest, o);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_EQ(WaitForJob(in, std::chrono::seconds(120)), "Failed") << Describe(in);

  auto job = ControlPlane::Get().GetJSON({"job", in.job_name(), "-n", in.ns()});
  ASSERT_TRUE(job.ok());
  std::string reason;
  for (const auto& c : (*job)["status"]["conditions"]) {
    if (c["type"] == "Failed") reason = c["reason"];
  }
  EXPECT_EQ(reason, "PodFailurePolicy");
  auto pods = JobPods(in);
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_EQ(pods[0]["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"], 2);
  // Nothing was asked of the service.
  EXPECT_EQ(FinalPhase(in), "PENDING");
}

// A registry with authentication on the node's address, holding the image of the archive.
struct PrivateRegistry {
  std::unique_ptr<LocalRegistry> registry;
  std::string image;  // "<host:port>/zorn/zorn-bootstrapper:image-test"
  std::string error;
};

PrivateRegistry StartPrivateRegistry(const std::string& user, const std::string& password) {
  PrivateRegistry out;
  const auto& cp = ControlPlane::Get();
  auto started = LocalRegistry::Start(cp.host(), user, password);
  if (!started.ok()) return {nullptr, "", started.error().Text()};
  out.registry = std::move(*started);
  const std::string host = out.registry->HostPort();
  out.image = host + "/zorn/zorn-bootstrapper:image-test";
  // containerd trusts the registry's CA for that host only.
  const std::string certs = cp.dir() + "/containerd/certs.d/" + host;
  fs::create_directories(certs);
  std::ofstream(certs + "/ca.crt") << out.registry->CAPEM();
  std::ofstream(certs + "/hosts.toml") << "server = \"https://" << host << "\"\n[host.\"https://" << host
                                       << "\"]\n  capabilities = [\"pull\", \"resolve\"]\n  ca = \"" << certs
                                       << "/ca.crt\"\n";
  // skopeo reads the CAs of a folder's *.crt.
  Subprocess::Options o;
  o.args = {"copy",
            "--quiet",
            "--all",
            "--dest-cert-dir",
            certs,
            "--dest-creds",
            user + ":" + password,
            std::string("oci-archive:") + ZORN_IMAGE_ARCHIVE + ":image-test",
            "docker://" + out.image};
  auto r = Subprocess::Run("/usr/bin/skopeo", o, std::chrono::seconds(120));
  if (r.exit_code != 0) out.error = "skopeo copy: " + r.err;
  return out;
}

// The Pod's waiting reason ("ErrImagePull", "ImagePullBackOff", ...) once it has one.
std::string WaitForWaitingReason(const Installation& in, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& pod : JobPods(in)) {
      for (const auto& s : pod["status"].value("containerStatuses", json::array())) {
        if (s["state"].contains("waiting") && s["state"]["waiting"].contains("reason")) {
          std::string reason = s["state"]["waiting"]["reason"];
          if (reason != "ContainerCreating") return reason;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return "";
}

TEST_F(NodeJobTest, APrivateRegistryIsPulledFromWithTheJobsPullSecret) {
  const std::string user = "puller";
  const std::string password = "node-test-pull-7c1e";
  auto reg = StartPrivateRegistry(user, password);
  ASSERT_EQ(reg.error, "");

  InstallOptions o = RestrictedJob(JobKind::kAttach);
  o.image = reg.image;
  o.pull_secret = true;
  Installation in(kManifest, o);
  ASSERT_TRUE(in.ok()) << in.error();

  // Without the Secret the kubelet pulls anonymously, and the registry refuses.
  const std::string waiting = WaitForWaitingReason(in, std::chrono::seconds(90));
  EXPECT_TRUE(waiting == "ErrImagePull" || waiting == "ImagePullBackOff") << waiting << Describe(in);
  // The diagnosis run beside it names the Secret that is not there.
  auto d = in.RunDiagnose({"--output=json"});
  auto report = json::parse(d.out, nullptr, false);
  ASSERT_TRUE(report.is_array()) << d.out << d.err;
  std::string finding;
  for (const auto& c : report) {
    if (c["id"] == "settings.imagepull-secret") finding = c["finding"];
  }
  EXPECT_EQ(finding,
            "no Secret " + in.ns() + "/zorn-imagepull-secret with .dockerconfigjson: registries are read anonymously");

  // With the Secret the next pull succeeds and the Job attaches.
  const std::string host = reg.image.substr(0, reg.image.find('/'));
  json config = {{"auths", {{host, {{"auth", base::Base64Encode(user + ":" + password)}}}}}};
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "zorn-imagepull-secret"}, {"namespace", in.ns()}}},
                 {"type", "kubernetes.io/dockerconfigjson"},
                 {"data", {{".dockerconfigjson", base::Base64Encode(config.dump())}}}};
  ASSERT_TRUE(ControlPlane::Get().Apply(secret.dump()).ok());
  ASSERT_EQ(WaitForJob(in, std::chrono::seconds(180)), "Complete") << Describe(in);
  auto pods = JobPods(in);
  ASSERT_FALSE(pods.empty());
  EXPECT_EQ(pods.back()["spec"]["containers"][0]["image"], reg.image);
  EXPECT_EQ(pods.back()["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"], 0);
  EXPECT_EQ(FinalPhase(in), "ATTACH_COMPLETE");
}

}  // namespace
}  // namespace zorn::testfakes
