#include <deque>
#include <functional>
#include <type_traits>

#include <gtest/gtest.h>

#include "bootstrapper/cluster/clustermetadata.h"
#include "bootstrapper/cluster/visitors.h"
#include "bootstrapper/cluster/zorn_client.h"

namespace zorn::bootstrapper::cluster {
namespace {

// An in-memory management service: answers Get from a queue of agents (the last one repeats),
// records every call, and marks a call that came without the caller's credentials.
struct FakeService {
  api::CallCredentials credentials = *api::CallCredentials::Bearer("tok");
  // Must hold at least one answer before the first Get, because front() on an empty deque is
  // undefined.
  std::deque<base::Result<agentpb::GetAgentResponse>> gets;
  std::vector<agentpb::UpdateAgentRequest> updates;
  std::optional<base::Error> update_error;
  base::Result<agentpb::AgentManifestGetResponse> manifest = agentpb::AgentManifestGetResponse();
  std::vector<std::string> calls;

  // Returns a suffix for the call log, so an expected entry such as "Update" matches only when the
  // right token was presented; otherwise the log holds "Update without credentials" and the list
  // comparison fails.
  std::string Mark(const api::CallCredentials& presented) const {
    return presented == credentials ? "" : " without credentials";
  }
};

// Keeps no state of its own, since the provider makes a new client on each AgentClient() call; the
// queue and the logs have to live in the service to survive from one call to the next.
class FakeAgentClient : public api::AgentResourceServiceClient {
 public:
  explicit FakeAgentClient(FakeService* s) : s_(s) {}
  base::Result<agentpb::GetAgentResponse> Get(const base::Context&, const api::CallCredentials& credentials,
                                              const agentpb::GetAgentRequest& req) override {
    // has_full_name() tests whether the sub-message was set, not whether it has content, so an
    // empty full_name still logs as present.
    s_->calls.push_back((req.has_full_name() ? "Get(full_name present)" : "Get(no full_name)") + s_->Mark(credentials));
    // Copies the answer before popping, and keeps the last one. With PENDING and ERROR queued, the
    // first Get returns PENDING and each later Get returns ERROR.
    auto r = s_->gets.front();
    if (s_->gets.size() > 1) s_->gets.pop_front();
    return r;
  }
  base::Result<agentpb::CreateAgentResponse> Create(const base::Context&, const api::CallCredentials&,
                                                    const agentpb::CreateAgentRequest&) override {
    ADD_FAILURE() << "Create is never called";
    return base::Error("unexpected");
  }
  base::Result<agentpb::UpdateAgentResponse> Update(const base::Context&, const api::CallCredentials& credentials,
                                                    const agentpb::UpdateAgentRequest& req) override {
    s_->calls.push_back("Update" + s_->Mark(credentials));
    // Recorded before update_error is looked at, so a rejected request is in updates too.
    s_->updates.push_back(req);
    if (s_->update_error) return *s_->update_error;
    return agentpb::UpdateAgentResponse();
  }

 private:
  FakeService* s_;
};

class FakeManifestClient : public api::AgentManifestHelperClient {
 public:
  explicit FakeManifestClient(FakeService* s) : s_(s) {}
  base::Result<agentpb::AgentManifestGetResponse> GetManifest(const base::Context&,
                                                              const api::CallCredentials& credentials,
                                                              const agentpb::AgentManifestGetRequest& req) override {
    s_->calls.push_back("GetManifest(" + req.cluster_uid() + ")" + s_->Mark(credentials));
    return s_->manifest;
  }

 private:
  FakeService* s_;
};

class FakeProvider : public ZornClientProvider {
 public:
  explicit FakeProvider(FakeService* s) : s_(s) {}
  std::unique_ptr<api::AgentResourceServiceClient> AgentClient() override {
    return std::make_unique<FakeAgentClient>(s_);
  }
  std::unique_ptr<api::AgentManifestHelperClient> AgentManifestClient() override {
    return std::make_unique<FakeManifestClient>(s_);
  }

