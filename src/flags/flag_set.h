// A GNU-style long-flag parser.
//
// Flags are written "--name value" or "--name=value"; a boolean flag may stand alone (meaning
// true). Flags and other arguments may be interleaved; the other arguments are collected and
// otherwise ignored; "--" ends flag parsing. A flag given twice keeps its last value. Named
// sets are merged with AddFlagSet, where the first definition of a name wins.
//
// In exit-on-error mode a failed parse (undefined flag, missing or rejected value, help
// request) writes the error and the usage text to the error stream, then the error (or the
// note "help requested") to the output stream, and ends the process with status 2.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorn::flags {

// A flag's value: parses text into its target and writes it back as text.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Status Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // The value type shown in usage ("string", "duration", "float", ...); "bool" is shown as nothing.
  virtual std::string Type() const = 0;
  // The implicit value when the flag stands alone; empty when a value is required.
  virtual std::string NoOptDefault() const { return ""; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<Value> value;
  std::string default_value;  // text form at registration
  std::string deprecated;     // non-empty: deprecated with this notice, hidden from usage
  bool changed = false;
};

enum class ErrorHandling { kContinueOnError, kExitOnError };

// The error a help request (-h, --help, -help) yields in continue-on-error mode.
inline constexpr const char* kHelpRequested = "help requested";

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);

  const std::string& name() const { return name_; }

  // Registration binds a flag to `target` and stores `def` there. Registering a name a second
  // time in the same set keeps the first definition.
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);
  void Float64(double* target, const std::string& name, double def, const std::string& usage);
  void Duration(std::chrono::nanoseconds* target, const std::string& name, std::chrono::nanoseconds def,
                const std::string& usage);
  // A custom value; its current String() becomes the default shown in usage.
  void Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage);

  // Adds every flag of `other` whose name this set does not have yet. The flags are shared: both
  // sets write the same targets.
  void AddFlagSet(const FlagSet& other);

  // Marks a flag deprecated: using it prints "Flag --<name> has been deprecated, <text>" on the
  // error stream; it is hidden from usage. Fails for an unknown flag or an empty text.
  base::Status MarkDeprecated(const std::string& name, const std::string& text);

  // Parses the arguments (without the program name).
  base::Status Parse(const std::vector<std::string>& args);

  const Flag* Lookup(const std::string& name) const;
  bool Changed(const std::string& name) const;
  // Non-flag arguments collected by Parse, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // The flag lines of the usage text, sorted by name, deprecated flags left out.
  std::string FlagUsages() const;
  // "Usage of <name>:\n" followed by FlagUsages().
  std::string UsageText() const;

  void SetErrorHandling(ErrorHandling h) { handling_ = h; }
  // Streams for messages (default std::cerr) and for the final error line (default std::cout).
  void SetOutput(std::ostream* err, std::ostream* out);
  // How the process ends in exit-on-error mode (default: flush and exit). If the function
  // returns, Parse returns the error.
  void SetExitFunc(std::function<void(int)> exit_fn) { exit_ = std::move(exit_fn); }

 private:
  void Add(std::shared_ptr<Flag> flag);
  base::Status ParseArgs(const std::vector<std::string>& args);
  base::Status ParseLong(const std::string& arg, const std::vector<std::string>& args, size_t& i);
  base::Status ParseShort(const std::string& arg);
  base::Status SetFlag(Flag& flag, const std::string& value);
  base::Status Fail(const std::string& message);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  std::ostream* err_;
  std::ostream* out_;
  std::function<void(int)> exit_;
};

}  // namespace zorn::flags
