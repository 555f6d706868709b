/*
 * Checks the validators of the agent messages, both by the rule that refuses a value and by the
 * exact error text. Validate returns the first broken rule as one record, and ValidateAll returns
 * a list of records; both return an empty optional for a valid message. A record names the message
 * and field, gives a reason and may hold a cause, which is a rule's own text, another record or a
 * nested list. Most tests fill one message, run a validator and compare that chain.
 */
#include "api/validation.h"

#include <gtest/gtest.h>

namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;
namespace objectpb = yarrow::machinery::v1alpha1::object;
using zorn::api::MultiError;
using zorn::api::ValidationError;

// For both kinds of name, the edge texts are for a bad first or last character and the inner texts
// for a bad one between them.
const char kNameEdge[] = "only alphanumeric characters are allowed at start and end of name";
const char kNameInner[] = "only alphanumeric characters and '-' are allowed in name";
const char kClusterEdge[] = "only alphanumeric characters are allowed at start and end of cluster name";
const char kClusterInner[] = "only alphanumeric characters, '-' and '.' are allowed in cluster name";

// Repeats n copies of s, not n bytes: 256 copies of a two-byte letter make 512 bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Follows one bad value through three layers: the Agent record points at Spec, its cause is a Spec
// record pointing at ProxyName, and the cause of that is the bare rule text. Error() prints the
// layers from the outside in, joined by " | caused by: ".
TEST(ValidationTest, NestedRecordsKeepTheirOwnMessages) {
  agentpb::Agent a;
  // The capital P breaks the edge rule: only lower-case letters count here, though the text says
  // alphanumeric.
  a.mutable_spec()->set_proxy_name("Proxy");
  std::optional<zorn::api::AgentValidationError> e = zorn::api::Validate(&a);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ErrorName(), "AgentValidationError");
  EXPECT_EQ(e->Field(), "Spec");
  EXPECT_EQ(e->Reason(), "embedded message failed validation");
  EXPECT_FALSE(e->Key());
  // Cause() gives a general error, so the cast is what makes Field() and Reason() reachable.
  const auto* spec = dynamic_cast<const ValidationError*>(e->Cause());
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->ErrorName(), "SpecValidationError");
  EXPECT_EQ(spec->Field(), "ProxyName");
  EXPECT_EQ(spec->Reason(), "value must be a valid YARROW name or an empty string");
  ASSERT_NE(spec->Cause(), nullptr);
  EXPECT_EQ(spec->Cause()->Error(), kNameEdge);
  EXPECT_EQ(e->Error(),
            "invalid Agent.Spec: embedded message failed validation | caused by: invalid Spec.ProxyName: value must "
            "be a valid YARROW name or an empty string | caused by: only alphanumeric characters are allowed at "
            "start and end of name");
}

TEST(ValidationTest, ValidateAllListsEveryRecordAndNestsLists) {
  agentpb::Spec spec;
  spec.set_proxy_name("Bad");
  // The dot is inside the name, so this field fails by the inner rule while "Bad" fails by the
  // edge rule; the two causes can be told apart in the text.
  spec.set_image_registry("a.b");
  std::optional<zorn::api::SpecMultiError> all = zorn::api::ValidateAll(&spec);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->ErrorName(), "SpecMultiError");
  ASSERT_EQ(all->AllErrors().size(), 2u);
  EXPECT_EQ(all->AllErrors()[0].Field(), "ProxyName");
  EXPECT_EQ(all->AllErrors()[1].Field(), "ImageRegistry");
  // Records are joined by "; ", and each one carries its own cause before the separator.
  const std::string spec_text =
      "invalid Spec.ProxyName: value must be a valid YARROW name or an empty string | caused by: " +
      std::string(kNameEdge) +
      "; invalid Spec.ImageRegistry: value must be a valid YARROW name or an empty string | caused by: " + kNameInner;
  EXPECT_EQ(all->Error(), spec_text);

  // Validate stops at the first.
  auto first = zorn::api::Validate(&spec);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Field(), "ProxyName");

  agentpb::Agent a;
  *a.mutable_spec() = spec;
  auto outer = zorn::api::ValidateAll(&a);
  ASSERT_TRUE(outer.has_value());
  // The two faults in the spec count as one record at this level, because the agent has just one
  // failing field; both are found in the nested list.
  ASSERT_EQ(outer->AllErrors().size(), 1u);
  const auto& rec = outer->AllErrors()[0];
  EXPECT_EQ(rec.Field(), "Spec");
  const auto* nested = dynamic_cast<const MultiError*>(rec.Cause());
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->ErrorName(), "SpecMultiError");
  EXPECT_EQ(nested->AllErrors().size(), 2u);
  // The nested list is printed in full as the cause, so the outer text is the record's own text
  // followed by the same joined text as before.
  EXPECT_EQ(outer->Error(), "invalid Agent.Spec: embedded message failed validation | caused by: " + spec_text);
}

