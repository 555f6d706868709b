// Runs part of a test in a child process with environment variables of its own, so that the
// test runner's environment never changes. For checks that a library's own reading of the
// environment has no effect on us.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::testfakes {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Runs `body` in a re-executed copy of the test binary with `variables` set. The child's failed
// expectations are reported on its output and make it end with status 1, which fails the test
// here. `clean_up` runs in the child before it ends (the child skips the suite's tear-down).
inline void ExpectInChildProcess(const Variables& variables, const std::function<void()>& body,
                                 const std::function<void()>& clean_up = {}) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
        body();
        const bool failed = ::testing::Test::HasFailure();
        if (clean_up) clean_up();
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zorn::testfakes
