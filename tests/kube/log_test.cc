/*
 * Checks how the text is taken out of a warning header and where log lines go.
 */
#include "kube/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

TEST(LogTest, WarningTextTakesTheQuotedText) {
  EXPECT_EQ(WarningText(R"(299 - "batch/v1beta1 CronJob is deprecated in v1.21+")"),
            "batch/v1beta1 CronJob is deprecated in v1.21+");
  // Escapes are undone and the quoted date after the text is ignored.
  EXPECT_EQ(WarningText(R"(299 - "say \"hi\"" "Wed, 16 Dec 2026 08:00:00 GMT")"), "say \"hi\"");
  EXPECT_EQ(WarningText("plain words"), "plain words");
  EXPECT_EQ(WarningText(R"(299 - "unterminated)"), R"(299 - "unterminated)");
}

TEST(LogTest, LinesGoToTheInstalledOutputUntilReset) {
  std::vector<std::string> lines;
  SetLogOutput([&](std::string_view l) { lines.emplace_back(l); });
  LogLine("Warning: one");
  LogLine("Warning: two");
  // The installed function refers to the local vector, so it must be removed before the test
  // returns; later lines then go to stderr.
  SetLogOutput(nullptr);
  testing::internal::CaptureStderr();
  LogLine("to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"Warning: one", "Warning: two"}));
}

}  // namespace
}  // namespace zorn::kube