TEST(ValidationTest, WalkOrderAcrossFields) {
  agentpb::UpdateAgentRequest req;
  auto* a = req.mutable_agent();
  a->mutable_full_name()->set_name("Bad");
  (*a->mutable_meta()->mutable_labels())["k"] = "";
  a->mutable_spec()->set_image_registry("-x");
  // Breaks no rule, so Status must be missing from the expected fields.
  a->mutable_status()->set_phase(agentpb::ERROR);
  auto all = zorn::api::ValidateAll(&req);
  ASSERT_TRUE(all.has_value());
  // The request has a single field to blame, Agent; the three faults sit in the list that is its
  // cause.
  ASSERT_EQ(all->AllErrors().size(), 1u);
  const auto* agent = dynamic_cast<const MultiError*>(all->AllErrors()[0].Cause());
  ASSERT_NE(agent, nullptr);
  std::vector<std::string> fields;
  for (const auto& r : agent->AllErrors()) fields.push_back(r.Field());
  // Compared as a vector, so the order in which fields are visited is pinned as well as the set of
  // failures.
  EXPECT_EQ(fields, (std::vector<std::string>{"FullName", "Meta", "Spec"}));
  EXPECT_EQ(agent->AllErrors()[0].Cause()->Error(),
            "invalid FullName.Name: value must be a valid Cluster name or an empty string | caused by: " +
                std::string(kClusterEdge));
}

TEST(ValidationTest, MessageRequired) {
  struct Case {
    // Held through the base class, so the validator has to pick its rules by the type of the
    // object and not by the type of the pointer.
    std::unique_ptr<google::protobuf::Message> msg;
    const char* text;  // nullptr: valid
  };
  // Filled by push_back because a Case owns a unique_ptr and an initializer list could only be
  // copied from.
  std::vector<Case> cases;
  cases.push_back(
      {std::make_unique<agentpb::GetAgentRequest>(), "invalid GetAgentRequest.FullName: value is required"});
  cases.push_back(
      {std::make_unique<agentpb::CreateAgentRequest>(), "invalid CreateAgentRequest.Agent: value is required"});
  cases.push_back(
      {std::make_unique<agentpb::UpdateAgentRequest>(), "invalid UpdateAgentRequest.Agent: value is required"});
  auto present = std::make_unique<agentpb::GetAgentRequest>();
  // Creates the submessage without filling it: the required rule asks for presence alone, and an
  // empty name is valid.
  present->mutable_full_name();
  cases.push_back({std::move(present), nullptr});
  cases.push_back({std::make_unique<agentpb::GetAgentResponse>(), nullptr});
  for (const auto& c : cases) {
    auto one = zorn::api::Validate(c.msg.get());
    auto all = zorn::api::ValidateAll(c.msg.get());
    if (c.text == nullptr) {
      // The streamed text is evaluated only when the check fails, so one is not dereferenced while
      // it is empty.
      EXPECT_FALSE(one.has_value()) << one->Error();
      EXPECT_FALSE(all.has_value());
      continue;
    }
    ASSERT_TRUE(one.has_value()) << c.text;
    EXPECT_EQ(one->Error(), c.text);
    // A missing field has no deeper error to point to, unlike a failed name rule.
    EXPECT_EQ(one->Cause(), nullptr);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->AllErrors().size(), 1u);
    EXPECT_EQ(all->Error(), c.text);
  }
  // A null message counts as valid; the cast gives nullptr a message type.
  EXPECT_FALSE(zorn::api::Validate(static_cast<const agentpb::Agent*>(nullptr)).has_value());
  EXPECT_FALSE(zorn::api::ValidateAll(static_cast<const agentpb::Agent*>(nullptr)).has_value());
}

