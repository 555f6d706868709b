// The attach workflow in process, over fakes of its four collaborators, of the bootstrapper
// context and of the event recorder: one row per outcome of each stage. The same outcomes are
// run end to end through the program in tests/e2e/attach/attach_test.cc, with the same texts.
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "api/message.h"
#include "bootstrapper/cmd/attach_cluster.h"

namespace zorn::bootstrapper::cmd {
namespace {

namespace agentpb = api::agentpb;

// Reaches the workflow through FakePreparedRun::PodNamespace and returns in the call log as
// "Apply(zorn-system)"; the expected lists and the image-pull Secret spell the name out, so a
// change has to be made there too.
constexpr const char* kNamespace = "zorn-system";
// Must not be empty: the test recognises an update that carries metadata by a non-empty server
// version.
constexpr const char* kServerVersion = "v1.30.4";

// Everything the collaborators were asked, in order, and the failures to answer with. A failure
// is keyed by "<call>#<n>" (the n-th call of that name, from 1).
struct Script {
  std::map<std::string, base::Error> failures;
  std::map<std::string, int> counts;
  std::vector<std::string> calls;

  // Records `call` (with `suffix` in the log) and returns the failure scripted for it, if any.
  std::optional<base::Error> Call(const std::string& call, const std::string& suffix = "") {
    // Logged before the failure is looked up, so a failing call is in calls as well; the expected
    // lists of the failure rows therefore include the call that failed.
    calls.push_back(call + suffix);
    // operator[] starts a new count at 0 and the increment comes first, so the third Get looks up
    // "Get#3". The suffix stays out of the key: a Check is scripted as "Check#1" whatever its
    // registry or image count.
    auto it = failures.find(call + "#" + std::to_string(++counts[call]));
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

// The management service's agent store: Get answers the stored agent, Update stores the agent
// sent (then sets `phase_after_update` when given).
struct Service {
  Script* script;
  // Without a value, Get succeeds with a response that has no agent in it.
  std::optional<agentpb::Agent> agent;
  // Changes the stored agent but not the copy in updates, which imitates a service that accepts an
  // update and then reports another phase.
  std::optional<agentpb::Phase> phase_after_update = std::nullopt;
  std::vector<agentpb::Agent> updates = {};
  std::string manifest = "kind: ServiceAccount\n";

  // Management-service calls present the access token read in the pre-flight.
  static std::string Auth(const api::CallCredentials& credentials) {
    // The literal has to match the token that FakePreparedRun::ReadCallCredentials hands out; a
    // different one logs "Get(no auth)", which no row expects.
    return credentials == *api::CallCredentials::Bearer("token") ? "" : "(no auth)";
  }
};

// Get and Update work on the same stored agent, so each read in the workflow sees what the
// previous accepted update left, including its emptied spec and its metadata.
class FakeAgentClient : public api::AgentResourceServiceClient {
 public:
  explicit FakeAgentClient(Service* s) : s_(s) {}
  base::Result<agentpb::GetAgentResponse> Get(const base::Context&, const api::CallCredentials& credentials,
                                              const agentpb::GetAgentRequest&) override {
    if (auto err = s_->script->Call("Get", Service::Auth(credentials))) return *err;
    agentpb::GetAgentResponse r;
    if (s_->agent) *r.mutable_agent() = *s_->agent;
    return r;
  }
  base::Result<agentpb::CreateAgentResponse> Create(const base::Context&, const api::CallCredentials&,
                                                    const agentpb::CreateAgentRequest&) override {
    ADD_FAILURE() << "Create is never called";
    return base::Error("unexpected call: Create");
  }
  base::Result<agentpb::UpdateAgentResponse> Update(const base::Context&, const api::CallCredentials& credentials,
                                                    const agentpb::UpdateAgentRequest& req) override {
    // A scripted failure returns before anything is stored, so the next Get still answers the
    // agent as it was.
    if (auto err = s_->script->Call("Update", Service::Auth(credentials))) return *err;
    s_->updates.push_back(req.agent());
    s_->agent = req.agent();
    if (s_->phase_after_update) s_->agent->mutable_status()->set_phase(*s_->phase_after_update);
    return agentpb::UpdateAgentResponse();
  }

 private:
  Service* s_;
};

// Hands out the Service's manifest text, which FakeManifest then expects to receive unaltered;
// together they check that the workflow passes the manifest through.
class FakeManifestHelper : public api::AgentManifestHelperClient {
 public:
  explicit FakeManifestHelper(Service* s) : s_(s) {}
  base::Result<agentpb::AgentManifestGetResponse> GetManifest(const base::Context&,
                                                              const api::CallCredentials& credentials,
                                                              const agentpb::AgentManifestGetRequest&) override {
    if (auto err = s_->script->Call("GetManifest", Service::Auth(credentials))) return *err;
    agentpb::AgentManifestGetResponse r;
    r.set_manifest(s_->manifest);
    return r;
  }

 private:
  Service* s_;
};

class FakeProvider : public cluster::ZornClientProvider {
 public:
  explicit FakeProvider(Service* s) : s_(s) {}
  std::unique_ptr<api::AgentResourceServiceClient> AgentClient() override {
    return std::make_unique<FakeAgentClient>(s_);
  }
  std::unique_ptr<api::AgentManifestHelperClient> AgentManifestClient() override {
    return std::make_unique<FakeManifestHelper>(s_);
  }

 private:
  Service* s_;
};

// Finds nothing itself: it passes on the classified cluster it was given and adds a fixed version,
// leaving the CPU and memory figures at their defaults.
class FakeMetadata : public cluster::MetadataInterface {
 public:
  explicit FakeMetadata(Script* s) : s_(s) {}
  base::Result<cluster::Metadata> DiscoverClusterMetadata(
      const base::Context&, std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cm) override {
    if (auto err = s_->Call("Discover")) return *err;
    cluster::Metadata md;
    md.cluster_metadata = std::move(cm);
    auto version = std::make_shared<kube::VersionInfo>();
    version->git_version = kServerVersion;
    md.kubernetes_version = version;
    return md;
  }

 private:
  Script* s_;
};

class FakeManifest : public cluster::ManifestInterface {
 public:
  explicit FakeManifest(Script* s) : s_(s) {}
  base::Status ApplyManifestInCluster(const base::Context&, const std::string& manifest,
                                      const std::string& ns) override {
    if (auto err = s_->Call("Apply", "(" + ns + ")")) return *err;
    // Repeats the default of Service::manifest, so the two have to change together. A scripted
    // Apply failure returns before this check.
    EXPECT_EQ(manifest, "kind: ServiceAccount\n");
    return base::Ok();
  }

 private:
  Script* s_;
};

class FakeArtifacts : public cluster::AgentArtifactsValidator {
 public:
  explicit FakeArtifacts(Script* s) : s_(s) {}
  base::Result<std::vector<std::string>> GetAgentArtifacts(const base::Context&,
                                                           const api::CallCredentials& credentials) override {
    if (auto err = s_->Call("List", Service::Auth(credentials))) return *err;
    return std::vector<std::string>{"zorn/extension-manager:v1.4.2", "zorn/agent-updater:v1.4.2"};
  }
  base::Status CheckIfImagesExist(const base::Context& ctx,
                                  const framework::imageregistry::ImagePullSecretConfig& secret,
                                  const std::string& registry_url, const std::vector<std::string>& images,
                                  framework::imageregistry::ImageDigests* digests) override {
    EXPECT_EQ(digests, nullptr);  // the attach only needs the verdict
    if (auto err = s_->Call(
            "Check", "(" + registry_url + ", " + secret.String() + ", " + std::to_string(images.size()) + " images)")) {
      return *err;
    }
    return base::Ok();
  }

 private:
  Script* s_;
};

// The prepared run: the classified cluster, the namespace, the image-pull Secret and the
// credentials of the access token.
class FakePreparedRun : public config::PreparedRun {
 public:
  // Non-const here so that a row's setup can edit it; ClusterDetails() hands out the same object
  // as a pointer to const.
  std::shared_ptr<framework::clustermetadata::ClusterMetadata> cluster =
      std::make_shared<framework::clustermetadata::ClusterMetadata>();
  std::optional<base::Error> auth_error;
  framework::imageregistry::ImagePullSecretConfig ips{"zorn-system", "pull-secret"};
  // Declared before sink, which is given a pointer to it, so the stream is constructed before that
  // member and destroyed after it.
  std::ostringstream log_text;
  std::shared_ptr<logconfig::Sink> sink =
      std::make_shared<logconfig::Sink>(&log_text, logconfig::Level::kInfo, logconfig::Format::kText);

  std::shared_ptr<const framework::clustermetadata::ClusterMetadata> ClusterDetails() const override { return cluster; }
  std::string ClusterType() const override { return "workload"; }
  std::shared_ptr<grpc::Channel> Connection() const override { return nullptr; }
  const framework::imageregistry::ImagePullSecretConfig& ImagePullSecret() const override { return ips; }
  std::shared_ptr<kube::Interface> KubeClient() const override { return nullptr; }
  std::string PodNamespace() const override { return kNamespace; }
  std::shared_ptr<const kube::RESTConfig> RESTConfig() const override { return nullptr; }
  base::Result<api::CallCredentials> ReadCallCredentials(const base::Context&) const override {
    if (auth_error) return *auth_error;
    return api::CallCredentials::Bearer("token");
  }
  logconfig::Logger Log() const override { return logconfig::Logger(sink); }
};

// Compared as a whole through the defaulted operator==, which lets EXPECT_EQ check the event list
// in one go, order included.
struct Event {
  std::string type, name, reason, message;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print events when a
// comparison fails; it must stay in the namespace of Event.
void PrintTo(const Event& e, std::ostream* os) {
  *os << e.type << " " << e.name << "/" << e.reason << ": " << e.message;
}

class FakeRecorder : public eventhandler::EventRecorder {
 public:
  std::vector<Event> events;
  base::Status Normal(const base::Context&, const std::string& name, const std::string& reason,
                      const std::string& message) override {
    events.push_back({"Normal", name, reason, message});
    return base::Ok();
  }
  base::Status Warning(const base::Context&, const std::string& name, const std::string& reason,
                       const std::string& message) override {
    events.push_back({"Warning", name, reason, message});
    return base::Ok();
  }
};

// Region and image registry are there to be tracked: the region must come back unchanged in each
// update, the spec must come back empty.
agentpb::Agent AgentInPhase(agentpb::Phase phase) {
  agentpb::Agent a;
  a.mutable_full_name()->set_name("workload-1");
  a.mutable_status()->set_phase(phase);
  a.mutable_status()->set_region("eu-west");
  a.mutable_spec()->set_image_registry("reg-a");
  return a;
}

// A row of the table. The stage texts are those of the end-to-end table.
struct WorkflowCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and made of
  // letters and digits.
  std::string name;
  std::function<void(Script&, Service&, FakePreparedRun&)> setup;
  std::string error;  // empty: the workflow succeeds
  std::vector<std::string> calls;
  std::vector<Event> events;
  std::vector<std::string> updates;  // "<phase>" or "<phase>+metadata" per Update sent
  std::string log_line = "";         // a message the log must hold, when set
};

void PrintTo(const WorkflowCase& c, std::ostream* os) { *os << c.name; }

// The first Get is the pre-flight read. Get and Update then form the visit that sends
// READY_TO_ATTACH, and the third Get confirms that phase before the manifest is fetched and
// applied. The last Get and Update send ATTACH_COMPLETE. Failure keys count along this list:
// "Get#3" is the confirming read and "Update#2" the final update. List and Check are absent
// because these rows set no image registry.
const std::vector<std::string> kSuccessCallsInOrder = {"Get",         "Discover",           "Get", "Update", "Get",
                                                       "GetManifest", "Apply(zorn-system)", "Get", "Update"};
const Event kPreFlightOK{"Normal", "PreFlightRun", "Success", "pre-flight runs ran successfully"};
const Event kReadyOK{"Normal", "ReadyToAttach", "Success", "cluster is ready to be attached"};
const Event kAttachOK{"Normal", "AttachCluster", "Success", "agent has been applied successfully"};
// The mark on the second entry does not prove that metadata was sent twice: the fake service
// stores the first update, so the version comes back with the next read.
const std::vector<std::string> kSuccessUpdates = {"READY_TO_ATTACH+metadata", "ATTACH_COMPLETE+metadata"};

// emplace keeps an existing entry, so scripting the same key twice leaves the first error in
// force.
void Fail(Script& s, const std::string& call, base::Error err) { s.failures.emplace(call, std::move(err)); }

// A registry URL switches the image check on; without one the workflow makes neither the List nor
// the Check call.
void WithRegistry(FakePreparedRun& b) { b.cluster->agent.image_registry_url = "registry.example:5000"; }

class AttachWorkflowTest : public ::testing::TestWithParam<WorkflowCase> {};

// Builds the world of one row, runs the workflow once and compares four outcomes: the returned
// error, the order of calls across the collaborators, the events and the accepted updates; a log
// message is a fifth where the row names one. The fakes share one Script, so calls to different
// collaborators can be checked in a single sequence.
TEST_P(AttachWorkflowTest, ProducesItsErrorEventsAndUpdates) {
  const auto& c = GetParam();
  Script script;
  // PENDING passes the phase gate, so a row whose setup leaves the agent alone gets past the
  // pre-flight read. The remaining members take their default initializers.
  Service service{&script, AgentInPhase(agentpb::PENDING)};
  FakePreparedRun prepared;
  c.setup(script, service, prepared);
  cluster::Client client{.manifest = std::make_shared<FakeManifest>(&script),
                         .metadata = std::make_shared<FakeMetadata>(&script),
                         .provider = std::make_shared<FakeProvider>(&service),
                         .artifacts = std::make_shared<FakeArtifacts>(&script)};
  FakeRecorder recorder;

  auto st = AttachWorkloadCluster(base::Context::Background(), prepared, client, recorder);

  if (c.error.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().Text();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_EQ(script.calls, c.calls);
  EXPECT_EQ(recorder.events, c.events);
  std::vector<std::string> updates;
  for (const auto& a : service.updates) {
    std::string u = api::EnumName(a.status().phase());
    // An agent from AgentInPhase has no server version, so a non-empty one was put there by the
    // workflow. After failed discovery there is none, and the entry is plain "ERROR".
    if (!a.status().kube_server_version().empty()) {
      EXPECT_EQ(a.status().kube_server_version(), kServerVersion);
      u += "+metadata";
    }
    // The first update of a run is the telling one: it starts from a spec with an image registry,
    // while later ones start from the already emptied spec in the store.
    EXPECT_EQ(a.spec().ByteSizeLong(), 0u) << "spec must be sent empty";
    EXPECT_EQ(a.status().region(), "eu-west") << "untouched fields go back as read";
    updates.push_back(u);
  }
  EXPECT_EQ(updates, c.updates);
  if (!c.log_line.empty()) {
    EXPECT_NE(prepared.log_text.str().find(c.log_line), std::string::npos) << prepared.log_text.str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, AttachWorkflowTest,
    ::testing::Values(
        // Success, and the phases the gate lets through.
        WorkflowCase{"Pending",
                     [](Script&, Service&, FakePreparedRun&) {},
                     "",
                     kSuccessCallsInOrder,
                     {kPreFlightOK, kReadyOK, kAttachOK},
                     kSuccessUpdates,
                     "discovered metadata"},
        WorkflowCase{"ErrorPhasePassesTheGate",
                     [](Script&, Service& s, FakePreparedRun&) { s.agent = AgentInPhase(agentpb::ERROR); },
                     "",
                     kSuccessCallsInOrder,
                     {kPreFlightOK, kReadyOK, kAttachOK},
                     kSuccessUpdates},
        WorkflowCase{"ReadyToAttachPhasePassesTheGate",
                     [](Script&, Service& s, FakePreparedRun&) { s.agent = AgentInPhase(agentpb::READY_TO_ATTACH); },
                     "",
                     kSuccessCallsInOrder,
                     {kPreFlightOK, kReadyOK, kAttachOK},
                     kSuccessUpdates},
        // The image check only warns.
        WorkflowCase{"RegistryCheck",
                     [](Script&, Service&, FakePreparedRun& b) { WithRegistry(b); },
                     "",
                     {"Get", "Discover", "List", "Check(registry.example:5000, zorn-system/pull-secret, 2 images)",
                      "Get", "Update", "Get", "GetManifest", "Apply(zorn-system)", "Get", "Update"},
                     {kPreFlightOK,
                      {"Normal", "ListAgentArtifacts", "Success", "agent artifacts list fetched from ZORN"},
                      {"Normal", "CheckAgentImagesOnRegistry", "Success", "core agent images present in registry"},
                      kReadyOK,
                      kAttachOK},
                     kSuccessUpdates},
        WorkflowCase{
            "ArtifactListFailureOnlyWarns",
            [](Script& s, Service&, FakePreparedRun& b) {
              WithRegistry(b);
              Fail(s, "List#1",
                   base::Error("rpc error: code = Unavailable desc = list agent artifacts: artifacts unavailable"));
            },
            "",
            {"Get", "Discover", "List", "Get", "Update", "Get", "GetManifest", "Apply(zorn-system)", "Get", "Update"},
            {kPreFlightOK,
             {"Warning", "ListAgentArtifacts", "ListAgentArtifactsFailure",
              "rpc error: code = Unavailable desc = list agent artifacts: artifacts unavailable"},
             kReadyOK,
             kAttachOK},
            kSuccessUpdates,
            "failed to List agent artifacts from ZORN"},
        WorkflowCase{"MissingImageOnlyWarns",
                     [](Script& s, Service&, FakePreparedRun& b) {
                       WithRegistry(b);
                       Fail(s, "Check#1", base::Error("image zorn/agent-updater:v1.4.2 not found"));
                     },
                     "",
                     {"Get", "Discover", "List", "Check(registry.example:5000, zorn-system/pull-secret, 2 images)",
                      "Get", "Update", "Get", "GetManifest", "Apply(zorn-system)", "Get", "Update"},
                     {kPreFlightOK,
                      {"Normal", "ListAgentArtifacts", "Success", "agent artifacts list fetched from ZORN"},
                      {"Warning", "CheckAgentImagesOnRegistry", "CheckAgentImagesOnRegistryFailure",
                       "image zorn/agent-updater:v1.4.2 not found"},
                      kReadyOK,
                      kAttachOK},
                     kSuccessUpdates,
                     "failed to check if the images of core extensions are present in the image registry"},
        // The phase gate.
        WorkflowCase{"PhaseAttachComplete",
                     [](Script&, Service& s, FakePreparedRun&) { s.agent = AgentInPhase(agentpb::ATTACH_COMPLETE); },
                     "agent phase ATTACH_COMPLETE is not in PENDING|READY_TO_ATTACH|ERROR phase",
                     {"Get"},
                     {{"Warning", "PreFlightRun", "GetAgentFailure",
                       "agent phase ATTACH_COMPLETE is not in PENDING|READY_TO_ATTACH|ERROR phase"}},
                     {}},
        WorkflowCase{
            "PhaseWithoutName",
            [](Script&, Service& s, FakePreparedRun&) { s.agent = AgentInPhase(static_cast<agentpb::Phase>(42)); },
            "agent phase 42 is not in PENDING|READY_TO_ATTACH|ERROR phase",
            {"Get"},
            {{"Warning", "PreFlightRun", "GetAgentFailure",
              "agent phase 42 is not in PENDING|READY_TO_ATTACH|ERROR phase"}},
            {}},
        WorkflowCase{"NoAgent",
                     [](Script&, Service& s, FakePreparedRun&) { s.agent.reset(); },
                     "agent phase PHASE_UNSPECIFIED is not in PENDING|READY_TO_ATTACH|ERROR phase",
                     {"Get"},
                     {{"Warning", "PreFlightRun", "GetAgentFailure",
                       "agent phase PHASE_UNSPECIFIED is not in PENDING|READY_TO_ATTACH|ERROR phase"}},
                     {}},
        // Pre-flight failures.
        WorkflowCase{"AuthContext",
                     [](Script&, Service&, FakePreparedRun& b) {
                       b.auth_error = base::Error(
                           "failed to get ZORN auth context: read secret: secrets \"zorn-access-secret\" not found");
                     },
                     "failed to get ZORN auth context: read secret: secrets \"zorn-access-secret\" not found",
                     {},
                     {{"Warning", "PreFlightRun", "GetAuthContextFailure",
                       "failed to get ZORN auth context: read secret: secrets \"zorn-access-secret\" not found"}},
                     {},
                     "failed to get auth context"},
        WorkflowCase{
            "FirstRead",
            [](Script& s, Service&, FakePreparedRun&) { Fail(s, "Get#1", base::GRPCStatusError(14, "backend down")); },
            "rpc error: code = Unavailable desc = get agent from backend: backend down",
            {"Get"},
            {{"Warning", "PreFlightRun", "GetAgentFailure",
              "rpc error: code = Unavailable desc = get agent from backend: backend down"}},
            {},
            "failed to get agent"},
        WorkflowCase{"MetadataDiscovery",
                     [](Script& s, Service&, FakePreparedRun&) {
                       Fail(s, "Discover#1", base::Error("list nodes: etcd unavailable"));
                     },
                     "list nodes: etcd unavailable",
                     {"Get", "Discover", "Get", "Update"},
                     {{"Warning", "PreFlightRun", "DiscoverClusterMetadataFailure", "list nodes: etcd unavailable"}},
                     {"ERROR"},
                     "failed to discover cluster metadata"},
        WorkflowCase{"MetadataDiscoveryAndTheErrorUpdate",
                     [](Script& s, Service&, FakePreparedRun&) {
                       Fail(s, "Discover#1", base::Error("list nodes: etcd unavailable"));
                       Fail(s, "Update#1", base::GRPCStatusError(13, "write failed"));
                     },
                     "list nodes: etcd unavailable",
                     {"Get", "Discover", "Get", "Update"},
                     {{"Warning", "PreFlightRun", "DiscoverClusterMetadataFailure", "list nodes: etcd unavailable"}},
                     {},
                     "failed to update agent in ZORN"},
        // Ready to attach.
        WorkflowCase{"ReadyToAttachUpdate",
                     [](Script& s, Service&, FakePreparedRun&) {
                       Fail(s, "Update#1", base::GRPCStatusError(13, "write failed"));
                     },
                     "rpc error: code = Internal desc = update agent to backend: write failed",
                     {"Get", "Discover", "Get", "Update"},
                     {kPreFlightOK,
                      {"Warning", "AttachCluster", "UpdateAgentFailure",
                       "rpc error: code = Internal desc = update agent to backend: write failed"}},
                     {},
                     "failed to update agent"},
        WorkflowCase{"ReRead",
                     [](Script& s, Service&, FakePreparedRun&) { Fail(s, "Get#3", base::GRPCStatusError(14, "gone")); },
                     "rpc error: code = Unavailable desc = get agent from backend: gone",
                     {"Get", "Discover", "Get", "Update", "Get"},
                     {kPreFlightOK,
                      {"Warning", "ReadyToAttach", "GetAgentFailure",
                       "rpc error: code = Unavailable desc = get agent from backend: gone"}},
                     {"READY_TO_ATTACH+metadata"}},
        WorkflowCase{"PhaseNotConfirmed",
                     [](Script&, Service& s, FakePreparedRun&) { s.phase_after_update = agentpb::PENDING; },
                     "invalid agent phase",
                     {"Get", "Discover", "Get", "Update", "Get"},
                     {kPreFlightOK, {"Warning", "ReadyToAttach", "GetAgentFailure", "invalid agent phase PENDING"}},
                     {"READY_TO_ATTACH+metadata"},
                     "invalid agent phase"},
        WorkflowCase{
            "ManifestFetch",
            [](Script& s, Service&, FakePreparedRun&) {
              Fail(s, "GetManifest#1", base::GRPCStatusError(5, "no manifest"));
            },
            "rpc error: code = NotFound desc = no manifest",
            {"Get", "Discover", "Get", "Update", "Get", "GetManifest", "Get", "Update"},
            {kPreFlightOK,
             {"Warning", "ReadyToAttach", "GetAttachManifestFailure", "rpc error: code = NotFound desc = no manifest"}},
            {"READY_TO_ATTACH+metadata", "ERROR+metadata"},
            "failed to get attach manifest"},
        // Attach.
        WorkflowCase{"ManifestApply",
                     [](Script& s, Service&, FakePreparedRun&) {
                       Fail(s, "Apply#1",
                            base::Error("failed to create object: serviceaccounts is forbidden: no create"));
                     },
                     "failed to create object: serviceaccounts is forbidden: no create",
                     {"Get", "Discover", "Get", "Update", "Get", "GetManifest", "Apply(zorn-system)", "Get", "Update"},
                     {kPreFlightOK,
                      kReadyOK,
                      {"Warning", "AttachCluster", "ApplyAttachManifestFailure",
                       "failed to create object: serviceaccounts is forbidden: no create"}},
                     {"READY_TO_ATTACH+metadata", "ERROR+metadata"},
                     "failed to apply manifest"},
        WorkflowCase{"ManifestApplyAndTheErrorUpdate",
                     [](Script& s, Service&, FakePreparedRun&) {
                       Fail(s, "Apply#1",
                            base::Error("failed to create object: serviceaccounts is forbidden: no create"));
                       Fail(s, "Update#2", base::GRPCStatusError(13, "write failed"));
                     },
                     "failed to create object: serviceaccounts is forbidden: no create",
                     {"Get", "Discover", "Get", "Update", "Get", "GetManifest", "Apply(zorn-system)", "Get", "Update"},
                     {kPreFlightOK,
                      kReadyOK,
                      {"Warning", "AttachCluster", "ApplyAttachManifestFailure",
                       "failed to create object: serviceaccounts is forbidden: no create"}},
                     {"READY_TO_ATTACH+metadata"},
                     "failed to update cluster in ZORN"},
        WorkflowCase{"AttachCompleteUpdate",
                     [](Script& s, Service&, FakePreparedRun&) {
                       Fail(s, "Update#2", base::GRPCStatusError(13, "write failed"));
                     },
                     "rpc error: code = Internal desc = update agent to backend: write failed",
                     kSuccessCallsInOrder,
                     {kPreFlightOK,
                      kReadyOK,
                      {"Warning", "AttachCluster", "UpdateAgentFailure",
                       "rpc error: code = Internal desc = update agent to backend: write failed"}},
                     {"READY_TO_ATTACH+metadata"},
                     "failed to update agent"}),
    [](const ::testing::TestParamInfo<WorkflowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorn::bootstrapper::cmd
