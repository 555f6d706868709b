/*
 * Checks that JSON parse failures are reported by kind and byte offset without repeating the
 * input, which may hold a token. The table drives ParseJSON through its failures, a second test
 * covers a good document, and the last one feeds JSONSyntaxError an exception caught straight from
 * the library.
 */
#include "kube/json_error.h"

#include <string>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

TEST(ParseJSON, ErrorsSayKindAndOffsetButNeverQuoteTheInput) {
  // For input that is cut short the offset is the input's length: 16 bytes up to the colon plus 12
  // of the open string give 28. For a syntax error it is the zero-based place of the byte that
  // cannot stand there: in the raw line break case six bytes precede the value and six letters
  // fill it, so the break is byte 12.
  const struct {
    std::string name;
    std::string input;
    std::string error;
  } cases[] = {
      {"cut short in a string", R"({"access_token":"s3cr3t-part)", "unexpected end of JSON input at byte offset 28"},
      {"cut short after a member", R"({"access_token":"s3cr3t-part")",
       "unexpected end of JSON input at byte offset 29"},
      {"cut short in a literal", R"({"a":"s3cr3t","b":tru)", "unexpected end of JSON input at byte offset 21"},
      {"nothing", "", "unexpected end of JSON input at byte offset 0"},
      {"blanks only", "  \n", "unexpected end of JSON input at byte offset 3"},
      {"raw line break in a string", "{\"a\":\"s3cr3t\nx\"}", "syntax error at byte offset 12"},
      {"bad escape", R"({"a":"s3cr3t\q"})", "syntax error at byte offset 13"},
      {"lone surrogate", R"({"a":"s3cr3t\ud800"})", "syntax error at byte offset 18"},
      {"invalid UTF-8", "{\"a\":\"s3cr3t\xff\"}", "syntax error at byte offset 12"},
      {"bare word", "s3cr3t", "syntax error at byte offset 0"},
      {"trailing text", R"({"a":1} s3cr3t)", "syntax error at byte offset 8"},
      {"missing colon", R"({"s3cr3t" 1})", "syntax error at byte offset 10"},
      {"number too large", R"({"s3cr3t":1e99999})", "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseJSON(c.input);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Text(), c.error);
    EXPECT_EQ(doc.error().Text().find("s3cr3t"), std::string::npos);
  }
}

TEST(ParseJSON, ParsesDocuments) {
  auto doc = ParseJSON(R"({"access_token":"t","n":[1,2.5,null,true]})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ((*doc)["access_token"], "t");
  EXPECT_EQ((*doc)["n"].size(), 4u);
}

// The text made from the library's exception, for callers that parse on their own.
TEST(JSONSyntaxError, UsesOnlyTheOffset) {
  const std::string input = R"({"token":"s3cr3t)";
  try {
    auto doc = nlohmann::json::parse(input);
    FAIL() << "parsed " << doc.dump();
  } catch (const nlohmann::json::parse_error& e) {
    // Shows that the library's own message does quote the input; without this the exact comparison
    // below would prove little.
    ASSERT_NE(std::string(e.what()).find("s3cr3t"), std::string::npos);  // what we must not pass on
    EXPECT_EQ(JSONSyntaxError(e, input.size()).Text(), "unexpected end of JSON input at byte offset 16");
  }
}

}  // namespace
}  // namespace zorn::kube
