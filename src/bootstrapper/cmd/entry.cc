#include "bootstrapper/cmd/entry.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace zorn::bootstrapper::cmd {

namespace {

std::atomic<const char*> currentStep{"failed to build bootstrapper context"};

}  // namespace

std::string FatalLine(const base::Error& err, std::string_view message) {
  return std::string(message) + " " + err.Text() + "\n";
}

void exitWithError(const base::Error& err, std::string_view message) {
  std::cout.flush();
  std::fflush(nullptr);
  const std::string line = FatalLine(err, message);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::_Exit(1);
}

void exitIfError(const base::Status& st, std::string_view message) {
  if (!st.ok()) exitWithError(st.error(), message);
}

void EnterStep(const char* message) { currentStep.store(message); }

const char* CurrentStep() { return currentStep.load(); }

void exitUnexpected() { exitWithError(base::Error(kUnexpectedError), CurrentStep()); }

void InstallTerminateHandler() {
  std::set_terminate([] { exitUnexpected(); });
}

std::string GetPodName(const base::Environment& env) {
  std::string name = env.GetOrEmpty("POD_NAME");
  return name.empty() ? "-" : name;
}

}  // namespace zorn::bootstrapper::cmd
