/*
 * Pins down how a YAML manifest section becomes JSON and when it is refused. Scalars are typed
 * first, by their spelling, quotes and tags; keys then become strings, and merges and aliases are
 * expanded into plain copies. A section may hold one document at most, and limits on depth and
 * expanded size make hostile-sized input end in an error result. The last test covers the next
 * step, which accepts the decoded JSON as a Kubernetes object if it has a usable kind.
 */
#include "bootstrapper/cluster/yaml_json.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

using nlohmann::json;

struct ScalarCase {
  std::string name;
  std::string yaml;  // the value of key "v"
  json want;
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class YAMLScalarTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YAMLScalarTest, Resolves) {
  auto doc = YAMLToJSON("v: " + GetParam().yaml + "\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const json& v = (*doc)["v"];
  EXPECT_EQ(v, GetParam().want) << GetParam().yaml << " -> " << v.dump();
  // JSON equality treats 2 and 2.0 as the same number, so the type is compared as well. That is
  // what proves that "2.0" comes out as an integer and not as a float.
  EXPECT_EQ(v.type(), GetParam().want.type()) << GetParam().yaml;
}

// Plain words follow the older YAML boolean set, so y, on and no are booleans, but just in the
// usual capitalisations: "tRue" stays text. Quotes or a !!str tag also keep text. A leading zero
// means octal, 017 = 1 * 8 + 7 = 15, while 08 has no octal reading and gives 8. Underscores are
// dropped in 1_000, yet ".5_0" stays text. A float too large for a double stays text, whereas one
// too small becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, YAMLScalarTest,
    ::testing::Values(
        ScalarCase{"Empty", "", json(nullptr)}, ScalarCase{"Tilde", "~", json(nullptr)},
        ScalarCase{"NullWord", "null", json(nullptr)}, ScalarCase{"NullUpper", "NULL", json(nullptr)},
        ScalarCase{"QuotedNull", "'null'", json("null")}, ScalarCase{"True", "true", json(true)},
        ScalarCase{"YesCapitalised", "Yes", json(true)}, ScalarCase{"On", "on", json(true)},
        ScalarCase{"Y", "y", json(true)}, ScalarCase{"OffUpper", "OFF", json(false)},
        ScalarCase{"No", "no", json(false)}, ScalarCase{"DoubleQuotedNo", "\"no\"", json("no")},
        ScalarCase{"MixedCaseTrue", "tRue", json("tRue")}, ScalarCase{"Int", "42", json(42)},
        ScalarCase{"NegativeInt", "-17", json(-17)}, ScalarCase{"PlusInt", "+5", json(5)},
        ScalarCase{"Hex", "0x1F", json(31)}, ScalarCase{"Octal0o", "0o17", json(15)},
        ScalarCase{"OctalLeadingZero", "017", json(15)}, ScalarCase{"Binary", "0b101", json(5)},
        ScalarCase{"Underscores", "1_000", json(1000)}, ScalarCase{"LeadingZeroNotOctal", "08", json(8)},
        ScalarCase{"Float", "1.5", json(1.5)}, ScalarCase{"WholeFloat", "2.0", json(2)},
        ScalarCase{"Exponent", "1e3", json(1000)}, ScalarCase{"LeadingDot", ".5", json(0.5)},
        ScalarCase{"FloatOverflow", "1e400", json("1e400")},
        ScalarCase{"MaxUint64", "18446744073709551615", json(18446744073709551615ull)},
        ScalarCase{"QuotedInt", "'42'", json("42")}, ScalarCase{"StrTag", "!!str 42", json("42")},
        ScalarCase{"Version", "1.2.3", json("1.2.3")}, ScalarCase{"Date", "2024-01-02", json("2024-01-02")},
        ScalarCase{"BadHex", "0xZZ", json("0xZZ")}, ScalarCase{"LiteralBlock", "|\n  line\n", json("line\n")},
        ScalarCase{"FlowSequence", "[a, 1, {b: off}]", json::parse(R"(["a",1,{"b":false}])")},
        // Decimal floats: sign, digits, an optional fraction, an optional exponent.
        ScalarCase{"PlusLeadingDot", "+.5", json(0.5)}, ScalarCase{"MinusLeadingDot", "-.5", json(-0.5)},
        ScalarCase{"TrailingDot", "1.", json(1)}, ScalarCase{"TrailingDotExponent", "1.e2", json(100)},
        ScalarCase{"LeadingDotNegativeExponent", ".5e-1", json(0.05)},
        ScalarCase{"UnderscoreFloat", "1_0.5", json(10.5)}, ScalarCase{"UpperExponent", "-1.5E+2", json(-150)},
        ScalarCase{"FloatUnderflow", "1e-999", json(0)}, ScalarCase{"DotExponentOnly", ".e5", json(".e5")},
        ScalarCase{"ExponentNoDigits", "1e", json("1e")}, ScalarCase{"ExponentSignNoDigits", "1e+", json("1e+")},
        ScalarCase{"MinusLetter", "-x", json("-x")}, ScalarCase{"TwoSigns", "+-1", json("+-1")},
        ScalarCase{"TwoDots", "1.5.", json("1.5.")}, ScalarCase{"DotUnderscore", "._5", json("._5")},
        ScalarCase{"FractionUnderscore", ".5_0", json(".5_0")}, ScalarCase{"SignDot", "+.", json("+.")},
        ScalarCase{"Dot", ".", json(".")}, ScalarCase{"TwoExponents", "1e5e5", json("1e5e5")},
        ScalarCase{"TrailingLetter", "1.5x", json("1.5x")}, ScalarCase{"DotSpace", ". 5", json(". 5")},
        ScalarCase{"SpaceBeforeExponent", "1 e5", json("1 e5")}),
    [](const ::testing::TestParamInfo<ScalarCase>& info) { return info.param.name; });

