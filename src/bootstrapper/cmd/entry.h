// Helpers of the entry point: the fatal-error exit, the step in progress and the Pod name.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace zorn::bootstrapper::cmd {

// Writes one line to standard error, "<message> <error text>", and ends the process with exit
// status 1 at once (no clean-up runs).
[[noreturn]] void ExitWithError(const base::Error& err, std::string_view message);

// Does nothing when `st` succeeded; otherwise exitWithError.
void ExitIfError(const base::Status& st, std::string_view message);

template <typename T>
void ExitIfError(const base::Result<T>& r, std::string_view message) {
  if (!r.ok()) ExitWithError(r.error(), message);
}

// The line exitWithError writes, newline included.
std::string FatalLine(const base::Error& err, std::string_view message);

// The error text of a failure that is not an error value (an exception that escaped, or
// std::terminate). What the exception said is never shown: it may quote secret input.
inline constexpr const char* kUnexpectedError = "unexpected internal error";

// Names the step now running by the message of its fatal line ("attach workload cluster").
// `message` must outlive the process (a literal). Until the first call it is "failed to build
// bootstrapper context".
void EnterStep(const char* message);
const char* CurrentStep();

// Ends the process like exitWithError with the current step's message and kUnexpectedError.
[[noreturn]] void ExitUnexpected();

// Makes std::terminate, on any thread, end the process through exitUnexpected (status 1, one
// line of the usual form) instead of aborting.
void InstallTerminateHandler();

// The environment variable "POD_NAME" of `env`; "-" when it is unset or empty.
std::string GetPodName(const base::Environment& env);

}  // namespace zorn::bootstrapper::cmd
