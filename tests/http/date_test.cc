// HTTP dates: the three forms a recipient accepts, and texts that are not dates.
#include "http/date.h"

#include <gtest/gtest.h>

namespace zorn::http {
namespace {

using std::chrono::system_clock;

TEST(HTTPDateTest, ParsesEachFormToTheSameTime) {
  const system_clock::time_point want = system_clock::from_time_t(784111777);  // 1994-11-06T08:49:37Z
  // The second form has a two-digit year, where 94 must become 1994; the third names no zone and
  // is read as GMT.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHTTPDate(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, want) << text;
  }
  // The 999 milliseconds are dropped, not rounded up to 08:49:38.
  EXPECT_EQ(FormatHTTPDate(want + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HTTPDateTest, RefusesWhatIsNotADate) {
  for (const char* text :
       {"", "Sun, 06 Nov 1994", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 CET", "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(text).has_value()) << text;
  }
  // The length of 30 takes in the 29 date characters and the NUL after them; without it the view
  // would end before the NUL and hold a valid date.
  EXPECT_FALSE(ParseHTTPDate(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30)).has_value());
}

}  // namespace
}  // namespace zorn::http
