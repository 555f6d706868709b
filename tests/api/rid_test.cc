/*
 * Checks how a colon-separated identifier is taken apart and how one is built from an agent, along
 * with the fixed lists of API versions and method names.
 */
#include "api/rid.h"

#include <gtest/gtest.h>

#include "api/vocabulary.h"

namespace {

using zorn::api::rid::RID;

TEST(RIDTest, Parts) {
  struct Case {
    const char* rid;
    const char* short_name;  // nullptr: "RID invalid"
    const char* org_id;
    const char* prefix;
  };
  // Prefix is all that precedes the last colon, so "rid:ag::" gives "rid:ag:". A part that is
  // there but empty is a success with "", while a missing part is an error, which is how
  // "rid:ag::" and "rid:ag" differ for OrgID.
  for (const auto& c : std::vector<Case>{
           {"rid:ag:ns:name", "ag", "ns", "rid:ag:ns"},
           {"rid:ag", "ag", nullptr, "rid"},
           {"rid", nullptr, nullptr, nullptr},
           {"", nullptr, nullptr, nullptr},
           {"rid:ag::", "ag", "", "rid:ag:"},
       }) {
    RID r(c.rid);
    // A failed ASSERT leaves only this lambda, so the other two parts of the same case are still
    // checked.
    auto check = [&](const zorn::base::Result<std::string>& got, const char* want) {
      if (want == nullptr) {
        ASSERT_FALSE(got.ok()) << c.rid;
        EXPECT_EQ(got.error().Text(), "RID invalid");
      } else {
        ASSERT_TRUE(got.ok()) << c.rid;
        EXPECT_EQ(*got, want) << c.rid;
      }
    };
    check(r.ShortName(), c.short_name);
    check(r.OrgID(), c.org_id);
    check(r.Prefix(), c.prefix);
  }
}

TEST(RIDTest, AgentIdentifierAndSelfReference) {
  yarrow::agent::v1alpha1::agent::Agent a;
  // Unset names leave their colons in place, so the number of parts stays the same.
  EXPECT_EQ(zorn::api::RID(a).String(), "rid:ag::");
  EXPECT_EQ(zorn::api::SelfReference(a).uid(), "");

  a.mutable_full_name()->set_supervisor_namespace("ns");
  a.mutable_full_name()->set_name("c1");
  a.mutable_meta()->set_uid("u-1");
  EXPECT_EQ(zorn::api::RID(a).String(), "rid:ag:ns:c1");
  auto ref = zorn::api::SelfReference(a);
  EXPECT_EQ(ref.rid(), "rid:ag:ns:c1");
  EXPECT_EQ(ref.uid(), "u-1");
}

TEST(VocabularyTest, VersionsAndMethods) {
  EXPECT_EQ(zorn::api::KnownVersions(), (std::set<std::string>{"v1alpha1"}));
  EXPECT_EQ(zorn::api::AllMethods(),
            (std::vector<std::string>{"get", "list", "watch", "enumerate", "create", "update", "patch", "delete"}));
}

}  // namespace