TEST(ValidationTest, ClusterNames) {
  struct Case {
    std::string name;
    const char* cause;  // nullptr: valid
  };
  // The length limit is tried on both sides, 195 and 196. "Abc" breaks the edge rule and is
  // reported as such, while "aBc" has good ends and gets the inner text. A dot is fine inside a
  // name, as in "c1.prod-2", but not at its end, as in "abc.".
  for (const auto& c : std::vector<Case>{
           {"", nullptr},
           {Repeat("a", 195), nullptr},
           {Repeat("a", 196), "a cluster name cannot be longer than 195 characters"},
           {"c1.prod-2", nullptr},
           {"é1", nullptr},  // Unicode lower-case letters count
           {"-abc", kClusterEdge},
           {"abc.", kClusterEdge},
           {"aBc", kClusterInner},
           {"a_b", kClusterInner},
           {"Abc", kClusterEdge},
           // A last character of several bytes does not start at the last byte: the inner rule applies.
           {"aÉ", kClusterInner},
       }) {
    // A fresh message for each case, checked directly, so that the error starts at FullName with
    // no outer layers.
    agentpb::FullName fn;
    fn.set_name(c.name);
    auto e = zorn::api::Validate(&fn);
    if (c.cause == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.name << ": " << e->Error();
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->Error(), "invalid FullName.Name: value must be a valid Cluster name or an empty string | caused by: " +
                              std::string(c.cause))
        << c.name;
  }
}

TEST(ValidationTest, ResourceNames) {
  struct Case {
    std::string name;
    const char* cause;
  };
  // Stricter than cluster names: at most 63 characters instead of 195, and "a.b" is refused
  // because a dot is not allowed inside. The empty name still passes.
  for (const auto& c : std::vector<Case>{
           {"", nullptr},
           {"proxy-1", nullptr},
           {Repeat("p", 63), nullptr},
           {Repeat("p", 64), "a name cannot be longer than 63 characters"},
           {"a.b", kNameInner},
           {"Proxy", kNameEdge},
           {"proxy-", kNameEdge},
       }) {
    agentpb::Spec spec;
    spec.set_proxy_name(c.name);
    auto e = zorn::api::Validate(&spec);
    if (c.cause == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    // Only the cause is compared; the reason around it is the same for each failing case.
    EXPECT_EQ(e->Cause()->Error(), c.cause) << c.name;
  }
}

TEST(ValidationTest, WrappedValues) {
  agentpb::AgentReattachRequest req;
  // Neither wrapper is set, and an absent one is not checked.
  EXPECT_FALSE(zorn::api::Validate(&req).has_value());
  req.mutable_proxy_name();  // present but empty
  EXPECT_FALSE(zorn::api::Validate(&req).has_value());
  // The proxy name is still present and empty, so the error has to come from this field.
  req.mutable_image_registry()->set_value("Reg");
  auto e = zorn::api::Validate(&req);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ErrorName(), "AgentReattachRequestValidationError");
  EXPECT_EQ(e->Error(),
            "invalid AgentReattachRequest.ImageRegistry: value must be a valid YARROW name or an empty string | "
            "caused by: " +
                std::string(kNameEdge));
}

// Builds n pairs with distinct keys k0, k1 and so on, each valid by itself, so that only their
// number can break a rule.
std::map<std::string, std::string> Pairs(int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out["k" + std::to_string(i)] = "v";
  return out;
}

