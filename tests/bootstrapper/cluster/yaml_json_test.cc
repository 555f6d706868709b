#include "bootstrapper/cluster/yaml_json.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

using nlohmann::json;

struct ScalarCase {
  std::string yaml;  // the value of key "v"
  json want;
};

class YamlScalarTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YamlScalarTest, Resolves) {
  auto doc = YAMLToJSON("v: " + GetParam().yaml + "\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const json& v = (*doc)["v"];
  EXPECT_EQ(v, GetParam().want) << GetParam().yaml << " -> " << v.dump();
  EXPECT_EQ(v.type(), GetParam().want.type()) << GetParam().yaml;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlScalarTest,
    ::testing::Values(ScalarCase{"", json(nullptr)}, ScalarCase{"~", json(nullptr)}, ScalarCase{"null", json(nullptr)},
                      ScalarCase{"NULL", json(nullptr)}, ScalarCase{"'null'", json("null")},
                      ScalarCase{"true", json(true)}, ScalarCase{"Yes", json(true)}, ScalarCase{"on", json(true)},
                      ScalarCase{"y", json(true)}, ScalarCase{"OFF", json(false)}, ScalarCase{"no", json(false)},
                      ScalarCase{"\"no\"", json("no")}, ScalarCase{"tRue", json("tRue")},
                      ScalarCase{"42", json(42)}, ScalarCase{"-17", json(-17)}, ScalarCase{"+5", json(5)},
                      ScalarCase{"0x1F", json(31)}, ScalarCase{"0o17", json(15)}, ScalarCase{"017", json(15)},
                      ScalarCase{"0b101", json(5)}, ScalarCase{"1_000", json(1000)}, ScalarCase{"08", json(8)},
                      ScalarCase{"1.5", json(1.5)}, ScalarCase{"2.0", json(2)}, ScalarCase{"1e3", json(1000)},
                      ScalarCase{".5", json(0.5)}, ScalarCase{"1e400", json("1e400")},
                      ScalarCase{"18446744073709551615", json(18446744073709551615ull)},
                      ScalarCase{"'42'", json("42")}, ScalarCase{"!!str 42", json("42")},
                      ScalarCase{"1.2.3", json("1.2.3")}, ScalarCase{"2024-01-02", json("2024-01-02")},
                      ScalarCase{"0xZZ", json("0xZZ")}, ScalarCase{"|\n  line\n", json("line\n")},
                      ScalarCase{"[a, 1, {b: off}]", json::parse(R"(["a",1,{"b":false}])")}));

TEST(YamlToJsonTest, KeysMergesAndDocuments) {
  auto doc = YAMLToJSON(
      "---\nbase: &b {a: 1, b: 2}\nderived:\n  <<: *b\n  b: 3\n1: one\ny: t\n~: 'n'\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(*doc, json::parse(R"({"base":{"a":1,"b":2},"derived":{"a":1,"b":3},"1":"one","true":"t","null":"n"})"));
  auto empty = YAMLToJSON("# only a comment\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
}

TEST(YamlToJsonTest, Failures) {
  EXPECT_FALSE(YAMLToJSON("a: [1, 2\n").ok());
  EXPECT_EQ(YAMLToJSON("-\napiVersion: v1\nkind: X\n").error().Text(),
            "yaml: more than one document in a manifest section");
  auto nan = YAMLToJSON("v: .nan\n");
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: .nan");
  auto tagged = YAMLToJSON("v: !!int abc\n");
  ASSERT_FALSE(tagged.ok());
  EXPECT_EQ(tagged.error().Text(), "yaml: cannot decode !!int `abc`");
}

TEST(DecodeUnstructuredTest, NeedsAnObjectWithKind) {
  EXPECT_EQ(DecodeUnstructured(json(nullptr)).error().Text(), "Object 'Kind' is missing in 'null'");
  EXPECT_EQ(DecodeUnstructured(json::array()).error().Text(), "json: cannot unmarshal array into a Kubernetes object");
  EXPECT_EQ(DecodeUnstructured(json{{"kind", ""}}).error().Text(), R"(Object 'Kind' is missing in '{"kind":""}')");
  EXPECT_EQ(DecodeUnstructured(json{{"kind", 3}}).error().Text(), "kind must be a string");
  auto ok = DecodeUnstructured(json{{"kind", "Pod"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["kind"], "Pod");
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
