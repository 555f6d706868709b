// The program run end to end against a fake workload cluster and a fake management service.
#include <signal.h>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>

#include "agent/v1alpha1/agent/agent_server.gen.pb.h"
#include "api/message.h"
#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {
namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;
using namespace std::chrono_literals;

// The calls of a full run without a registry check. The first Get reads the phase that decides
// whether to go on; Get and Update then store READY_TO_ATTACH; the next Get confirms that phase;
// GetManifest fetches what is applied to the cluster; the last Get and Update store
// ATTACH_COMPLETE.
const std::vector<std::string> kSuccessCalls = {"Get", "Get", "Update", "Get", "GetManifest", "Get", "Update"};

// What ExpectEvents compares for one event; the event's name is the key of the map that holds
// this.
struct EventWant {
  std::string type;
  std::string reason;
  std::string message;  // empty: not checked
};

// A registry that knows a fixed set of images and answers manifest requests over plain HTTP.
class ScriptedRegistry {
  ScriptedRegistry(const ScriptedRegistry&) = delete;
  ScriptedRegistry& operator=(const ScriptedRegistry&) = delete;

 public:
  // `present` holds entries of the form "repository:tag", the same form the handler builds from
  // the path.
  explicit ScriptedRegistry(std::set<std::string> present) : present_(std::move(present)) {
    server_.Get(R"(/v2/(.+)/manifests/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // The first group also takes slashes, so /v2/zorn/agent-updater/manifests/v1.4.2 becomes
      // "zorn/agent-updater:v1.4.2".
      std::string ref = req.matches[1].str() + ":" + req.matches[2].str();
      {
        // The handler runs on the server's threads while the test may read the list through
        // Requested(). present_ needs no lock, as nothing changes it after construction. The
        // request is noted before the lookup, so images answered with 404 are listed too.
        std::lock_guard<std::mutex> lock(mu_);
        requested_.push_back(ref);
      }
      if (!present_.count(ref)) {
        res.status = 404;
        res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})", "application/json");
        return;
      }
      res.set_content(
          R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
          R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":2,)"
          R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},"layers":[]})",
          "application/vnd.docker.distribution.manifest.v2+json");
    });
    // Binding before the thread starts makes the port known to Host() without any hand-over
    // between threads. The constructor then waits until the server is running, so neither a first
    // request nor an early stop() can come ahead of it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind return, which lets the join finish. This has to happen before
  // the members are destroyed, because handlers use present_, mu_ and requested_.
  ~ScriptedRegistry() {
    server_.stop();
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(mu_);
    return requested_;
  }

 private:
  std::set<std::string> present_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requested_;
};

// Three extensions with one image each, for example "zorn/extension-manager:v1.4.2". The order
// matters: MissingImageOnlyWarns relies on extension-updater being the second image asked for.
artifactspb::ListAgentArtifactsResponse Artifacts() {
  artifactspb::ListAgentArtifactsResponse r;
  const char* names[] = {"extension-manager", "extension-updater", "agent-updater"};
  for (const char* n : names) {
    auto* ext = r.add_extensions();
    ext->set_extension_name(n);
    auto* ref = ext->add_references();
    ref->set_repository_path(std::string("zorn/") + n);
    ref->set_tag("v1.4.2");
  }
  return r;
}

