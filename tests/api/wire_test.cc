// The wire format of the agent messages, checked byte for byte against hand-encoded cases so
// that every field number and type is pinned.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "agent/v1alpha1/agent/agent_helper.pb.h"
#include "agent/v1alpha1/agent/agent_server.gen.pb.h"
#include "agent/v1alpha1/agentartifacts/agentartifacts.pb.h"
#include "api/message.h"
#include "core/v1alpha1/resource.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/field_behavior.pb.h"
#include "validate/validate.pb.h"

namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;
namespace clusterpb = yarrow::user::v1alpha1::common::cluster;
namespace statuspb = yarrow::machinery::v1alpha1::status;

// Writes bytes as lower-case pairs separated by single spaces, the form that the expected strings
// use and Unhex reads. The loop variable must be unsigned: as a signed char, a byte such as 0x80
// would turn negative and index before the digit table.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Uses EXPECT because ASSERT can only return from functions that return void.
std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return Hex(out);
}

// Each byte takes three characters, two digits and a space, hence the step of 3. The bound i + 1 <
// size lets the last pair go without a space: "0a 00" has size 5, so i takes 0 and 3. An empty
// string gives no bytes.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(WireTest, GetAgentRequestWithEmptyFullNameIsPresent) {
  agentpb::GetAgentRequest req;
  req.mutable_full_name();
  // The tag is 1 << 3 | 2 = 0x0a, field 1 with a length-prefixed value, and the length is 0. An
  // empty submessage is thus still sent, while an absent one below leaves no bytes.
  EXPECT_EQ(Encode(req), "0a 00");

  agentpb::GetAgentRequest absent;
  EXPECT_EQ(Encode(absent), "");

  agentpb::GetAgentRequest back;
  ASSERT_TRUE(back.ParseFromString(Unhex("0a 00")));
  // Presence has to survive reading, since the required rule in validation depends on it.
  EXPECT_TRUE(back.has_full_name());
  EXPECT_EQ(back.full_name().name(), "");
}