TEST(YAMLToJSONTest, KeysMergesAndDocuments) {
  // The merge brings a and b into "derived", where its own b: 3 wins over the merged 2. Keys are
  // typed like values before they become strings, so 1 gives "1", y gives "true" and ~ gives
  // "null". The value t is no boolean word and stays text.
  auto doc = YAMLToJSON("---\nbase: &b {a: 1, b: 2}\nderived:\n  <<: *b\n  b: 3\n1: one\ny: t\n~: 'n'\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(*doc, json::parse(R"({"base":{"a":1,"b":2},"derived":{"a":1,"b":3},"1":"one","true":"t","null":"n"})"));
  // A section with nothing but a comment is no error; it yields null.
  auto empty = YAMLToJSON("# only a comment\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
}

TEST(YAMLToJSONTest, Failures) {
  EXPECT_FALSE(YAMLToJSON("a: [1, 2\n").ok());
  // The lone dash is a sequence by itself, so the mapping after it is counted as a second
  // document.
  EXPECT_EQ(YAMLToJSON("-\napiVersion: v1\nkind: X\n").error().Text(),
            "yaml: more than one document in a manifest section");
  // JSON has no way to write NaN, so this is refused instead of being turned into null or text.
  auto nan = YAMLToJSON("v: .nan\n");
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: .nan");
  // A plain abc would be text, but the explicit tag demands an integer and rules out that
  // fallback.
  auto tagged = YAMLToJSON("v: !!int abc\n");
  ASSERT_FALSE(tagged.ok());
  EXPECT_EQ(tagged.error().Text(), "yaml: cannot decode !!int `abc`");
}

// Inputs on which the YAML library's loader would loop for ever, taking memory all along: a
// token that cannot start a node, at the top level, after or instead of a document.
TEST(YAMLToJSONTest, StrayTopLevelTokensFailInsteadOfLooping) {
  // Positions count from 1 and point at the stray comma: in "{a: b}," it is the seventh character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {",", "yaml: line 1, column 1: did not find expected node content"},
      {",]", "yaml: line 1, column 1: did not find expected node content"},
      {", a", "yaml: line 1, column 1: did not find expected node content"},
      {"\"a\",", "yaml: line 1, column 4: did not find expected node content"},
      {"[a],", "yaml: line 1, column 4: did not find expected node content"},
      {"{a: b},", "yaml: line 1, column 7: did not find expected node content"},
  };
  for (const auto& [yaml, error] : cases) {
    auto doc = YAMLToJSON(yaml);
    ASSERT_FALSE(doc.ok()) << yaml;
    EXPECT_EQ(doc.error().Text(), error) << yaml;
  }
  // After a first document, the count stops at two before the parser can get stuck.
  for (const std::string yaml : {"a\n---\nb\n---\nc\n", "kind: X\n---\n,\n", "kind: X\n---\n,,,,\n"}) {
    EXPECT_EQ(YAMLToJSON(yaml).error().Text(), "yaml: more than one document in a manifest section") << yaml;
  }
}

// Aliases are copies in JSON: documents that expand to too many nodes or too much text fail.
TEST(YAMLToJSONTest, AliasExpansionIsBounded) {
  // Ten anchors, a to j, each hold ten entries, and each from b on refers ten times to the one
  // before. Expanded, a has 10 scalars, b has 100 and j has 10^10, from a source of well under a
  // kilobyte.
  std::string nodes = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    nodes += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) nodes += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    nodes += "]\n";
  }
  // This one stays small in nodes and grows in text: c expands to 16 * 16 * 16 = 4096 copies of a
  // 64 KiB string, or 256 MiB. A limit on the node count alone could miss it.
  std::string text = "s: &s \"" + std::string(1 << 16, 'x') + "\"\n";
  for (char c = 'a'; c <= 'c'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 16; ++i) text += std::string(i ? ", " : "") + "*" + (c == 'a' ? 's' : static_cast<char>(c - 1));
    text += "]\n";
  }
  // The last two inputs refer to a node from within itself, so their expansion has no end. Either
  // limit may stop an input first, which is why both messages are accepted.
  for (const std::string& yaml : {nodes, text, std::string("&a [*a, *a]"), std::string("&a {k: *a}")}) {
    auto doc = YAMLToJSON(yaml);
    ASSERT_FALSE(doc.ok()) << yaml.substr(0, 60);
    EXPECT_TRUE(doc.error().Text() == "yaml: document is too large" || doc.error().Text() == "yaml: exceeded max depth")
        << doc.error().Text();
  }
  // A large document without aliases stays within bounds, and so do a few references to a long text.
  std::string many = "v: [1";
  for (int i = 1; i < 100000; ++i) many += ",1";
  auto large = YAMLToJSON(many + "]\n");
  ASSERT_TRUE(large.ok()) << large.error().Text();
  EXPECT_EQ((*large)["v"].size(), 100000u);
  // The text appears four times in the result, 256 KiB in all, which must remain allowed.
  auto fine = YAMLToJSON("s: &s \"" + std::string(1 << 16, 'x') + "\"\nt: [*s, *s, *s]\n");
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ((*fine)["t"][2].get<std::string>().size(), 1u << 16);
}