TEST(ValidationTest, Labels) {
  // Expected for "a/b/c", where a second slash means the key cannot be split into one prefix and
  // one name.
  const std::string k_long_key =
      "a YARROW label key must consist of alphanumeric characters, '_', '-' or '.' and must start and end with an "
      "alphanumeric character with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')";
  const std::string k_prefix_form =
      "the prefix part of a YARROW label key must consist of lower case alphanumeric characters, '-' or '.', and "
      "must start and end with an alphanumeric character";
  struct Case {
    std::map<std::string, std::string> labels;
    std::string cause;  // empty: valid
  };
  // Each failing case is meant to reach one rule. Repeat("ab.", 84) + "ab" is 84 * 3 + 2 = 254
  // characters of otherwise good form, one over the limit of 253. The name part and the value both
  // stop at 63, so 64 is tried for each. "/app" has an empty prefix and "example.com/" an empty
  // name, and these have separate texts. Capitals and underscores are fine in the name part, but
  // an underscore in the prefix is not.
  for (const auto& c : std::vector<Case>{
           {Pairs(128), ""},
           {Pairs(129), "YARROW labels cannot be more than 128 pairs"},
           {{{"example.com/app", "web"}}, ""},
           {{{"App_1.x", "V-1"}}, ""},
           {{{"a/app", "web"}}, k_prefix_form},
           {{{"ex_ample.com/app", "web"}}, k_prefix_form},
           {{{"example..com/app", "web"}}, k_prefix_form},
           {{{Repeat("ab.", 84) + "ab/app", "web"}},
            "the prefix part of a YARROW label key cannot be more than 253 characters"},
           {{{"a/b/c", "web"}}, k_long_key},
           {{{"/app", "web"}}, "the prefix part of a YARROW label key cannot be empty if a slash (/) is present"},
           {{{"example.com/", "web"}}, "the name part of a YARROW label key cannot be empty"},
           {{{Repeat("n", 64), "web"}}, "the name part of a YARROW label key cannot be more than 63 characters"},
           {{{"-app", "web"}},
            "the name part of a YARROW label key must consist of lower case alphanumeric characters, '_', '-' or "
            "'.', and must start and end with an alphanumeric character"},
           {{{"app", ""}},
            "a YARROW label value must consist of lower case alphanumeric characters, '_', '-' or '.', and must "
            "start and end with an alphanumeric character"},
           {{{"app", Repeat("v", 64)}}, "a YARROW label value cannot be more than 63 characters"},
       }) {
    // Starts empty for each case, so labels of an earlier case cannot add to the count.
    objectpb::Meta meta;
    for (const auto& [k, v] : c.labels) (*meta.mutable_labels())[k] = v;
    auto e = zorn::api::Validate(&meta);
    // Tested before e is used: an empty cause means that no error is expected.
    if (c.cause.empty()) {
      EXPECT_FALSE(e.has_value()) << e->Error();
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.cause;
    EXPECT_EQ(e->Error(), "invalid Meta.Labels: must be valid YARROW labels | caused by: " + c.cause);
  }
}

TEST(ValidationTest, Annotations) {
  struct Case {
    std::map<std::string, std::string> annotations;
    std::string cause;
  };
  // Keys follow the label rules with their own wording, but values are unchecked: the empty value
  // that a label refuses passes here. An empty key has no slash, so it fails as an empty name part
  // and not as an empty prefix.
  for (const auto& c : std::vector<Case>{
           {Pairs(128), ""},
           {Pairs(129), "YARROW annotations cannot contain more than 128 pairs"},
           {{{"example.com/note", ""}}, ""},  // values are free
           {{{"note", "Any text at all!"}}, ""},
           {{{"a/b/c", "x"}},
            "a YARROW annotation key must consist of alphanumeric characters, '_', '-' or '.' and must start and end "
            "with an alphanumeric character with an optional DNS subdomain prefix and '/' (e.g. "
            "'example.com/MyName')"},
           {{{"/note", "x"}}, "the prefix part of a YARROW annotation key cannot be empty if a slash (/) is present"},
           {{{"x/note", "x"}},
            "the prefix part of a YARROW annotation key must consist of lower case alphanumeric characters, '-' or "
            "'.', and must start and end with an alphanumeric character"},
           {{{"", "x"}}, "the name part of a YARROW annotation key cannot be empty"},
       }) {
    objectpb::Meta meta;
    for (const auto& [k, v] : c.annotations) (*meta.mutable_annotations())[k] = v;
    auto e = zorn::api::Validate(&meta);
    if (c.cause.empty()) {
      EXPECT_FALSE(e.has_value()) << e->Error();
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.cause;
    EXPECT_EQ(e->Error(), "invalid Meta.Annotations: must be valid YARROW annotations | caused by: " + c.cause);
  }
}

TEST(ValidationTest, DescriptionLengthInCodePoints) {
  // The units take one, two, three and one bytes, and the last is not valid UTF-8; each must count
  // as one. 256 copies of the three-byte character are 768 bytes and still pass, so a limit in
  // bytes would fail here.
  for (const std::string unit : {"a", "é", "語", "\xff"}) {
    objectpb::Meta meta;
    meta.set_description(Repeat(unit, 256));
    EXPECT_FALSE(zorn::api::Validate(&meta).has_value()) << unit;
    meta.set_description(Repeat(unit, 257));
    auto e = zorn::api::Validate(&meta);
    ASSERT_TRUE(e.has_value()) << unit;
    EXPECT_EQ(e->Error(), "invalid Meta.Description: value length must be at most 256 runes");
    // A plain length rule has all its facts in the reason and adds no cause.
    EXPECT_EQ(e->Cause(), nullptr);
  }
}

TEST(ValidationTest, RepeatedUnique) {
  artifactspb::SearchScope scope;
  // Index 0 is the first "a" and is accepted; the repeats at 2 and 3 are each reported under their
  // own zero-based index.
  for (const char* n : {"a", "b", "a", "a"}) scope.add_extension_names(n);
  auto all = zorn::api::ValidateAll(&scope);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Error(),
            "invalid SearchScope.ExtensionNames[2]: repeated value must contain unique items; "
            "invalid SearchScope.ExtensionNames[3]: repeated value must contain unique items");
  auto first = zorn::api::Validate(&scope);
  ASSERT_TRUE(first.has_value());
  // The index is part of the field name, so callers that match on Field() see it.
  EXPECT_EQ(first->Field(), "ExtensionNames[2]");

  artifactspb::ListAgentArtifactsRequest req;
  *req.mutable_search_scope() = scope;
  auto outer = zorn::api::Validate(&req);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->Error(),
            "invalid ListAgentArtifactsRequest.SearchScope: embedded message failed validation | caused by: "
            "invalid SearchScope.ExtensionNames[2]: repeated value must contain unique items");
}