// googletest builds a new fixture for each test, so sb_ and the fake services behind it start
// afresh, and failures injected by one test do not reach the next.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sb_.ok()) << sb_.error(); }

  // Expects exactly the events in `want`. Comparing the complete lists of names catches an extra
  // event as well as a missing one, so a test can show that a step was skipped by leaving its
  // event out.
  void ExpectEvents(const std::map<std::string, EventWant>& want) {
    auto events = sb_.Events();
    std::vector<std::string> got_names, want_names;
    for (auto& [n, e] : events) got_names.push_back(n);
    for (auto& [n, e] : want) want_names.push_back(n);
    EXPECT_EQ(got_names, want_names);
    for (auto& [name, w] : want) {
      // A missing event has already failed the comparison of names; looking it up with operator[]
      // would add further failures about empty fields.
      if (!events.count(name)) continue;
      const auto& e = events[name];
      SCOPED_TRACE(name);
      EXPECT_EQ(e["type"], w.type);
      EXPECT_EQ(e["reason"], w.reason);
      if (!w.message.empty()) {
        EXPECT_EQ(e["message"], w.message);
      }
      EXPECT_EQ(e["involvedObject"]["kind"], "job");
      EXPECT_EQ(e["involvedObject"]["name"], kPodName);
      EXPECT_EQ(e["reportingComponent"], "zorn-bootstrapper");
      EXPECT_EQ(e["reportingInstance"], "main");
    }
  }

  // Falls back to a default agent when the service holds none. Its phase reads as
  // PHASE_UNSPECIFIED, so a caller's comparison fails with a message where dereferencing an empty
  // optional would be undefined.
  agentpb::Agent FinalAgent() {
    auto a = sb_.mgmt().CurrentAgent();
    EXPECT_TRUE(a.has_value());
    return a.value_or(agentpb::Agent());
  }

  // The requests of the Update calls.
  std::vector<agentpb::Agent> Updates() {
    // Parsed from the recorded request bytes, so this shows what the program sent and not what the
    // service made of it.
    std::vector<agentpb::Agent> out;
    for (const auto& c : sb_.mgmt().Calls()) {
      if (c.method != "Update") continue;
      agentpb::UpdateAgentRequest req;
      EXPECT_TRUE(req.ParseFromString(c.request_bytes));
      out.push_back(req.agent());
    }
    return out;
  }

  Sandbox sb_;
};

void ExpectAttachedStatus(const agentpb::Agent& a) {
  EXPECT_EQ(a.status().phase(), agentpb::ATTACH_COMPLETE);
  EXPECT_EQ(a.status().kube_server_version(), "v1.30.4");
  // Nodes: 4 + 3500m + 4 cores, 3 x 16Gi.
  EXPECT_FLOAT_EQ(a.status().allocated_cpu().capacity(), 11.5f);
  // Allocatable is a separate sum over the nodes and lower than the capacity: 10.6 of 11.5 cores.
  EXPECT_FLOAT_EQ(a.status().allocated_cpu().allocatable(), 10.6f);
  // Memory is in bytes, summed over three nodes: 17179869184 is 16 x 2^30, and 16106127360 in the
  // next check is 15 x 2^30. The comparison allows for float rounding, which exact equality would
  // not.
  EXPECT_FLOAT_EQ(a.status().allocated_memory().capacity(), 3.0f * 17179869184.0f);
  EXPECT_FLOAT_EQ(a.status().allocated_memory().allocatable(), 3.0f * 16106127360.0f);
  EXPECT_EQ(a.status().allocated_cpu().units(), "");
  // No product metadata: the provider stays empty.
  EXPECT_FALSE(a.status().has_kubernetes_provider() && a.status().kubernetes_provider().type() != 0);
  // Everything else goes back as received.
  EXPECT_EQ(a.status().region(), "eu-west");
  EXPECT_EQ(a.status().worker_node_count(), 3);
  EXPECT_EQ(a.full_name().name(), "workload-1");
  EXPECT_EQ(a.meta().uid(), "3f0c5b2e-agent");
}

// The stack configuration is left as the sandbox sets it up; no List call and no registry events
// are expected, in contrast to the tests that set image_registry_url.
TEST_F(AttachTest, AttachesWithoutRegistryCheck) {
  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb_.Calls(), kSuccessCalls);
  for (const auto& c : sb_.mgmt().Calls()) EXPECT_TRUE(c.authorized) << c.method;

  auto updates = Updates();
  // Fatal, because updates[0] is read next.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].status().phase(), agentpb::READY_TO_ATTACH);
  // An empty message serialises to zero bytes, so this holds whether the spec is unset or present
  // without content.
  for (const auto& u : updates) EXPECT_EQ(u.spec().ByteSizeLong(), 0u) << "spec must be sent empty";
  ExpectAttachedStatus(FinalAgent());

  ExpectEvents({{"PreFlightRun", {"Normal", "Success", "pre-flight runs ran successfully"}},
                {"ReadyToAttach", {"Normal", "Success", "cluster is ready to be attached"}},
                {"AttachCluster", {"Normal", "Success", "agent has been applied successfully"}}});
  EXPECT_EQ(sb_.Events()["PreFlightRun"]["count"], 1);

  // The manifest's objects, rendered into the Pod's namespace.
  auto cm = sb_.kube().Get({"", "v1", "configmaps"}, kNamespace, "zorn-agent-config");
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ((*cm)["data"]["mode"], "attached");
  EXPECT_TRUE(sb_.kube().Get({"", "v1", "serviceaccounts"}, kNamespace, "zorn-agent").has_value());

  // The log: JSON lines carrying the component and the stage actions.
  std::vector<std::string> messages;
  for (const auto& l : Sandbox::LogLines(r.out)) {
    // value() supplies a default for lines without a component, so other log lines are passed over
    // and do not raise an error.
    if (l.value("component", "") == "zorn-bootstrapper") messages.push_back(l["msg"]);
  }
  // Each message has to appear somewhere; order and additional messages are not checked here.
  for (const char* m :
       {"successfully built bootstrapper context", "successfully setup event recorder",
        "successfully setup cluster client", "discovered metadata", "pre-flight runs ran successfully",
        "cluster is ready to be attached", "created 2 of 2 objects", "agent has been applied successfully"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m << "\n" << r.out;
  }
  // Standard error was compared with the empty string above, so this search of standard output
  // covers the other stream.
  EXPECT_EQ(r.out.find(kAccessToken), std::string::npos) << "the token must never be logged";
}