struct WireCase {
  const char* name;
  // A factory and not a message, because the test parameters are copied and a unique_ptr member
  // would forbid that.
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  const char* hex;
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireCases : public ::testing::TestWithParam<WireCase> {};

// Runs each case in both directions, so the expected bytes check the writer and the reader
// independently.
TEST_P(WireCases, EncodesAndDecodesExactBytes) {
  const auto& c = GetParam();
  auto m = c.make();
  EXPECT_EQ(Encode(*m), c.hex);
  // New() makes an empty message of the same concrete type, and the caller owns it.
  std::unique_ptr<google::protobuf::Message> back(m->New());
  ASSERT_TRUE(back->ParseFromString(Unhex(c.hex)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back)) << back->DebugString();
}

// The bytes are listed by field number, not in the order of the setter calls. No map holds more
// than one entry, because the order in which map entries are serialized is not fixed.
std::vector<WireCase> Cases() {
  return {
      {"StatusPhaseAndStorageClasses",
       [] {
         // Field 20 needs a two-byte tag: 20 << 3 | 2 = 162, which as a varint is a2 01. The
         // length 04 and the letters of "gold" follow.
         auto s = std::make_unique<agentpb::Status>();
         s->set_phase(agentpb::READY_TO_ATTACH);
         s->add_defaultstorageclasses("gold");
         return s;
       },
       "08 09 a2 01 04 67 6f 6c 64"},
      {"AgentFullNameAndPhase",
       [] {
         // The full name takes 8 bytes, two strings of 2 letters with a tag and a length each. 2a
         // is field 5, the status, holding phase 1.
         auto a = std::make_unique<agentpb::Agent>();
         a->mutable_full_name()->set_supervisor_namespace("ns");
         a->mutable_full_name()->set_name("c1");
         a->mutable_status()->set_phase(agentpb::PENDING);
         return a;
       },
       "0a 08 0a 02 6e 73 12 02 63 31 2a 02 08 01"},
      {"AgentTypeSpec",
       [] {
         // Type is field 2 with 9 bytes and spec is field 4 with 8; the flag detach is sent as the
         // varint 1.
         auto a = std::make_unique<agentpb::Agent>();
         a->mutable_type()->set_kind("A");
         a->mutable_type()->set_version("v");
         a->mutable_type()->set_package("p");
         a->mutable_spec()->set_detach(true);
         a->mutable_spec()->set_proxy_name("p");
         a->mutable_spec()->set_image_registry("r");
         return a;
       },
       "12 09 0a 01 41 12 01 76 1a 01 70 22 08 08 01 12 01 70 1a 01 72"},
      {"StatusFigures",
       [] {
         // The node count is set last but comes out early as 38 03, being field 7. 1024 becomes 80
         // 08: the low seven bits are 0 with the continuation bit set, then 8 << 7 = 1024. The
         // capacity 2.0f is a fixed four-byte value, 0x40000000 with the low byte first, after the
         // tag 2d for field 5.
         auto s = std::make_unique<agentpb::Status>();
         s->set_kube_server_version("v1");
         s->set_physical_memory(1024);
         s->mutable_kubernetes_provider()->set_type(clusterpb::CORVID_LATTICE_SERVICE);
         s->mutable_kubernetes_provider()->set_version("1.2");
         s->mutable_allocated_cpu()->set_units("m");
         s->mutable_allocated_cpu()->set_capacity(2.0f);
         s->set_cloud_provider(agentpb::OPENSHIFT);
         s->set_worker_node_count(3);
         return s;
       },
       "2a 02 76 31 38 03 58 80 08 68 06 72 07 08 02 12 03 31 2e 32 8a 01 08 1a 01 6d 2d 00 00 00 40"},
      {"StatusAllocatedMemoryAndConditions",
       [] {
         // A map entry is sent as a small message with the key in field 1 and the value in field
         // 2. Here 9a 01 is field 19, and its 12 bytes are 3 for the key, 2 for the value's tag
         // and length, and 7 for the condition.
         auto s = std::make_unique<agentpb::Status>();
         s->mutable_allocated_memory()->set_allocatable(1.0f);
         statuspb::Condition c;
         c.set_type("R");
         c.set_status(statuspb::Condition::TRUE);
         c.set_severity(statuspb::Condition::WARNING);
         (*s->mutable_conditions())["k"] = c;
         return s;
       },
       "82 01 05 0d 00 00 80 3f 9a 01 0c 0a 01 6b 12 07 0a 01 52 10 01 18 02"},
      {"MetaLabelsAndReferences",
       [] {
         // Labels are field 7 and parent references field 9, and both come out as a 6-byte message
         // of two one-letter strings.
         auto m = std::make_unique<yarrow::machinery::v1alpha1::object::Meta>();
         m->set_uid("u");
         m->set_generation(2);
         m->set_resource_version("7");
         m->set_description("d");
         (*m->mutable_labels())["a"] = "b";
         auto* ref = m->add_parent_references();
         ref->set_rid("r");
         ref->set_uid("i");
         return m;
       },
       "0a 01 75 10 02 1a 01 37 32 01 64 3a 06 0a 01 61 12 01 62 4a 06 0a 01 72 12 01 69"},
      {"HealthInfo",
       [] {
         auto h = std::make_unique<clusterpb::HealthInfo>();
         h->set_message("m");
         auto* e = h->add_etcd_health();
         e->set_name("e");
         e->set_health(clusterpb::HEALTHY);
         // The name is left unset, so the scheduler entry holds just 10 05, its field 2.
         h->mutable_scheduler_health()->set_health(clusterpb::OVER_LIMIT);
         return h;
       },
       "0a 01 6d 12 05 0a 01 65 10 01 1a 02 10 05"},
      {"UpdateAgentRequest",
       [] {
         auto r = std::make_unique<agentpb::UpdateAgentRequest>();
         // The final 0a is the phase number 10 and not a tag; the first 0a is the tag of the
         // agent.
         r->mutable_agent()->mutable_status()->set_phase(agentpb::ATTACH_COMPLETE);
         return r;
       },
       "0a 04 2a 02 08 0a"},
      {"ManifestResponse",
       [] {
         auto r = std::make_unique<agentpb::AgentManifestGetResponse>();
         r->set_manifest("m");
         return r;
       },
       "0a 01 6d"},
      {"ReattachRequestWithEmptyWrapper",
       [] {
         auto r = std::make_unique<agentpb::AgentReattachRequest>();
         r->set_cluster_uid("u");
         // Creates the wrapper without a value, which is sent as 12 00. That keeps an explicitly
         // empty string distinct from an absent one.
         r->mutable_proxy_name();
         r->mutable_image_registry()->set_value("r");
         return r;
       },
       "0a 01 75 12 00 1a 03 0a 01 72"},
      {"ListArtifactsRequest",
       [] {
         auto r = std::make_unique<artifactspb::ListAgentArtifactsRequest>();
         r->mutable_search_scope()->add_extension_names("x");
         return r;
       },
       "0a 03 1a 01 78"},
      {"ListArtifactsResponse",
       [] {
         // The extension takes 15 bytes (0f): 3 for its name, 8 for the reference and 4 for the
         // timestamp.
         auto r = std::make_unique<artifactspb::ListAgentArtifactsResponse>();
         r->set_registry_endpoint("r");
         auto* e = r->add_extensions();
         e->set_extension_name("e");
         auto* ref = e->add_references();
         ref->set_repository_path("p");
         ref->set_tag("t");
         e->mutable_created_at()->set_seconds(1);
         return r;
       },
       "0a 01 72 12 0f 0a 01 65 12 06 0a 01 70 12 01 74 1a 02 08 01"},
  };
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Messages, WireCases, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// These fields do not track presence, so setting one to its default value is the same as leaving
// it unset.
TEST(WireTest, ZeroValuesAreNotSent) {
  agentpb::Status s;
  s.set_worker_node_count(0);
  s.set_region("");
  s.set_phase(agentpb::PHASE_UNSPECIFIED);
  EXPECT_EQ(Encode(s), "");
  agentpb::Spec spec;
  spec.set_detach(false);
  EXPECT_EQ(Encode(spec), "");
}

TEST(WireTest, UnknownPhaseSurvivesReadAndWrite) {
  agentpb::Agent a;
  ASSERT_TRUE(a.ParseFromString(Unhex("2a 02 08 2a")));
  // 0x2a is 42, which Phase does not define; the number is kept on reading instead of being
  // dropped or reset.
  EXPECT_EQ(static_cast<int>(a.status().phase()), 42);
  EXPECT_EQ(zorn::api::EnumName(a.status().phase()), "42");
  EXPECT_EQ(Encode(a), "2a 02 08 2a");
  // With no name to print, JSON falls back to a bare number, where a known phase would be a quoted
  // name.
  EXPECT_EQ(zorn::api::ToJSON(a), R"({"status":{"phase":42}})");
}

TEST(WireTest, AgentWithoutStatusReadsUnspecified) {
  agentpb::Agent a;
  ASSERT_TRUE(a.ParseFromString(Unhex("0a 00")));
  EXPECT_FALSE(a.has_status());
  // Reading through an absent submessage gives the defaults and does not create it; only the
  // mutable accessor below does.
  EXPECT_EQ(a.status().phase(), agentpb::PHASE_UNSPECIFIED);
  a.mutable_status()->set_phase(agentpb::ERROR);
  // The empty full name that was read is written back as 0a 00, ahead of the new status.
  EXPECT_EQ(Encode(a), "0a 00 2a 02 08 07");
}

TEST(WireTest, MapsWithTheSamePairsAreEqual) {
  agentpb::Status a, b;
  (*a.mutable_conditions())["x"].set_type("1");
  (*a.mutable_conditions())["y"].set_type("2");
  (*b.mutable_conditions())["y"].set_type("2");
  (*b.mutable_conditions())["x"].set_type("1");
  // Compares pairs by key, since the two maps were filled in opposite order. Comparing bytes would
  // be unreliable, as the serialized order of map entries is not fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, b));
  agentpb::Status empty;
  empty.mutable_conditions();
  // Asking for the mutable map adds no entry, and a map has no presence of its own, so nothing is
  // sent.
  EXPECT_EQ(Encode(empty), "");
}

TEST(WireTest, JSONNames) {
  struct Case {
    const google::protobuf::Descriptor* type;
    int number;
    const char* json;
  };
  // Fields are looked up by number, so each row ties a number to its JSON name. The first name
  // begins with a capital, unlike the lowerCamelCase of the others.
  for (const auto& c : std::vector<Case>{
           {agentpb::Status::descriptor(), 20, "DefaultStorageClasses"},
           {agentpb::Status::descriptor(), 11, "physicalMemory"},
           {agentpb::Status::descriptor(), 17, "allocatedCpu"},
           {agentpb::Agent::descriptor(), 1, "fullName"},
           {agentpb::FullName::descriptor(), 1, "supervisorNamespace"},
           {agentpb::AgentReattachRequest::descriptor(), 1, "clusterUid"},
           {artifactspb::SearchScope::descriptor(), 3, "extensionNames"},
           {yarrow::machinery::v1alpha1::object::Meta::descriptor(), 9, "parentReferences"},
       }) {
    const auto* f = c.type->FindFieldByNumber(c.number);
    ASSERT_NE(f, nullptr) << c.json;
    EXPECT_EQ(f->json_name(), c.json);
  }

  agentpb::Status s;
  s.set_physical_memory(5);
  s.add_defaultstorageclasses("a");
  EXPECT_EQ(zorn::api::ToJSON(s), R"({"physicalMemory":"5","DefaultStorageClasses":["a"]})");
  agentpb::GetAgentRequest req;
  req.mutable_full_name();
  // An empty but present submessage shows as {}, the JSON counterpart of 0a 00.
  EXPECT_EQ(zorn::api::ToJSON(req), R"({"fullName":{}})");
}

TEST(WireTest, MethodPaths) {
  // The generated pool holds the schemas compiled into the program, and its lookups need the
  // service name with its full package.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  struct Case {
    const char* service;
    const char* method;
    const char* input;
    const char* output;
  };
  for (const auto& c : std::vector<Case>{
           {"yarrow.agent.v1alpha1.agent.AgentResourceService", "Get", "GetAgentRequest", "GetAgentResponse"},
           {"yarrow.agent.v1alpha1.agent.AgentResourceService", "Create", "CreateAgentRequest", "CreateAgentResponse"},
           {"yarrow.agent.v1alpha1.agent.AgentResourceService", "Update", "UpdateAgentRequest", "UpdateAgentResponse"},
           {"yarrow.agent.v1alpha1.agent.AgentManifestHelper", "GetManifest", "AgentManifestGetRequest",
            "AgentManifestGetResponse"},
           {"yarrow.agent.v1alpha1.agent.AgentReattachHelper", "Reattach", "AgentReattachRequest",
            "AgentReattachResponse"},
           {"yarrow.agent.v1alpha1.agentartifacts.AgentArtifactsService", "List", "ListAgentArtifactsRequest",
            "ListAgentArtifactsResponse"},
       }) {
    const auto* svc = pool->FindServiceByName(c.service);
    ASSERT_NE(svc, nullptr) << c.service;
    const auto* m = svc->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    // name() is the short name without the package, unlike the service name used for the lookup.
    EXPECT_EQ(m->input_type()->name(), c.input);
    EXPECT_EQ(m->output_type()->name(), c.output);
    // Neither side streams: each method takes one request and returns one response.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
}

TEST(WireTest, SchemaOptions) {
  namespace machinery = yarrow::machinery::v1alpha1;
  const auto& res = agentpb::Agent::descriptor()->options().GetExtension(machinery::resource);
  EXPECT_EQ(res.plural(), "Agents");
  // The accessor ends in an underscore because short is a C++ keyword. The value is the same "ag"
  // that stands in an agent's RID.
  EXPECT_EQ(res.short_(), "ag");
  // Has to stop the test on a mismatch, since the next lines index the list.
  ASSERT_EQ(res.supported_methods_size(), 3);
  EXPECT_EQ(res.supported_methods(0), machinery::GET);
  EXPECT_EQ(res.supported_methods(1), machinery::CREATE);
  EXPECT_EQ(res.supported_methods(2), machinery::UPDATE);

  const auto* svc = agentpb::GetAgentRequest::descriptor()->file()->FindServiceByName("AgentResourceService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->options().GetExtension(machinery::resource_server_for), "Agent");
  EXPECT_TRUE(svc->options().HasExtension(machinery::backend_server));
  const auto& get = svc->FindMethodByName("Get")->options().GetExtension(google::api::http);
  EXPECT_EQ(get.get(), "/v1alpha1/agents/{full_name.name}");
  const auto& update = svc->FindMethodByName("Update")->options().GetExtension(google::api::http);
  // The path goes through agent because the update request wraps the whole agent, while the get
  // request holds the full name directly.
  EXPECT_EQ(update.put(), "/v1alpha1/agents/{agent.full_name.name}");
  // "*" takes the fields not bound by the path from the request body.
  EXPECT_EQ(update.body(), "*");
  const auto& create = svc->FindMethodByName("Create")->options().GetExtension(google::api::http);
  EXPECT_EQ(create.post(), "/v1alpha1/agents");
  const auto* list =
      artifactspb::ListAgentArtifactsRequest::descriptor()->file()->FindServiceByName("AgentArtifactsService");
  EXPECT_EQ(list->FindMethodByName("List")->options().GetExtension(google::api::http).get(),
            "/v1alpha1/agentartifacts");

  const auto& required = agentpb::FullName::descriptor()->FindFieldByName("supervisor_namespace")->options();
  // The option is a repeated extension, so it is read by index after its size is checked.
  ASSERT_EQ(required.ExtensionSize(google::api::field_behavior), 1);
  EXPECT_EQ(required.GetExtension(google::api::field_behavior, 0), google::api::REQUIRED);
  const auto& spec = agentpb::Agent::descriptor()->FindFieldByName("spec")->options();
  EXPECT_EQ(spec.GetExtension(google::api::field_behavior, 0), google::api::OUTPUT_ONLY);

  const auto& name = agentpb::FullName::descriptor()->FindFieldByName("name")->options().GetExtension(validate::rules);
  // The optional form of the rule is what lets an empty cluster name pass validation.
  EXPECT_TRUE(name.string().cluster_name_optional());
  // Option numbers are part of the compiled schema, so a renumbered rule would no longer match
  // schemas that were built with the old number.
  EXPECT_EQ(validate::StringRules::descriptor()->FindFieldByName("cluster_name_optional")->number(), 223);
  EXPECT_EQ(validate::MapRules::descriptor()->FindFieldByName("vinta_annotations")->number(), 201);

  const auto* scope = artifactspb::SearchScope::descriptor();
  // Reserved numbers and names make protoc reject a new field that tries to reuse them.
  EXPECT_EQ(scope->reserved_range_count(), 2);
  EXPECT_TRUE(scope->IsReservedName("group"));
  EXPECT_TRUE(scope->IsReservedName("org_id"));
}

}  // namespace
