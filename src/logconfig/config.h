// The log configuration (level and format), its flag values and the root logger built from it.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "flags/flag_set.h"
#include "logconfig/logger.h"

namespace zorn::logconfig {

// Level words, ignoring case: "panic", "fatal", "error", "warn" or "warning", "info", "debug",
// "trace". Any other word fails with `not a valid log level: "<word>"`.
base::Result<Level> ParseLevel(std::string_view word);

// Format words, ignoring case: "auto", "json", "text"; the result is lower case. Any other word
// fails with `must be "json" or "text"`.
base::Result<std::string> ParseFormat(std::string_view word);

struct Config {
  Level level = Level::kInfo;
  std::string format = "auto";

  // The flag set "log" with --log-level and --log-format bound to this record; the defaults are
  // written into the record first.
  flags::FlagSet Flags();

  // The root logger writing to standard output: JSON for "json"; text for "text"; for "auto",
  // text when standard output is a terminal now, JSON otherwise. Text on a terminal is coloured.
  logconfig::Logger Logger() const;
};

Config DefaultConfig();

// The root logger for `cfg` writing to `out`; `is_terminal` tells whether `out` is a terminal.
logconfig::Logger NewLogger(const Config& cfg, std::ostream* out, bool is_terminal);

// Flag value of a log level; usage type "level".
class LevelValue : public flags::Value {
 public:
  explicit LevelValue(Level* target) : target_(target) {}
  base::Status Set(const std::string& text) override;
  std::string String() const override { return LevelName(*target_); }
  std::string Type() const override { return "level"; }

 private:
  Level* target_;
};

// Flag value of a log format word; usage type "format".
class FormatValue : public flags::Value {
 public:
  explicit FormatValue(std::string* target) : target_(target) {}
  base::Status Set(const std::string& text) override;
  std::string String() const override { return *target_; }
  std::string Type() const override { return "format"; }

 private:
  std::string* target_;
};

}  // namespace zorn::logconfig