TEST_F(AttachTest, AttachesWithRegistryCheckAndOnlyWarnsOnItsFailures) {
  ScriptedRegistry registry(
      {"zorn/extension-manager:v1.4.2", "zorn/extension-updater:v1.4.2", "zorn/agent-updater:v1.4.2"});
  // Setting image_registry_url is what turns the registry check on. It adds a List call between
  // the first two Gets and two more events to the run.
  sb_.SetStackConfig({{"cluster_name", "workload-1"}, {"image_registry_url", registry.Host()}});
  sb_.mgmt().SetArtifacts(Artifacts());

  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(sb_.Calls(),
            (std::vector<std::string>{"Get", "List", "Get", "Update", "Get", "GetManifest", "Get", "Update"}));
  EXPECT_EQ(registry.Requested().size(), 3u);
  ExpectEvents({{"PreFlightRun", {"Normal", "Success", ""}},
                {"ListAgentArtifacts", {"Normal", "Success", "agent artifacts list fetched from ZORN"}},
                {"CheckAgentImagesOnRegistry", {"Normal", "Success", "core agent images present in registry"}},
                {"ReadyToAttach", {"Normal", "Success", ""}},
                {"AttachCluster", {"Normal", "Success", ""}}});
  EXPECT_EQ(FinalAgent().status().phase(), agentpb::ATTACH_COMPLETE);
}

TEST_F(AttachTest, MissingImageOnlyWarns) {
  // extension-updater is left out of the known images. The other two are present, so the warning
  // can come from that one alone.
  ScriptedRegistry registry({"zorn/extension-manager:v1.4.2", "zorn/agent-updater:v1.4.2"});
  sb_.SetStackConfig({{"cluster_name", "workload-1"}, {"image_registry_url", registry.Host()}});
  sb_.mgmt().SetArtifacts(Artifacts());

  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The second image is missing: the third is never asked for.
  EXPECT_EQ(registry.Requested(),
            (std::vector<std::string>{"zorn/extension-manager:v1.4.2", "zorn/extension-updater:v1.4.2"}));
  auto events = sb_.Events();
  EXPECT_EQ(events["CheckAgentImagesOnRegistry"]["type"], "Warning");
  EXPECT_EQ(events["CheckAgentImagesOnRegistry"]["reason"], "CheckAgentImagesOnRegistryFailure");
  // The check is advisory: after its warning the run still applies the manifest, stores the final
  // phase and exits with 0.
  EXPECT_EQ(events["AttachCluster"]["reason"], "Success");
  EXPECT_EQ(FinalAgent().status().phase(), agentpb::ATTACH_COMPLETE);
}

TEST_F(AttachTest, ArtifactListFailureSkipsTheRegistryCheck) {
  // Nothing has to answer at this registry address. The expected events have no
  // CheckAgentImagesOnRegistry entry, and ExpectEvents would fail if the check had run and
  // reported anything.
  sb_.SetStackConfig({{"cluster_name", "workload-1"}, {"image_registry_url", "127.0.0.1:1"}});
  sb_.mgmt().InjectFailure("List", 14, "artifacts unavailable");

  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ExpectEvents({{"PreFlightRun", {"Normal", "Success", ""}},
                {"ListAgentArtifacts",
                 {"Warning", "ListAgentArtifactsFailure",
                  "rpc error: code = Unavailable desc = list agent artifacts: artifacts unavailable"}},
                {"ReadyToAttach", {"Normal", "Success", ""}},
                {"AttachCluster", {"Normal", "Success", ""}}});
}

