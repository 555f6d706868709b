// Runs a program as a child process for end-to-end tests: arguments, a controlled environment,
// standard input closed, standard output and error captured, a time limit, signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorn::testfakes {

struct ProcessResult {
  int exit_code = -1;      // -1 when ended by a signal or not finished
  int term_signal = 0;     // the signal that ended it, 0 otherwise
  bool timed_out = false;  // killed by Wait's time limit
  std::string out;
  std::string err;
};

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> args;  // without the program name
    // The child's whole environment. PATH, HOME and the sanitizer option variables of the
    // test's own environment are added unless given here.
    std::map<std::string, std::string> env;
    std::optional<std::string> working_dir;
  };

  Subprocess() = default;
  ~Subprocess();  // kills and reaps a child still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts `program`; false (with errno set) when it could not be started.
  bool Start(const std::string& program, const Options& opts);
  // Reads output until standard output contains `text` or the time passes; true when found.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool Signal(int signo);
  // Reads all output and waits for the end; kills the child with SIGKILL when `timeout` passes.
  ProcessResult Wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

  // Start + Wait.
  static ProcessResult Run(const std::string& program, const Options& opts,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  // Reads what is available within `timeout`; false when both streams have ended.
  bool Pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace zorn::testfakes
