/*
 * Keeps typed flags in a map sorted by name and parses command-line arguments into the variables
 * they are bound to. Registration stores the default in the target first, then Var records its
 * text for the usage output. Parse runs ParseArgs, which sends dash arguments to ParseLong or
 * ParseShort and collects the others; SetFlag does the conversion. Fail writes messages where the
 * error is found, but only Parse ends the process. Targets are raw pointers and must outlive every
 * set that holds the flag.
 */
#include "flags/flag_set.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/duration.h"
#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::flags {
namespace {

// Takes any text, the empty string included, so Set cannot fail.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Status Set(const std::string& text) override {
    *p_ = text;
    return base::Ok();
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

// Accepts exactly the spellings listed in Set; "yes" or "tRUE" is an error and leaves the target
// as it was.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Status Set(const std::string& text) override {
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : kTrue) {
      // The comma expression stores the value first and then returns success.
      if (text == t) return *p_ = true, base::Ok();
    }
    for (const char* f : kFalse) {
      if (text == f) return *p_ = false, base::Ok();
    }
    return base::Error("strconv.ParseBool: parsing " + base::Quote(text) + ": invalid syntax");
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  // A non-empty value here keeps ParseLong from taking the next argument, so in "--x false" the
  // flag becomes true and "false" is an ordinary argument; turning it off needs "--x=false".
  std::string NoOptDefault() const override { return "true"; }

 private:
  bool* p_;
};

// Uses strtod, which accepts more than the flag syntax allows, so Set filters the text first and
// checks afterwards that all of it was read.
class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  base::Status Set(const std::string& text) override {
    const std::string prefix = "strconv.ParseFloat: parsing " + base::Quote(text) + ": ";
    // Plain decimal or exponent forms, "inf"/"infinity"/"nan" in any case; no blanks and no
    // hexadecimal or "nan(...)" forms.
    bool ok = !text.empty() && text.find_first_of(" \t\n\r\f\v xX(") == std::string::npos;
    if (!ok) return base::Error(prefix + "invalid syntax");
    // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
    // be mistaken for a new one.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // With "1.5abc" strtod stops after 3 of the 6 characters, and the text is refused.
    if (end != text.c_str() + text.size()) return base::Error(prefix + "invalid syntax");
    // ERANGE can also mean a value too close to zero, which is accepted. So "1e999" is refused,
    // while a written "inf" passes because it sets no ERANGE.
    if (errno == ERANGE && std::isinf(v)) return base::Error(prefix + "value out of range");
    *p_ = v;
    return base::Ok();
  }
  std::string String() const override { return base::FormatFloat(*p_, 21); }
  std::string Type() const override { return "float64"; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  base::Status Set(const std::string& text) override {
    // Returns the parse error before the target is touched.
    ZORN_ASSIGN_OR_RETURN(auto d, base::ParseDuration(text));
    *p_ = d;
    return base::Ok();
  }
  std::string String() const override { return base::FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// The word shown for a value type in usage.
std::string UsageTypeName(const std::string& type) {
  // An empty word makes FlagUsages print the flag's name alone. Bit widths are dropped below, and
  // other types such as "duration" keep their own name.
  if (type == "bool") return "";
  if (type == "float64" || type == "float32") return "float";
  if (type == "int64" || type == "int32") return "int";
  if (type == "uint64" || type == "uint32") return "uint";
  return type;
}

// Decides whether usage leaves out the "(default ...)" note. It compares text, so it depends on
// how each value's String() writes zero; a string flag with default "0" still shows it.
bool DefaultIsZero(const Flag& f) {
  const std::string type = f.value->Type();
  const std::string& d = f.default_value;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "float64" || type == "int" || type == "int64" || type == "uint" || type == "uint64") return d == "0";
  if (type == "string") return d.empty();
  // Custom value types have no rule of their own, so the common empty forms are tried.
  return d == "false" || d == "<nil>" || d.empty() || d == "0";
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), err_(&std::cerr), out_(&std::cout), exit_([](int code) {
        // _Exit skips static destructors, exit handlers and stream flushing, so the C++ streams
        // and C stdio are flushed by hand or the last messages could be lost.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
      }) {}

// The streams are borrowed and written to during later parses, so they must be non-null and
// outlive the set.
void FlagSet::SetOutput(std::ostream* err, std::ostream* out) {
  err_ = err;
  out_ = out;
}

void FlagSet::Add(std::shared_ptr<Flag> flag) {
  // std::move is only a cast here, so reading flag->name in the same call is fine in either
  // evaluation order.
  flags_.emplace(flag->name, std::move(flag));  // an existing name keeps its first definition
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& def, const std::string& usage) {
  // Returns before the target is written, so a repeated name changes neither the first flag nor
  // the second caller's variable.
  if (flags_.count(name)) return;
  *target = def;
  // The default must already be in the target, because Var reads it back through String().
  Var(std::make_shared<StringValue>(target), name, usage);
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  if (flags_.count(name)) return;
  *target = def;
  Var(std::make_shared<BoolValue>(target), name, usage);
}

void FlagSet::Float64(double* target, const std::string& name, double def, const std::string& usage) {
  if (flags_.count(name)) return;
  *target = def;
  Var(std::make_shared<Float64Value>(target), name, usage);
}

void FlagSet::Duration(std::chrono::nanoseconds* target, const std::string& name, std::chrono::nanoseconds def,
                       const std::string& usage) {
  if (flags_.count(name)) return;
  *target = def;
  Var(std::make_shared<DurationValue>(target), name, usage);
}

void FlagSet::Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage) {
  auto f = std::make_shared<Flag>();
  f->name = name;
  f->usage = usage;
  // Read before the value is moved into the flag.
  f->default_value = value->String();
  f->value = std::move(value);
  Add(std::move(f));
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  // Copies pointers to the flags, so `changed` and deprecation marks show in both sets. Flags
  // registered in `other` later are not picked up.
  for (const auto& [name, flag] : other.flags_) Add(flag);
}