// One row per way the workflow can stop.
struct FailureCase {
  std::string name;
  std::function<void(Sandbox&)> setup;
  std::string stderr_text;  // after "attach workload cluster "
  // Includes the call that failed, and any Get and Update made afterwards to record the ERROR
  // phase.
  std::vector<std::string> calls;
  std::map<std::string, EventWant> events;
  // PHASE_UNSPECIFIED also permits that no agent is stored at all, as in the NoAgent case.
  agentpb::Phase final_phase;
  // Looked at when final_phase is ERROR; elsewhere the value has no effect.
  bool error_with_metadata = false;  // the ERROR update carried the figures
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AttachFailureTest : public AttachTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AttachFailureTest, StopsWithItsMessageEventAndPhase) {
  const auto& c = GetParam();
  // Runs before the program starts, so the injected failures and the stored agent are in place for
  // its first call.
  c.setup(sb_);
  auto r = sb_.Run();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "attach workload cluster " + c.stderr_text + "\n");
  EXPECT_EQ(sb_.Calls(), c.calls);
  ExpectEvents(c.events);
  // Reads the service directly, since FinalAgent would record a failure in the NoAgent case, where
  // an absent agent is expected.
  auto agent = sb_.mgmt().CurrentAgent();
  ASSERT_TRUE(agent.has_value() || c.final_phase == agentpb::PHASE_UNSPECIFIED);
  if (agent) {
    EXPECT_EQ(agent->status().phase(), c.final_phase);
    if (c.final_phase == agentpb::ERROR) {
      // The server version stands for all the discovered figures. With error_with_metadata true it
      // must be filled in; with false it must be empty.
      EXPECT_EQ(agent->status().kube_server_version().empty(), !c.error_with_metadata);
    }
  }
}

const EventWant kPreFlightOK{"Normal", "Success", "pre-flight runs ran successfully"};
const EventWant kReadyOK{"Normal", "Success", "cluster is ready to be attached"};

// Takes an int so that a case can use a number without a name in the enum. With 42 the program
// prints the bare number, whereas 10 appears as ATTACH_COMPLETE.
agentpb::Agent WithPhase(int phase) {
  auto a = PendingAgent();
  a.mutable_status()->set_phase(static_cast<agentpb::Phase>(phase));
  return a;
}

