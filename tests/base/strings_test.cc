/*
 * Pins the text helpers byte for byte: quoting with escapes, case-insensitive comparison, ASCII
 * lowering and trimming, and the shortest decimal form of floats. Many inputs are written as raw
 * UTF-8 bytes, because the results depend on whether a sequence is valid and printable.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <utility>

namespace zorn::base {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\rd\ae\bf\fg\vh", R"("a\tb\nc\rd\ae\bf\fg\vh")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"trunc\xE2\x98", R"("trunc\xe2\x98")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(EqualFoldTest, FoldsCase) {
  EXPECT_TRUE(EqualFold("workload", "WORKLOAD"));
  EXPECT_TRUE(EqualFold("WorkLoad", "workload"));
  // The Kelvin sign takes three bytes and folds to a one-byte k, so equal strings can differ in
  // byte length and a length check cannot reject early.
  EXPECT_TRUE(EqualFold("wor\xE2\x84\xAAload", "workload"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("workload", "management"));
  EXPECT_FALSE(EqualFold("workload", "workloads"));
  EXPECT_FALSE(EqualFold("workload ", "workload"));
  EXPECT_EQ(ToLowerASCII("JSON-Text"), "json-text");
}

TEST(TrimSpaceTest, TrimsASCIIWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\v\f\rtoken \t\n\v\f\r", "token"},   {"a b\tc", "a b\tc"}, {" \t\r\n", ""}, {"", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

}  // namespace
}  // namespace zorn::base

namespace zorn::base {
namespace {

// The second argument is the decimal exponent at which exponent notation begins: 1e6 has exponent
// 6, so a limit of 6 gives 1e+06 and a limit of 21 gives 1000000. On the small side 0.0001 stays
// plain and 0.00001 switches.
TEST(FormatFloatTest, ShortestForms) {
  EXPECT_EQ(FormatFloat(1.1, 6), "1.1");
  EXPECT_EQ(FormatFloat(0, 6), "0");
  EXPECT_EQ(FormatFloat(2.0, 6), "2");
  EXPECT_EQ(FormatFloat(123456, 6), "123456");
  EXPECT_EQ(FormatFloat(1e6, 6), "1e+06");
  EXPECT_EQ(FormatFloat(1e6, 21), "1000000");
  EXPECT_EQ(FormatFloat(0.0001, 6), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001, 6), "1e-05");
  EXPECT_EQ(FormatFloat(-2.5e21, 21), "-2.5e+21");
}

}  // namespace
}  // namespace zorn::base
