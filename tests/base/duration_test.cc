/*
 * Pins the text form of durations in both directions: parsing into a nanosecond count, the exact
 * error texts for rejected input, and formatting. The formatting cases are parsed back as well, so
 * the two functions must stay inverse on them to the nanosecond.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

using std::chrono::nanoseconds;

struct ParseCase {
  const char* in;
  int64_t want_ns;
};

TEST(DurationTest, ParsesValidForms) {
  // The micro unit may be spelled with the micro sign (C2 B5) or Greek mu (CE BC). The minimum has
  // a magnitude one above the maximum, so 9223372036854775808ns is valid only after a minus sign.
  // A fraction may have more digits than 64 bits can hold.
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"10s", 10'000'000'000},
      {"1m30s", 90'000'000'000},
      {"250ms", 250'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"+5s", 5'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"3\xC2\xB5s", 3'000},
      {"3\xCE\xBCs", 3'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.100000000000000000000h", 360'000'000'000},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.want_ns) << c.in;
  }
}

TEST(DurationTest, RejectsWithExactTexts) {
  // Overflow is reported as an invalid duration: 3000000h is 1.08e19 ns, above the limit of about
  // 9.22e18.
  const std::pair<const char*, const char*> cases[] = {
      {"10", "time: missing unit in duration \"10\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"\"1\"s", "time: invalid duration \"\\\"1\\\"s\""},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseDuration(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(DurationTest, FormatsShortestForm) {
  // Below one second the unit shrinks until the integer part is nonzero, so 1100 ns is written in
  // microseconds as 1.1. Once hours appear, zero minutes and seconds are written too.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {5'000'000'000, "5s"},
      {10'000'000'000, "10s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {4'000'000'001, "4.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), want);
    auto back = ParseDuration(want);
    ASSERT_TRUE(back.ok()) << want;
    EXPECT_EQ(back->count(), ns) << want;
  }
}

}  // namespace
}  // namespace zorn::base