// Where a run stops decides what it leaves behind. A failed phase check or first read writes
// nothing. Failed discovery, manifest fetch or apply ends with a Get and an Update that store
// ERROR. When an Update itself fails, the last stored phase stays: PENDING for the first,
// READY_TO_ATTACH for the second. The number that ends some InjectFailure calls on the management
// service picks the call to fail, so "Get" with 3 hits the re-read after the first Update.
INSTANTIATE_TEST_SUITE_P(
    Workflow, AttachFailureTest,
    ::testing::Values(
        FailureCase{"PhaseAttachComplete",
                    [](Sandbox& s) { s.mgmt().SetAgent(WithPhase(10)); },
                    "agent phase ATTACH_COMPLETE is not in PENDING|READY_TO_ATTACH|ERROR phase",
                    {"Get"},
                    {{"PreFlightRun",
                      {"Warning", "GetAgentFailure",
                       "agent phase ATTACH_COMPLETE is not in PENDING|READY_TO_ATTACH|ERROR phase"}}},
                    agentpb::ATTACH_COMPLETE},
        FailureCase{"PhaseWithoutName",
                    [](Sandbox& s) { s.mgmt().SetAgent(WithPhase(42)); },
                    "agent phase 42 is not in PENDING|READY_TO_ATTACH|ERROR phase",
                    {"Get"},
                    {{"PreFlightRun", {"Warning", "GetAgentFailure", ""}}},
                    static_cast<agentpb::Phase>(42)},
        FailureCase{"NoAgent",
                    [](Sandbox& s) { s.mgmt().ClearAgent(); },
                    "agent phase PHASE_UNSPECIFIED is not in PENDING|READY_TO_ATTACH|ERROR phase",
                    {"Get"},
                    {{"PreFlightRun", {"Warning", "GetAgentFailure", ""}}},
                    agentpb::PHASE_UNSPECIFIED},
        FailureCase{"AgentWithoutStatus",
                    [](Sandbox& s) {
                      // The agent exists but has no status, so its phase reads as the enum's
                      // default and is refused with the same text as in NoAgent.
                      auto a = PendingAgent();
                      a.clear_status();
                      s.mgmt().SetAgent(a);
                    },
                    "agent phase PHASE_UNSPECIFIED is not in PENDING|READY_TO_ATTACH|ERROR phase",
                    {"Get"},
                    {{"PreFlightRun", {"Warning", "GetAgentFailure", ""}}},
                    agentpb::PHASE_UNSPECIFIED},
        FailureCase{"AuthContext",
                    [](Sandbox& s) {
                      // The access secret is read before the management service is contacted, so
                      // the list of calls is empty and the phase stays PENDING.
                      s.kube().InjectFailure("GET", "/api/v1/namespaces/zorn-system/secrets/zorn-access-secret", 1, 404,
                                             "NotFound", "secrets \"zorn-access-secret\" not found");
                    },
                    "failed to get ZORN auth context: read secret: secrets \"zorn-access-secret\" not found",
                    {},
                    {{"PreFlightRun",
                      {"Warning", "GetAuthContextFailure",
                       "failed to get ZORN auth context: read secret: secrets \"zorn-access-secret\" not found"}}},
                    agentpb::PENDING},
        FailureCase{"FirstRead",
                    [](Sandbox& s) { s.mgmt().InjectFailure("Get", 14, "backend down", 1); },
                    "rpc error: code = Unavailable desc = get agent from backend: backend down",
                    {"Get"},
                    {{"PreFlightRun", {"Warning", "GetAgentFailure", ""}}},
                    agentpb::PENDING},
        FailureCase{"MetadataDiscovery",
                    [](Sandbox& s) {
                      // Nodes are listed after the first Get has passed the phase check. The
                      // second Get and the Update store ERROR, without figures, because discovery
                      // is the step that failed.
                      s.kube().InjectFailure("GET", "/api/v1/nodes", 1, 500, "InternalError", "etcd unavailable");
                    },
                    "list nodes: etcd unavailable",
                    {"Get", "Get", "Update"},
                    {{"PreFlightRun", {"Warning", "DiscoverClusterMetadataFailure", "list nodes: etcd unavailable"}}},
                    agentpb::ERROR,
                    false},
        FailureCase{"ReadyToAttachUpdate",
                    [](Sandbox& s) { s.mgmt().InjectFailure("Update", 13, "write failed", 1); },
                    "rpc error: code = Internal desc = update agent to backend: write failed",
                    {"Get", "Get", "Update"},
                    {{"PreFlightRun", kPreFlightOK}, {"AttachCluster", {"Warning", "UpdateAgentFailure", ""}}},
                    agentpb::PENDING},
        FailureCase{"ReRead",
                    [](Sandbox& s) { s.mgmt().InjectFailure("Get", 14, "gone", 3); },
                    "rpc error: code = Unavailable desc = get agent from backend: gone",
                    {"Get", "Get", "Update", "Get"},
                    {{"PreFlightRun", kPreFlightOK}, {"ReadyToAttach", {"Warning", "GetAgentFailure", ""}}},
                    agentpb::READY_TO_ATTACH},
        FailureCase{"PhaseNotConfirmed",
                    [](Sandbox& s) { s.mgmt().SetPhaseAfterUpdate(agentpb::PENDING); },
                    "invalid agent phase",
                    {"Get", "Get", "Update", "Get"},
                    {{"PreFlightRun", kPreFlightOK},
                     {"ReadyToAttach", {"Warning", "GetAgentFailure", "invalid agent phase PENDING"}}},
                    agentpb::PENDING},
        FailureCase{"ManifestFetch",
                    [](Sandbox& s) { s.mgmt().InjectFailure("GetManifest", 5, "no manifest"); },
                    "rpc error: code = NotFound desc = no manifest",
                    {"Get", "Get", "Update", "Get", "GetManifest", "Get", "Update"},
                    {{"PreFlightRun", kPreFlightOK},
                     {"ReadyToAttach",
                      {"Warning", "GetAttachManifestFailure", "rpc error: code = NotFound desc = no manifest"}}},
                    agentpb::ERROR,
                    true},
        FailureCase{"ManifestApply",
                    [](Sandbox& s) {
                      // By this point the manifest has been fetched, so ReadyToAttach is a success
                      // and the failure is reported under AttachCluster. Discovery succeeded
                      // earlier, so the ERROR update carries the figures.
                      s.kube().InjectFailure("POST", "/api/v1/namespaces/zorn-system/serviceaccounts", 1, 403,
                                             "Forbidden", "serviceaccounts is forbidden: no create");
                    },
                    "failed to create object: serviceaccounts is forbidden: no create",
                    {"Get", "Get", "Update", "Get", "GetManifest", "Get", "Update"},
                    {{"PreFlightRun", kPreFlightOK},
                     {"ReadyToAttach", kReadyOK},
                     {"AttachCluster", {"Warning", "ApplyAttachManifestFailure", ""}}},
                    agentpb::ERROR,
                    true},
        FailureCase{"AttachCompleteUpdate",
                    [](Sandbox& s) { s.mgmt().InjectFailure("Update", 13, "write failed", 2); },
                    "rpc error: code = Internal desc = update agent to backend: write failed",
                    kSuccessCalls,
                    {{"PreFlightRun", kPreFlightOK},
                     {"ReadyToAttach", kReadyOK},
                     {"AttachCluster", {"Warning", "UpdateAgentFailure", ""}}},
                    agentpb::READY_TO_ATTACH}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(AttachTest, ErrorPhasePassesTheGateAndWorkloadMatchesInAnyCase) {
  // An agent left in ERROR by an earlier run may be attached again; the calls are the same as when
  // starting from PENDING.
  sb_.mgmt().SetAgent(WithPhase(agentpb::ERROR));
  sb_.args.insert(sb_.args.end(), {"--cluster-type", "WorkLoad"});
  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sb_.Calls(), kSuccessCalls);
  EXPECT_EQ(FinalAgent().status().phase(), agentpb::ATTACH_COMPLETE);
}

// A cluster type other than workload is not an error: the program exits with 0 after its set-up,
// having contacted no management service and written no events.
TEST_F(AttachTest, OtherClusterTypeEndsAfterStartUp) {
  sb_.args.insert(sb_.args.end(), {"--cluster-type", "management"});
  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(sb_.Calls().empty());
  EXPECT_TRUE(sb_.Events().empty());
  std::vector<std::string> messages;
  for (const auto& l : Sandbox::LogLines(r.out)) {
    if (l.value("component", "") == "zorn-bootstrapper") messages.push_back(l["msg"]);
  }
  // Compares the whole list, so a message from any later stage would fail the test; this is how it
  // shows that the run went no further.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"successfully built bootstrapper context", "successfully setup event recorder",
                                      "successfully setup cluster client"}));
}