TEST(ValidationTest, MessagesWithoutRulesAlwaysPass) {
  agentpb::Agent a;
  auto* st = a.mutable_status();
  // A number the enum does not define; the generated enum is open and keeps it.
  st->set_phase(static_cast<agentpb::Phase>(42));
  (*st->mutable_conditions())["Ready"].set_reason("Anything Goes");
  st->mutable_health_details()->add_etcd_health()->set_name("ETCD!");
  st->mutable_last_update()->set_seconds(-5);
  // ValidateAll rather than Validate, so that a fault in any of the odd values above would show up
  // in the list.
  EXPECT_FALSE(zorn::api::ValidateAll(&a).has_value());
  artifactspb::ListAgentArtifactsResponse resp;
  resp.add_extensions()->add_references()->set_tag("Not A Name");
  EXPECT_FALSE(zorn::api::ValidateAll(&resp).has_value());
}

TEST(ValidationTest, RecordFormat) {
  // The final true marks the record as being about a map key, which changes the opening from
  // "invalid" to "invalid key for". The error name is built from the first argument: "Status"
  // gives "StatusValidationError".
  ValidationError keyed("Status", "Conditions[x]", "bad key", std::make_shared<zorn::api::RuleError>("why"), true);
  EXPECT_EQ(keyed.Error(), "invalid key for Status.Conditions[x]: bad key | caused by: why");
  EXPECT_EQ(keyed.ErrorName(), "StatusValidationError");
  // The typed error wraps a general record and prints it unchanged; with no cause given, the text
  // ends after the reason.
  zorn::api::ConditionValidationError cond(ValidationError("Condition", "Type", "r"));
  EXPECT_EQ(cond.Error(), "invalid Condition.Type: r");
  // The name depends on the message name alone, so it works for an empty list too.
  EXPECT_EQ(MultiError("Agent", {}).ErrorName(), "AgentMultiError");
}

}  // namespace
