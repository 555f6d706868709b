#include "logconfig/json_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::logconfig {
namespace {

TEST(DumpJSONTest, ReplacesBytesThatAreNotUTF8) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string literal
    bool hostile;      // the library's strict dump throws on it
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\"", false},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", false},  // valid UTF-8 stays as it is
      {"q\"\\\n\x01", "\"q\\\"\\\\\\n\\u0001\"", false},                     // the usual escapes
      {"Bad gateway \xe9", "\"Bad gateway \xef\xbf\xbd\"", true},            // Latin-1 at the end
      {"\xe9t\xe9", "\"\xef\xbf\xbdt\xef\xbf\xbd\"", true},                  // a lead byte, then ASCII
      {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\"", true},                    // bytes never valid
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", true},                    // an overlong '/'
      {"\xe2\x82", "\"\xef\xbf\xbd\"", true},                                // a character cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJSON(nlohmann::json(c.in)), c.want) << c.in;
    EXPECT_EQ(DumpJSON(nlohmann::ordered_json(c.in)), c.want) << c.in;
    if (c.hostile) {
      EXPECT_THROW((void)nlohmann::json(c.in).dump(), nlohmann::json::type_error) << c.in;
    }
  }
}

TEST(DumpJSONTest, ReplacesInKeysAndNestedValues) {
  nlohmann::json j = {{"message", "a\xe9"}, {"k\xff", {1, "\xe9", true}}};
  EXPECT_EQ(DumpJSON(j), "{\"k\xef\xbf\xbd\":[1,\"\xef\xbf\xbd\",true],\"message\":\"a\xef\xbf\xbd\"}");
  nlohmann::ordered_json o = {{"z", "\xe9"}, {"a", nullptr}};
  EXPECT_EQ(DumpJSON(o), "{\"z\":\"\xef\xbf\xbd\",\"a\":null}");
}

TEST(ParseErrorTextTest, SaysWhereAndWhatButNeverQuotesTheInput) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"s3cr3t-tok)",
       "parse error at line 1, column 28: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"access_token":s3cr3t})",
       "parse error at line 1, column 17: syntax error while parsing value - invalid literal"},
      {"{\"access_token\":\"s3cr3t\xff\"}",
       "parse error at line 1, column 24: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {R"({"access_token":"s3cr3t")",
       "parse error at line 1, column 25: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal"},
  };
  for (const auto& c : cases) {
    try {
      nlohmann::json parsed = nlohmann::json::parse(c.in);
      ADD_FAILURE() << "parsed: " << c.in << " as " << parsed.type_name();
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(ParseErrorText(e), c.want) << e.what();
      EXPECT_EQ(ParseErrorText(e).find("s3cr3t"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zorn::logconfig