TEST_F(AttachTest, PodNameMissingNamesTheInvolvedObjectDash) {
  // Without the variable the run still succeeds, and events carry "-" where the Pod's name would
  // be.
  sb_.env.erase("POD_NAME");
  auto r = sb_.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sb_.Events()["AttachCluster"]["involvedObject"]["name"], "-");
}

// Waits until the management service has received `n` calls.
bool WaitForCalls(Sandbox& sb, size_t n, std::chrono::milliseconds timeout) {
  // A steady clock keeps the deadline right even if the system time is changed while waiting.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Uses >= because several calls may arrive between two polls, which would step over an exact
    // count.
    if (sb.mgmt().Calls().size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(AttachTest, TerminationSignalFailsTheCallInProgress) {
  // The delay is longer than both the 5 s limit and the 15 s wait below, so a prompt exit cannot
  // come from the Get having been answered.
  sb_.mgmt().SetDelay("Get", 20s);
  Subprocess proc;
  ASSERT_TRUE(sb_.Start(proc));
  // Waiting for the first call ensures that the signal arrives while Get is pending; sent earlier,
  // it could hit the program during start-up and test something else.
  ASSERT_TRUE(WaitForCalls(sb_, 1, 20s)) << proc.out() << proc.err();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc.Signal(SIGTERM));
  auto r = proc.Wait(15s);
  // Measured from just before the signal, so the program's start-up time does not count against
  // the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "attach workload cluster rpc error: code = Canceled desc = get agent from backend: context canceled\n");
  // The failure path ran: its Warning could not be written with the cancelled context.
  EXPECT_EQ(FinalAgent().status().phase(), agentpb::PENDING);
}

}  // namespace
}  // namespace zorn::testfakes