// Inputs of 64 KiB and more: long scalars are scanned, deep nesting fails.
TEST(YAMLToJSONTest, LongInputs) {
  const std::string digits(1 << 16, '1');
  // Integers too long for 64 bits become text and are not rounded, in decimal and in hexadecimal.
  // A long fraction is still a number and rounds to the nearest double. A huge positive exponent
  // overflows and stays text; a huge negative one gives 0.
  const std::vector<std::pair<std::string, json>> scalars = {
      {digits, json(digits)},
      {"0." + digits, json(0.1111111111111111)},
      {"1e" + digits, json("1e" + digits)},
      {"1e-" + digits, json(0)},
      {"." + digits + "x", json("." + digits + "x")},
      {std::string(1 << 16, '_'), json(std::string(1 << 16, '_'))},
      {"0x" + std::string(1 << 16, 'f'), json("0x" + std::string(1 << 16, 'f'))},
  };
  for (const auto& [scalar, want] : scalars) {
    auto doc = YAMLToJSON("v: " + scalar + "\n");
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    EXPECT_EQ((*doc)["v"], want) << scalar.substr(0, 40);
  }
  std::string dashes;
  // Each "- " opens another sequence inside the one before, so a single line nests 30000 levels
  // deep. The run of commas below is different: it has no depth and fails as a stray token.
  for (int i = 0; i < 30000; ++i) dashes += "- ";
  for (const std::string& yaml :
       {std::string(1 << 16, '['), std::string(1 << 16, '{'), dashes + "a\n", std::string(1 << 16, ',')}) {
    EXPECT_FALSE(YAMLToJSON(yaml).ok()) << yaml.substr(0, 40);
  }
}

TEST(DecodeUnstructuredTest, NeedsAnObjectWithKind) {
  // Null and an empty kind both count as a missing kind, and the message quotes the JSON it was
  // given. An array and a kind that is no string get errors of their own.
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
