/*
 * Checks how the bootstrapper ends on failure and how it names its Pod. A failed status is printed
 * as one line, the step followed by the error, and the process exits with status 1. Exceptions and
 * std::terminate give the same shape of line, built from the step recorded by EnterStep. The exit
 * checks run in death-test children, so steps and handlers set there do not reach later checks.
 */
#include "bootstrapper/cmd/entry.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cmd {
namespace {

TEST(EntryTest, ExitIfErrorWritesOneLineAndExitsOne) {
  base::Error err = base::Error("connection refused").Wrapped("dial");
  EXPECT_EQ(FatalLine(err, "failed to build bootstrapper context"),
            "failed to build bootstrapper context dial: connection refused\n");
  // Successful values must return normally: an exit here, outside EXPECT_EXIT, would end the test
  // binary itself.
  ExitIfError(base::Ok(), "not reached");
  ExitIfError(base::Result<int>(3), "not reached");
  EXPECT_EXIT(ExitIfError(base::Status(err), "failed to build bootstrapper context"), ::testing::ExitedWithCode(1),
              "^failed to build bootstrapper context dial: connection refused\n$");
  EXPECT_EXIT(ExitIfError(base::Result<int>(base::Error("boom")), "attach workload cluster"),
              ::testing::ExitedWithCode(1), "^attach workload cluster boom\n$");
}

TEST(EntryTest, AnEscapedExceptionEndsWithTheStepsLineAndStatusOne) {
  // The step before any EnterStep call, which ExitUnexpected prints below.
  EXPECT_STREQ(CurrentStep(), "failed to build bootstrapper context");
  EXPECT_EXIT(ExitUnexpected(), ::testing::ExitedWithCode(1),
              "^failed to build bootstrapper context unexpected internal error\n$");
  // On another thread: std::terminate goes through the handler; the exception's own text,
  // which may quote secret input, is not shown.
  EXPECT_EXIT(
      {
        InstallTerminateHandler();
        EnterStep("attach workload cluster");
        std::thread([] { throw std::runtime_error("token s3cr3t"); }).join();
      },
      ::testing::ExitedWithCode(1), "^attach workload cluster unexpected internal error\n$");
  EXPECT_EXIT(
      {
        InstallTerminateHandler();
        EnterStep("failed to setup event recorder");
        std::terminate();
      },
      ::testing::ExitedWithCode(1), "^failed to setup event recorder unexpected internal error\n$");
}

TEST(EntryTest, PodNameFallsBackToDash) {
  struct Case {
    std::string name;
    base::InMemoryEnvironment env;
    std::string want;
  } cases[] = {
      {"unset", base::InMemoryEnvironment(), "-"},
      {"empty", base::InMemoryEnvironment{{"POD_NAME", ""}}, "-"},
      {"set", base::InMemoryEnvironment{{"POD_NAME", "bootstrapper-0"}}, "bootstrapper-0"},
  };
  // An empty POD_NAME counts as unset, so both give "-".
  for (const Case& c : cases) EXPECT_EQ(GetPodName(c.env), c.want) << c.name;
}

}  // namespace
}  // namespace zorn::bootstrapper::cmd
