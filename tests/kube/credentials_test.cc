/*
 * Checks how Kubernetes timestamps are parsed and how a credential plugin's answers are judged and
 * reused. The timestamp cases call the parser directly. The plugin cases start a real shell script
 * through ScriptedPlugin: Make writes the answer and empties the run count, Get starts the script,
 * and Runs then tells how often it ran. One ScriptedPlugin serves a whole table of cases, so Make
 * has to come before each case's Get, and the plugin object has to outlive the credentials it
 * hands out.
 */
#include "kube/credentials.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;

struct TimeCase {
  std::string text;
  std::optional<int64_t> nanos_since_epoch;  // nullopt: refused
};

// Counts from the clock's epoch, so earlier times are negative: one second before 1970 gives
// -1000000000.
int64_t Nanos(Clock::time_point t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

TEST(ParseRFC3339Test, Cases) {
  // The clock's own limits serve as the expected values for clamped times, so the table needs no
  // hand-written extremes.
  const int64_t k_max = Nanos(Clock::time_point::max());
  const int64_t k_min = Nanos(Clock::time_point::min());
  // An offset is subtracted to reach UTC: 09:30 at +01:30 and 06:00 at -02:00 are both 08:00Z,
  // hence the same number three times. Digits past the ninth of a fraction are dropped, as
  // .123456789123 shows. A small "z" is accepted but a small "t" is not. The two inputs with 65536
  // fraction digits differ in more than the digit: only the one with a closing "Z" is a complete
  // timestamp.
  const TimeCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.5Z", 500000000},
      {"1970-01-01T00:00:01.123456789123Z", 1123456789},
      {"2026-12-16T08:00:00z", 1797408000000000000},
      {"2026-12-16T09:30:00+01:30", 1797408000000000000},
      {"2026-12-16T06:00:00-02:00", 1797408000000000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
      {"1969-12-31T23:59:59Z", -1000000000},
      // Beyond the years the clock holds (about 1677 to 2262): later is "never", earlier is long past.
      {"2262-04-11T23:47:16Z", k_max},
      {"9999-12-31T23:59:59Z", k_max},
      {"9999-12-31T23:59:59-23:59", k_max},
      {"1677-09-21T00:12:43Z", k_min},
      {"0000-01-01T00:00:00Z", k_min},
      {"0001-01-01T00:00:00+23:59", k_min},
      // Malformed or out of range.
      {"", std::nullopt},
      {"2026-12-16", std::nullopt},
      {"2026-12-16T08:00:00", std::nullopt},
      {"2026-12-16 08:00:00Z", std::nullopt},
      {"2026-12-16t08:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:60:00Z", std::nullopt},
      {"2026-01-01T00:00:60Z", std::nullopt},
      {"-026-01-01T00:00:00Z", std::nullopt},
      {"+2026-01-01T00:00:00Z", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00+1:00", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00+01:60", std::nullopt},
      {"2026-01-01T00:00:00+-1:00", std::nullopt},
      {"2026-01-01T00:00:00ZZ", std::nullopt},
      {"2026-01-01T00:00:00." + std::string(1 << 16, '9'), std::nullopt},
      {"2026-01-01T00:00:00." + std::string(1 << 16, '0') + "Z", 1767225600000000000},
  };
  for (const TimeCase& c : cases) {
    auto t = ParseRFC3339(c.text);
    // Both sides must agree on refusal before either value is read. The text is cut to 40
    // characters because two of the inputs are over 65,000 long.
    ASSERT_EQ(t.has_value(), c.nanos_since_epoch.has_value()) << c.text.substr(0, 40);
    if (t) {
      EXPECT_EQ(Nanos(*t), *c.nanos_since_epoch) << c.text.substr(0, 40);
    }
  }
}

// A plugin that prints a prepared answer and counts its runs.
class ScriptedPlugin {
  // A copy would hold the same directory, and the first destructor to run would delete it under
  // the other.
  ScriptedPlugin(const ScriptedPlugin&) = delete;
  ScriptedPlugin& operator=(const ScriptedPlugin&) = delete;

 public:
  ScriptedPlugin() {
    // mkdtemp overwrites the six X characters in place, so it needs a named, writable string.
    std::string tmpl = (fs::temp_directory_path() / "zorn-exec-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~ScriptedPlugin() { fs::remove_all(dir_); }
  // Replaces the answer on disk, so credentials made earlier from the same plugin would print the
  // new one too. The temporary stream closes at the end of its statement, which puts the answer on
  // disk before the script can run.
  ExecCredentials Make(const std::string& answer) {
    std::ofstream(dir_ + "/answer") << answer;
    // Truncating creates the file or drops the previous case's lines, so each case counts from
    // zero.
    std::ofstream(dir_ + "/runs", std::ios::trunc).flush();
    ExecConfig c;
    c.api_version = "client.authentication.k8s.io/v1beta1";
    c.command = "/bin/sh";
    // With "sh -c" the argument after the script becomes $0. The directory arrives that way
    // instead of being pasted into the script text, and the quotes keep a path with blanks in one
    // piece.
    c.args = {"-c", "cat \"$0/answer\"; echo run >> \"$0/runs\"", dir_};
    c.interactive_mode = "Never";
    return ExecCredentials(c, "https://h", "");
  }
  // Each run appends one line, so the line count is the run count; it is 0 right after Make.
  int Runs() const {
    std::ifstream in(dir_ + "/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  std::string dir_;
};

// An object left open after a comma: a case adds its last member and the closing brace. The
// version equals the one Make configures, so these answers get past the version check and fail, if
// at all, on what follows.
const std::string kHead = R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)";

// Answers of the wrong shape fail with a fixed text that never quotes the answer (a token).
TEST(ExecCredentialsTest, AnswersOfTheWrongShape) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // An apiVersion that is not a string is reported as an empty version, so that message ends in a
  // blank. The last two cases hold 65536 brackets: left open after a complete object they are a
  // parse error, while properly closed they parse and are refused for their shape.
  const Case cases[] = {
      {R"({"kind":"ExecCredential","status":{"token":"s3cr3t)",
       "decoding stdout: couldn't get version/kind; json parse error"},
      {"s3cr3t", "decoding stdout: couldn't get version/kind; json parse error"},
      {"\"s3cr3t\\u00\"", "decoding stdout: couldn't get version/kind; json parse error"},
      {R"(["s3cr3t"])", "decoding stdout: the plugin did not return an ExecCredential"},
      {R"({"kind":1,"status":{"token":"s3cr3t"}})", "decoding stdout: the plugin did not return an ExecCredential"},
      {R"({"kind":["ExecCredential"]})", "decoding stdout: the plugin did not return an ExecCredential"},
      {R"({"kind":"ExecCredential","apiVersion":{"v":1},"status":{"token":"s3cr3t"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1beta1, plugin returned version "},
      {kHead + R"("status":"s3cr3t"})", "exec plugin didn't return a status field"},
      {kHead + R"("status":{"token":["s3cr3t"]}})", "exec plugin didn't return a token or cert/key pair"},
      {kHead + R"("status":{"clientKeyData":"s3cr3t"}})",
       "exec plugin returned only certData or keyData, expected both"},
      {kHead + R"("status":{"token":"s3cr3t","expirationTimestamp":"s3cr3t"}})",
       "exec plugin returned an invalid expirationTimestamp"},
      {kHead + R"("status":{"token":"s3cr3t","expirationTimestamp":"2026-02-30T00:00:00Z"}})",
       "exec plugin returned an invalid expirationTimestamp"},
      {kHead + R"("status":{"token":"s3cr3t"}})" + std::string(1 << 16, '['),
       "decoding stdout: couldn't get version/kind; json parse error"},
      {std::string(1 << 16, '[') + std::string(1 << 16, ']'),
       "decoding stdout: the plugin did not return an ExecCredential"},
  };
  ScriptedPlugin plugin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    ExecCredentials creds = plugin.Make(c.answer);
    auto got = creds.Get(base::Context::Background());
    ASSERT_FALSE(got.ok());
    // Comparing the whole text also proves that no part of the answer slipped into it.
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Expiry times outside the clock's years are clamped: far future never expires, far past is
// always expired (the plugin runs again on each use).
TEST(ExecCredentialsTest, ExpiryOutsideTheClockRange) {
  struct Case {
    std::string expiry;
    int runs_after_three_gets;
  };
  const Case cases[] = {{"9999-12-31T23:59:59Z", 1},
                        {"2262-04-12T00:00:00Z", 1},
                        {"0001-01-01T00:00:00Z", 3},
                        {"1600-01-01T00:00:00Z", 3}};
  ScriptedPlugin plugin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    // Made once per case, outside the loop below, so that an answer kept by the first Get can
    // serve the next two.
    ExecCredentials creds =
        plugin.Make(kHead + R"("status":{"token":"tok","expirationTimestamp":")" + c.expiry + "\"}}");
    // A fixed time, 20440 days after the epoch (18 December 2025), lies between the far future and
    // far past expiries, so the result does not depend on the day the test runs.
    creds.SetClock([] { return Clock::time_point(std::chrono::hours(24 * 365 * 56)); });
    for (int i = 0; i < 3; ++i) {
      auto got = creds.Get(base::Context::Background());
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->bearer_token, "tok");
    }
    EXPECT_EQ(plugin.Runs(), c.runs_after_three_gets);
  }
}

}  // namespace
}  // namespace zorn::kube