 private:
  FakeService* s_;
};

// Fills the spec as well as the status, so that a test can tell an emptied spec from one that was
// never filled. With with_status false the status sub-message is absent and phase is ignored.
agentpb::GetAgentResponse AgentResponse(agentpb::Phase phase, bool with_status = true) {
  agentpb::GetAgentResponse r;
  auto* a = r.mutable_agent();
  a->mutable_full_name()->set_name("cluster-1");
  a->mutable_meta()->mutable_labels()->insert({"team", "blue"});
  a->mutable_spec()->set_detach(true);
  a->mutable_spec()->set_proxy_name("proxy-a");
  a->mutable_spec()->set_image_registry("reg-a");
  if (with_status) {
    a->mutable_status()->set_phase(phase);
    a->mutable_status()->set_region("eu-1");
    a->mutable_status()->set_vcpu_count(12);
    a->mutable_status()->add_defaultstorageclasses("standard");
  }
  return r;
}

class ZornClientTest : public ::testing::Test {
 protected:
  FakeService svc_;
  // op_ reaches svc_ through its address, so svc_ is declared first and outlives it, and tests may
  // assign a new FakeService to svc_ without rebuilding op_.
  UpdateOperation op_{std::make_shared<FakeProvider>(&svc_)};
  base::Context ctx_ = base::Context::Background();
  api::CallCredentials credentials_ = *api::CallCredentials::Bearer("tok");
};

TEST_F(ZornClientTest, VisitRereadsAppliesOptionsInOrderAndSendsEmptySpec) {
  // The first answer serves GetWorkloadCluster and the second the read inside the visit; their
  // different phases reveal which agent the calls used.
  svc_.gets = {AgentResponse(agentpb::PENDING), AgentResponse(agentpb::ERROR)};
  WorkloadClusterIdentity id;
  auto first = op_.GetWorkloadCluster(ctx_, credentials_);
  ASSERT_TRUE(first.ok());
  id.agent = *first;
  EXPECT_EQ(id.agent->status().phase(), agentpb::PENDING);

  Metadata md;
  auto version = std::make_shared<kube::VersionInfo>();
  version->git_version = "v1.29.0";
  md.kubernetes_version = version;
  // ERROR and READY_TO_ATTACH both write the phase field, so the value sent depends on the order
  // in which the options run.
  auto st = op_.VisitWorkloadCluster(
      ctx_, credentials_, id, {WithPhaseErrorForAgent(), WithMetadataForAgent(md), WithPhaseReadyToAttachForAgent()});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(svc_.calls, (std::vector<std::string>{"Get(full_name present)", "Get(full_name present)", "Update"}));
  ASSERT_EQ(svc_.updates.size(), 1u);
  const auto& sent = svc_.updates[0].agent();
  EXPECT_EQ(sent.status().phase(), agentpb::READY_TO_ATTACH);  // the later option wins
  EXPECT_EQ(sent.status().kube_server_version(), "v1.29.0");
  EXPECT_EQ(sent.status().vcpu_count(), 12);  // untouched fields go back as read
  EXPECT_EQ(sent.status().region(), "eu-1");
  EXPECT_EQ(sent.status().defaultstorageclasses_size(), 1);
  EXPECT_EQ(sent.full_name().name(), "cluster-1");
  EXPECT_EQ(sent.meta().labels().at("team"), "blue");
  // An unset spec would also report size 0 through the default instance, so presence is checked
  // apart from emptiness.
  EXPECT_TRUE(sent.has_spec());
  EXPECT_EQ(sent.spec().ByteSizeLong(), 0u);                        // spec emptied
  EXPECT_EQ(id.agent->status().phase(), agentpb::READY_TO_ATTACH);  // identity holds the fresh read
}

TEST_F(ZornClientTest, AgentWithoutStatusGetsOneHoldingOnlyThePhase) {
  svc_.gets = {AgentResponse(agentpb::PHASE_UNSPECIFIED, /*with_status=*/false)};
  WorkloadClusterIdentity id;
  ASSERT_TRUE(op_.VisitWorkloadCluster(ctx_, credentials_, id, {WithPhaseAttachCompleteForAgent()}).ok());
  ASSERT_EQ(svc_.updates.size(), 1u);
  agentpb::Status want;
  want.set_phase(agentpb::ATTACH_COMPLETE);
  // Comparing the serialized bytes covers the whole message: one more field set in the status
  // would change them.
  EXPECT_EQ(svc_.updates[0].agent().status().SerializeAsString(), want.SerializeAsString());
}

TEST_F(ZornClientTest, EmptyOptionListStillRereadsAndSends) {
  svc_.gets = {AgentResponse(agentpb::PENDING)};
  WorkloadClusterIdentity id;
  // id starts without an agent here: the visit works on its own read and needs no earlier
  // GetWorkloadCluster.
  ASSERT_TRUE(op_.VisitWorkloadCluster(ctx_, credentials_, id, {}).ok());
  EXPECT_EQ(svc_.calls, (std::vector<std::string>{"Get(full_name present)", "Update"}));
  EXPECT_EQ(svc_.updates[0].agent().status().phase(), agentpb::PENDING);
}

TEST_F(ZornClientTest, ErrorsNameTheOperationAndKeepTheCode) {
  struct Case {
    std::string name;
    base::Error get_error;
    std::string want;
    int want_code;
  } cases[] = {
      {"status error", base::GRPCStatusError(14, "connection refused"),
       "rpc error: code = Unavailable desc = get agent from backend: connection refused", 14},
      {"plain error", base::Error("context canceled"),
       "rpc error: code = Unknown desc = get agent from backend: context canceled", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = FakeService();
    svc_.gets = {c.get_error};
    auto got = op_.GetWorkloadCluster(ctx_, credentials_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().GRPCCode(), c.want_code);
    // A failed fresh read inside a visit sends nothing.
    WorkloadClusterIdentity id;
    auto st = op_.VisitWorkloadCluster(ctx_, credentials_, id, {WithPhaseErrorForAgent()});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(svc_.updates.empty());
  }
  svc_ = FakeService();
  svc_.gets = {AgentResponse(agentpb::PENDING)};
  svc_.update_error = base::GRPCStatusError(7, "denied");
  WorkloadClusterIdentity id;
  auto st = op_.VisitWorkloadCluster(ctx_, credentials_, id, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rpc error: code = PermissionDenied desc = update agent to backend: denied");
}

TEST_F(ZornClientTest, NoAgentInTheFreshReadFailsWithoutSending) {
  // The read succeeds without an agent, so GetWorkloadCluster reports success with a null pointer,
  // and ok() alone does not prove that there is an agent. The visit turns the same answer into an
  // error.
  svc_.gets = {agentpb::GetAgentResponse()};
  auto got = op_.GetWorkloadCluster(ctx_, credentials_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, nullptr);
  WorkloadClusterIdentity id;
  auto st = op_.VisitWorkloadCluster(ctx_, credentials_, id, {WithPhaseErrorForAgent()});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rpc error: code = Unknown desc = update agent to backend: received no agent to update");
  EXPECT_TRUE(svc_.updates.empty());
}

TEST_F(ZornClientTest, Manifest) {
  auto manifest = op_.GetWorkloadClusterManifest(ctx_, credentials_);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().Text(), "received empty manifest");
  EXPECT_EQ(svc_.calls, (std::vector<std::string>{"GetManifest()"}));

  agentpb::AgentManifestGetResponse r;
  r.set_manifest("kind: A\n---\nkind: B\n");
  svc_.manifest = r;
  manifest = op_.GetWorkloadClusterManifest(ctx_, credentials_);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(*manifest, "kind: A\n---\nkind: B\n");

  svc_.manifest = base::GRPCStatusError(5, "no manifest");
  manifest = op_.GetWorkloadClusterManifest(ctx_, credentials_);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().Text(), "rpc error: code = NotFound desc = no manifest");  // unchanged
}

// The options are a closed set: a value of another type, or a free-form modification, does not
// compile as an option.
TEST(VisitorsTest, OnlyTheOptionTypesAreOptions) {
  auto free_form = [](agentpb::Agent& a) { a.mutable_status()->set_region("changed"); };
  static_assert(!std::is_convertible_v<std::string, AgentUpdate>);
  static_assert(!std::is_convertible_v<int, AgentUpdate>);
  static_assert(!std::is_convertible_v<agentpb::Phase, AgentUpdate>);
  static_assert(!std::is_convertible_v<decltype(free_form), AgentUpdate>);
  // Needs its own check: if AgentUpdate had a constructor taking std::function, a lambda would
  // still not convert implicitly, because that takes two user-defined conversions, while a
  // std::function would.
  static_assert(!std::is_convertible_v<std::function<void(agentpb::Agent&)>, AgentUpdate>);
  static_assert(std::is_convertible_v<PhaseForAgent, AgentUpdate>);
  static_assert(std::is_convertible_v<MetadataForAgent, AgentUpdate>);

  struct Case {
    std::string name;
    AgentUpdate option;
    agentpb::Phase want;
  } cases[] = {
      {"ready to attach", WithPhaseReadyToAttachForAgent(), agentpb::READY_TO_ATTACH},
      {"error", WithPhaseErrorForAgent(), agentpb::ERROR},
      {"attach complete", WithPhaseAttachCompleteForAgent(), agentpb::ATTACH_COMPLETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentpb::Agent agent;
    agent.mutable_status()->set_region("eu-1");
    ApplyToAgent(c.option, agent);
    EXPECT_EQ(agent.status().phase(), c.want);
    EXPECT_EQ(agent.status().region(), "eu-1");
  }
}

TEST(VisitorsTest, MetadataSetsExactlyTheFourFiguresAndKeepsTheRest) {
  auto cm = std::make_shared<framework::clustermetadata::ClusterMetadata>();
  cm->kubernetes_provider = "Corvid Lattice";
  cm->kesh_version = "2.4.1";
  auto version = std::make_shared<kube::VersionInfo>();
  version->git_version = "v1.30.4";
  Metadata md;
  md.cluster_metadata = cm;
  md.kubernetes_version = version;
  // The suffix m means thousandths, so 7500m becomes 7.5 CPUs; Gi means 2^30, so 16Gi becomes 16 *
  // 1073741824 = 17179869184 bytes, which a float holds exactly as a power of two.
  md.cpu_details.capacity = kube::Quantity::MustParse("7500m");
  md.cpu_details.allocatable = kube::Quantity::MustParse("7");
  md.memory_details.capacity = kube::Quantity::MustParse("16Gi");
  md.memory_details.allocatable = kube::Quantity::MustParse("15Gi");

  agentpb::Agent agent;
  agent.mutable_status()->set_phase(agentpb::PENDING);
  agent.mutable_status()->set_region("eu-1");
  // Preset to a value the metadata does not contain: memory capacity belongs in allocated_memory
  // and must not spill into this field.
  agent.mutable_status()->set_physical_memory(99);
  AgentUpdate opt = WithMetadataForAgent(md);
  // If the option held a reference to md, the version would be gone by the time it is applied.
  md.kubernetes_version.reset();  // captured by value
  ApplyToAgent(opt, agent);

  const auto& st = agent.status();
  EXPECT_EQ(st.kube_server_version(), "v1.30.4");
  EXPECT_FLOAT_EQ(st.allocated_cpu().capacity(), 7.5f);
  EXPECT_FLOAT_EQ(st.allocated_cpu().allocatable(), 7.0f);
  EXPECT_FLOAT_EQ(st.allocated_memory().capacity(), 17179869184.0f);
  EXPECT_EQ(st.kubernetes_provider().type(), 1);  // CORVID_LATTICE
  EXPECT_EQ(st.kubernetes_provider().version(), "2.4.1");
  EXPECT_EQ(st.phase(), agentpb::PENDING);
  EXPECT_EQ(st.region(), "eu-1");
  EXPECT_EQ(st.physical_memory(), 99);
  EXPECT_EQ(st.vcpu_count(), 0);
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