base::Status FlagSet::MarkDeprecated(const std::string& name, const std::string& text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return base::Error("flag " + base::Quote(name) + " does not exist");
  // An empty text is how a Flag says it is not deprecated, so it cannot serve as a notice.
  if (text.empty()) return base::Error("deprecated message for flag " + base::Quote(name) + " must be set");
  it->second->deprecated = text;
  return base::Ok();
}

// The pointer belongs to the set, and an unknown name gives null.
const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

// True once a parse has set the flag, even to its default value; an unknown name gives false.
bool FlagSet::Changed(const std::string& name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

// Works in two passes, since the column of the descriptions depends on the longest head. With
// heads of 19 and 9 characters, the padding is 3 and 13, and both descriptions start after 22.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head;
    std::string tail;
  };
  std::vector<Line> lines;
  size_t max_len = 0;
  for (const auto& [name, f] : flags_) {
    if (!f->deprecated.empty()) continue;
    Line l;
    l.head = "      --" + name;
    std::string type = UsageTypeName(f->value->Type());
    if (!type.empty()) l.head += " " + type;
    std::string noopt = f->value->NoOptDefault();
    if (!noopt.empty() && f->value->Type() != "bool") l.head += "[=" + noopt + "]";
    max_len = std::max(max_len, l.head.size());
    l.tail = f->usage;
    if (!DefaultIsZero(*f)) {
      if (f->value->Type() == "string") {
        l.tail += " (default " + base::Quote(f->default_value) + ")";
      } else {
        l.tail += " (default " + f->default_value + ")";
      }
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  const std::string indent(max_len + 3, ' ');
  for (const auto& l : lines) {
    out += l.head + std::string(max_len - l.head.size() + 3, ' ');
    for (char c : l.tail) {
      out += c;
      // Further lines of a multi-line description are indented to the same column.
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

std::string FlagSet::UsageText() const { return "Usage of " + name_ + ":\n" + FlagUsages(); }

// Writes the message and usage only in exit-on-error mode; otherwise the caller learns of the
// failure from the returned error alone.
base::Status FlagSet::Fail(const std::string& message) {
  if (handling_ == ErrorHandling::kExitOnError) *err_ << message << "\n" << UsageText() << std::flush;
  return base::Error(message);
}

base::Status FlagSet::SetFlag(Flag& flag, const std::string& value) {
  base::Status st = flag.value->Set(value);
  if (!st.ok()) {
    return Fail("invalid argument " + base::Quote(value) + " for " + base::Quote("--" + flag.name) +
                " flag: " + st.error().Text());
  }
  // Reached only after the value was accepted, so a rejected one neither marks the flag nor prints
  // the deprecation notice.
  flag.changed = true;
  if (!flag.deprecated.empty()) {
    *err_ << "Flag --" << flag.name << " has been deprecated, " << flag.deprecated << "\n" << std::flush;
  }
  return base::Ok();
}

// `i` already points past `arg`, and moves once more if the next argument is taken as the value.
base::Status FlagSet::ParseLong(const std::string& arg, const std::vector<std::string>& args, size_t& i) {
  std::string name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
  std::string value;
  bool has_value = false;
  // Splits at the first '=', so "--a=b=c" gives the value "b=c". "--a=" gives an empty value,
  // which `has_value` keeps apart from no value at all.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after the map, so a registered flag named "help" takes precedence.
    if (name == "help") {
      if (handling_ == ErrorHandling::kExitOnError) *err_ << UsageText() << std::flush;
      return base::Error(kHelpRequested);
    }
    return Fail("unknown flag: --" + name);
  }
  Flag& flag = *it->second;
  if (!has_value) {
    std::string noopt = flag.value->NoOptDefault();
    if (!noopt.empty()) {
      value = noopt;
    } else if (i < args.size()) {
      // The next argument is taken whatever it looks like: in "--name --other", "--other" becomes
      // the value.
      value = args[i++];
    } else {
      return Fail("flag needs an argument: " + arg);
    }
  }
  return SetFlag(flag, value);
}

base::Status FlagSet::ParseShort(const std::string& arg) {
  // No flag has a one-letter form; only the help request is understood.
  char c = arg[1];
  // Only the first letter counts, so "-help" is a help request too. ParseArgs calls this with at
  // least two characters.
  if (c == 'h') {
    if (handling_ == ErrorHandling::kExitOnError) *err_ << UsageText() << std::flush;
    return base::Error(kHelpRequested);
  }
  return Fail(std::string("unknown shorthand flag: '") + c + "' in " + arg);
}

base::Status FlagSet::ParseArgs(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // An empty argument and a lone "-" count as ordinary arguments.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    base::Status st;
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return base::Ok();
      }
      st = ParseLong(s, args, i);
    } else {
      st = ParseShort(s);
    }
    // Stops at the first failure; flags set before it keep their new values.
    if (!st.ok()) return st;
  }
  return base::Ok();
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  base::Status st = ParseArgs(args);
  // Success returns here in both modes, so only a failure in exit-on-error mode goes on to the
  // exit function.
  if (st.ok() || handling_ == ErrorHandling::kContinueOnError) return st;
  *out_ << st.error().Text() << "\n" << std::flush;
  exit_(2);
  return st;
}

}  // namespace zorn::flags
