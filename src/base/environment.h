// What the program reads from its surroundings: environment variables, the user database and
// files. main makes the one ProcessEnvironment and hands it to every reader; tests hand them an
// InMemoryEnvironment instead, so no test touches the process environment or the machine's files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zorn::base {

// The whole content of a file, or the system call that failed ("open" or "read") and its error
// number.
struct FileContent {
  std::string text;
  std::string failed_call;  // empty on success
  int error_number = 0;
  bool ok() const { return failed_call.empty(); }
};

class Environment {
 public:
  virtual ~Environment() = default;

  // The value of the variable `name`; none when it is unset.
  virtual std::optional<std::string> Get(const std::string& name) const = 0;
  // The value of the variable `name`; empty when it is unset.
  std::string GetOrEmpty(const std::string& name) const { return Get(name).value_or(std::string()); }

  // The home folder of the current user in the user database. Errors:
  // "user: lookup userid <uid>: <reason>", "user: unknown userid <uid>".
  virtual Result<std::string> UserHome() const = 0;

  // 0 when something exists at `path` and can be examined (stat succeeds); otherwise the error
  // number of stat (ENOENT when nothing is there).
  virtual int Stat(const std::string& path) const = 0;

  // The whole content of the file at `path`.
  virtual FileContent ReadFile(const std::string& path) const = 0;
};

// "<call> <path>: <reason>", the system's reason for `error_number` in lower case
// ("stat /x: no such file or directory").
Error PathError(std::string_view call, const std::string& path, int error_number);

// The process's own environment, the real user database and the real files. The only reader
// of the process environment in the program.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> Get(const std::string& name) const override;
  Result<std::string> UserHome() const override;
  int Stat(const std::string& path) const override;
  FileContent ReadFile(const std::string& path) const override;
};

// Variables, a home folder and files held in memory. A folder exists when a file lies below it;
// examining a path below a file fails with ENOTDIR and reading a folder with EISDIR, as on disk.
// Until SetUserHome is called the user database knows no user ("user: unknown userid 0").
class InMemoryEnvironment final : public Environment {
 public:
  InMemoryEnvironment() = default;
  InMemoryEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  InMemoryEnvironment& Set(const std::string& name, std::string value);
  InMemoryEnvironment& Unset(const std::string& name);
  InMemoryEnvironment& SetFile(const std::string& path, std::string content);
  // Makes the system call `call` ("stat", "open" or "read") fail on `path` with `error_number`.
  InMemoryEnvironment& FailFile(const std::string& path, std::string call, int error_number);
  InMemoryEnvironment& SetUserHome(Result<std::string> home);

  std::optional<std::string> Get(const std::string& name) const override;
  Result<std::string> UserHome() const override { return home_; }
  int Stat(const std::string& path) const override;
  FileContent ReadFile(const std::string& path) const override;

 private:
  bool IsFolder(const std::string& path) const;
  int FailureOf(const std::string& path, std::string_view call) const;

  std::map<std::string, std::string> variables_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<std::string, int>> failures_;
  Result<std::string> home_ = Error("user: unknown userid 0");
};

}  // namespace zorn::base
