/*
 * Checks the generic helpers that work on any generated message or enum: names to and from enum
 * values, deep copies, and the JSON and one-line text forms. Agent messages serve as samples, and
 * results are compared through field values, exact text or serialized bytes.
 */
#include "api/message.h"

#include <gtest/gtest.h>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "agent/v1alpha1/agent/agent_server.gen.pb.h"
#include "core/v1alpha1/status/condition.pb.h"
#include "user/v1alpha1/common/cluster/providers.pb.h"

namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace clusterpb = yarrow::user::v1alpha1::common::cluster;
using zorn::api::EnumName;

TEST(EnumTest, NamesAndNumbers) {
  EXPECT_EQ(EnumName(agentpb::PENDING), "PENDING");
  EXPECT_EQ(EnumName(agentpb::ATTACH_COMPLETE), "ATTACH_COMPLETE");
  // Phase has no value numbered 11, so the decimal number stands in for a name.
  EXPECT_EQ(EnumName(static_cast<agentpb::Phase>(11)), "11");
  EXPECT_EQ(EnumName(clusterpb::CORVID_MANAGED_LATTICE), "CORVID_MANAGED_LATTICE");
  EXPECT_EQ(EnumName(yarrow::machinery::v1alpha1::status::Condition::FALSE), "FALSE");
  EXPECT_EQ(zorn::api::EnumValue<agentpb::Phase>("READY_TO_ATTACH"), agentpb::READY_TO_ATTACH);
  EXPECT_EQ(zorn::api::EnumValue<agentpb::Phase>("NOPE"), std::nullopt);
  EXPECT_EQ(zorn::api::EnumValue<clusterpb::KubernetesProviderType>("CORVID_LATTICE_HOSTED"),
            clusterpb::CORVID_LATTICE_HOSTED);
}

// The edits go into nested maps, where a copy that shared submessages would change the source as
// well.
TEST(DeepCopyTest, CopySharesNothingWithItsSource) {
  agentpb::Agent src;
  (*src.mutable_meta()->mutable_labels())["a"] = "1";
  (*src.mutable_status()->mutable_conditions())["Ready"].set_message("ok");

  auto copy = zorn::api::DeepCopy(&src);
  ASSERT_NE(copy, nullptr);
  (*copy->mutable_meta()->mutable_labels())["a"] = "2";
  (*copy->mutable_status()->mutable_conditions())["Ready"].set_message("changed");
  EXPECT_EQ(src.meta().labels().at("a"), "1");
  EXPECT_EQ(src.status().conditions().at("Ready").message(), "ok");

  agentpb::Agent into;
  // Set beforehand to show that DeepCopyInto replaces the target instead of merging: src has no
  // spec, so this one must vanish.
  into.mutable_spec()->set_detach(true);
  zorn::api::DeepCopyInto(src, &into);
  EXPECT_FALSE(into.has_spec());
  EXPECT_EQ(into.meta().labels().at("a"), "1");

  auto generic = zorn::api::DeepCopyInterface(&src);
  ASSERT_NE(generic, nullptr);
  // Each map in src holds a single entry, so map order cannot make the bytes differ.
  EXPECT_EQ(generic->SerializeAsString(), src.SerializeAsString());

  // The type is spelled out because nullptr gives the template nothing to deduce it from.
  EXPECT_EQ(zorn::api::DeepCopy<agentpb::Agent>(nullptr), nullptr);
  EXPECT_EQ(zorn::api::DeepCopyInterface(nullptr), nullptr);
}

TEST(TextFormTest, JSONAndOneLineText) {
  agentpb::Agent a;
  a.mutable_full_name()->set_name("c1");
  a.mutable_status()->set_phase(agentpb::PENDING);
  a.mutable_status()->set_vcpu_count(4);
  // The count is quoted because protobuf's JSON mapping writes 64-bit integers as strings; the
  // text form below leaves it bare.
  EXPECT_EQ(zorn::api::ToJSON(a), R"({"fullName":{"name":"c1"},"status":{"phase":"PENDING","vcpuCount":"4"}})");
  EXPECT_EQ(zorn::api::ToText(a), R"(full_name { name: "c1" } status { phase: PENDING vcpu_count: 4 })");

  agentpb::Agent back;
  ASSERT_TRUE(zorn::api::FromJSON(zorn::api::ToJSON(a), &back).ok());
  EXPECT_EQ(back.SerializeAsString(), a.SerializeAsString());
  auto bad = zorn::api::FromJSON(R"({"nope":1})", &back);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(bad.error().Text().rfind("invalid Agent JSON: ", 0), 0u) << bad.error().Text();
}

}  // namespace
