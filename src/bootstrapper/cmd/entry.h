// Helpers of the entry point: the fatal-error exit and the Pod name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorn::bootstrapper::cmd {

// Writes one line to standard error, "<message> <error text>", and ends the process with exit
// status 1 at once (no clean-up runs).
[[noreturn]] void exitWithError(const base::Error& err, std::string_view message);

// Does nothing when `st` succeeded; otherwise exitWithError.
void exitIfError(const base::Status& st, std::string_view message);

template <typename T>
void exitIfError(const base::Result<T>& r, std::string_view message) {
  if (!r.ok()) exitWithError(r.error(), message);
}

// The line exitWithError writes, newline included.
std::string FatalLine(const base::Error& err, std::string_view message);

// The environment variable "POD_NAME"; "-" when it is unset or empty.
std::string GetPodName();

}  // namespace zorn::bootstrapper::cmd
