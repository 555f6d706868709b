/*
 * Parses the level and format words and builds the root logger from them. Each Set method parses
 * before it writes its target, so a rejected word leaves the earlier setting in place. Flags hands
 * those targets to the flag set, and Logger later reads the same record through NewLogger.
 */
#include "logconfig/config.h"

#include <unistd.h>

#include <iostream>

#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::logconfig {

base::Result<Level> ParseLevel(std::string_view word) {
  const std::string w = base::ToLowerASCII(word);
  if (w == "panic") return Level::kPanic;
  if (w == "fatal") return Level::kFatal;
  if (w == "error") return Level::kError;
  if (w == "warn" || w == "warning") return Level::kWarning;
  if (w == "info") return Level::kInfo;
  if (w == "debug") return Level::kDebug;
  if (w == "trace") return Level::kTrace;
  return base::Error("not a valid log level: " + base::Quote(word));
}

base::Result<std::string> ParseFormat(std::string_view word) {
  std::string w = base::ToLowerASCII(word);
  if (w == "auto" || w == "json" || w == "text") return w;
  return base::Error("must be \"json\" or \"text\"");
}

base::Status LevelValue::Set(const std::string& text) {
  ZORN_ASSIGN_OR_RETURN(auto l, ParseLevel(text));
  *target_ = l;
  return base::Ok();
}

base::Status FormatValue::Set(const std::string& text) {
  ZORN_ASSIGN_OR_RETURN(auto f, ParseFormat(text));
  *target_ = f;
  return base::Ok();
}

Config DefaultConfig() { return Config{}; }

flags::FlagSet Config::Flags() {
  *this = DefaultConfig();
  flags::FlagSet fs("log");
  // The flag values keep pointers into this record, so it must outlive the set and stay at its
  // address; calling Flags again resets both settings.
  fs.Var(std::make_shared<LevelValue>(&level), "log-level", "Log level (\"debug\", \"info\", \"warn\", or \"error\").");
  fs.Var(std::make_shared<FormatValue>(&format), "log-format", "Log format (\"json\", \"text\", or \"auto\").");
  return fs;
}

logconfig::Logger NewLogger(const Config& cfg, std::ostream* out, bool is_terminal) {
  Format f = Format::kJSON;
  // An "auto" log sent to a pipe stays JSON and "text" sent there is plain; on a terminal both
  // become kColor.
  if (cfg.format == "text" || (cfg.format == "auto" && is_terminal)) f = is_terminal ? Format::kColor : Format::kText;
  return logconfig::Logger(std::make_shared<Sink>(out, cfg.level, f));
}

logconfig::Logger Config::Logger() const { return NewLogger(*this, &std::cout, isatty(STDOUT_FILENO) == 1); }

}  // namespace zorn::logconfig
