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
      {"q\"\\\n\x01", "\"q\\\"\\\\\\n\\u0001\"", false},                    // the usual escapes
      {"Bad gateway \xe9", "\"Bad gateway \xef\xbf\xbd\"", true},           // Latin-1 at the end
      {"\xe9t\xe9", "\"\xef\xbf\xbdt\xef\xbf\xbd\"", true},                 // a lead byte, then ASCII
      {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\"", true},                   // bytes never valid
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", true},                   // an overlong '/'
      {"\xe2\x82", "\"\xef\xbf\xbd\"", true},                               // a character cut short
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

}  // namespace
}  // namespace zorn::logconfig
