/*
 * Ends the process with one line on standard error and status 1. Error values go straight to
 * ExitWithError, while the terminate handler goes through ExitUnexpected, which takes its message
 * from the step last named by EnterStep.
 */
#include "bootstrapper/cmd/entry.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace zorn::bootstrapper::cmd {

namespace {

// Atomic because std::terminate may read it on a thread other than the one naming the steps.
std::atomic<const char*> current_step{"failed to build bootstrapper context"};

}  // namespace

std::string FatalLine(const base::Error& err, std::string_view message) {
  return std::string(message) + " " + err.Text() + "\n";
}

void ExitWithError(const base::Error& err, std::string_view message) {
  // _Exit need not flush any stream, so buffered output is pushed out first or it could be lost.
  std::cout.flush();
  std::fflush(nullptr);
  const std::string line = FatalLine(err, message);
  size_t done = 0;
  // write may take only part of the line: if 10 of 30 bytes go out, the next pass starts at byte
  // 10 with 20 left.
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::_Exit(1);
}

void ExitIfError(const base::Status& st, std::string_view message) {
  if (!st.ok()) ExitWithError(st.error(), message);
}

void EnterStep(const char* message) { current_step.store(message); }

const char* CurrentStep() { return current_step.load(); }

void ExitUnexpected() { ExitWithError(base::Error(kUnexpectedError), CurrentStep()); }

void InstallTerminateHandler() {
  std::set_terminate([] { ExitUnexpected(); });
}

std::string GetPodName(const base::Environment& env) {
  std::string name = env.GetOrEmpty("POD_NAME");
  return name.empty() ? "-" : name;
}

}  // namespace zorn::bootstrapper::cmd
