// The console logger of the command-line tools: a level, a fixed table of level names, and a
// set of status icons for report lines.
//
// Levels, by number: "none" 0, "critical" 1, "warning" 2, "info" 3, "debug" 4. A logger at level
// L prints every line whose level is at or under L (a logger at "none" prints nothing).
//
// Icons, each with its style: "?" blue (a question, a check that did not run), "√" green (passed),
// "!" yellow (warning), "x" red (failed), "▸" bold (a heading), "i" faint (information) and "»"
// faint (a detail). Styles are ANSI escapes and are written only when colour is on; otherwise the
// icon is written bare.
//
// Writers: critical and warning lines go to the error writer (standard error by default), info
// and debug lines and status lines to the output writer (standard output by default). Tests and
// tools hand in their own streams.
//
//   api::Console console(api::ConsoleOptions{});          // info level, no colour, stdout/stderr
//   console.Warning("no proxy configured");
//   console.Status(api::Icon::kPass, "Cluster access: API server v1.30.4");
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace zorn::api {

enum class ConsoleLevel { kNone = 0, kCritical = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

// The name of a level ("none" ... "debug").
std::string_view ConsoleLevelName(ConsoleLevel level);
// The level of a name (exact lower-case names only), or nothing.
std::optional<ConsoleLevel> ParseConsoleLevel(std::string_view name);
// The level of a number 0..4, or nothing.
std::optional<ConsoleLevel> ConsoleLevelFromNumber(int number);
// Every level in number order.
const std::vector<ConsoleLevel>& ConsoleLevels();

enum class Icon { kQuestion, kPass, kWarning, kFail, kHeading, kInfo, kDetail };

// The icon's character(s): "?", "√", "!", "x", "▸", "i", "»".
std::string_view IconText(Icon icon);
// The ANSI style the icon is drawn in: "\x1b[34m" blue, "\x1b[32m" green, "\x1b[33m" yellow,
// "\x1b[31m" red, "\x1b[1m" bold, "\x1b[2m" faint.
std::string_view IconStyle(Icon icon);
// The icon, styled and reset ("\x1b[0m") when `colour` is on, bare otherwise.
std::string RenderIcon(Icon icon, bool colour);

struct ConsoleOptions {
  ConsoleLevel level = ConsoleLevel::kInfo;
  // Styles on or off. ColourFor() answers the usual question for a stream.
  bool colour = false;
  // Null: std::cout and std::cerr.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// Colour for a stream: on when `file_descriptor` is a terminal, NO_COLOR is unset or empty in
// `env`, and TERM is not "dumb" there.
bool ColourFor(const base::Environment& env, int file_descriptor);

class Console {
 public:
  explicit Console(const ConsoleOptions& options);

  ConsoleLevel level() const { return level_; }
  bool colour() const { return colour_; }
  // Whether a line of `level` is printed.
  bool Enabled(ConsoleLevel level) const;

  // One line of text at a level, to the level's writer; nothing when the level is above the
  // logger's. "none" is never printed.
  void Print(ConsoleLevel level, std::string_view text) const;
  void Critical(std::string_view text) const { Print(ConsoleLevel::kCritical, text); }
  void Warning(std::string_view text) const { Print(ConsoleLevel::kWarning, text); }
  void Info(std::string_view text) const { Print(ConsoleLevel::kInfo, text); }
  void Debug(std::string_view text) const { Print(ConsoleLevel::kDebug, text); }

  // "<icon> <text>" on the output writer, whatever the level (a report is the tool's output,
  // not its log), except at level "none".
  void Status(Icon icon, std::string_view text) const;
  // The same line as text, without writing it.
  std::string StatusLine(Icon icon, std::string_view text) const;
  // A line of a report without an icon (a status line's continuation), on the output writer
  // under the same rule as Status.
  void Line(std::string_view text) const;

 private:
  ConsoleLevel level_;
  bool colour_;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace zorn::api
