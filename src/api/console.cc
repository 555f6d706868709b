/*
 * Maps console levels and icons to text through two constant tables, and writes lines to two
 * streams. Print filters by level and picks the stream, while Status and Line skip that filter and
 * stay silent just at level none. Colour is fixed when a Console is built; ColourFor works out a
 * value for it beforehand from the environment and the descriptor.
 */
#include "api/console.h"

#include <unistd.h>

#include <iostream>

namespace zorn::api {
namespace {

struct LevelRow {
  ConsoleLevel level;
  std::string_view name;
};

// Lookups in both directions scan this table, and ConsoleLevels() returns its order, so a new
// level needs a row here in number order.
constexpr LevelRow kLevels[] = {
    {ConsoleLevel::kNone, "none"}, {ConsoleLevel::kCritical, "critical"}, {ConsoleLevel::kWarning, "warning"},
    {ConsoleLevel::kInfo, "info"}, {ConsoleLevel::kDebug, "debug"},
};

struct IconRow {
  Icon icon;
  std::string_view text;
  std::string_view style;
};

constexpr IconRow kIcons[] = {
    {Icon::kQuestion, "?", "\x1b[34m"},           // blue
    {Icon::kPass, "\xe2\x88\x9a", "\x1b[32m"},    // "√" green
    {Icon::kWarning, "!", "\x1b[33m"},            // yellow
    {Icon::kFail, "x", "\x1b[31m"},               // red
    {Icon::kHeading, "\xe2\x96\xb8", "\x1b[1m"},  // "▸" bold
    {Icon::kInfo, "i", "\x1b[2m"},                // faint
    {Icon::kDetail, "\xc2\xbb", "\x1b[2m"},       // "»" faint
};

constexpr std::string_view kReset = "\x1b[0m";

const IconRow& RowOf(Icon icon) {
  for (const IconRow& row : kIcons) {
    if (row.icon == icon) return row;
  }
  // An Icon value without a row is drawn as the question mark.
  return kIcons[0];
}

}  // namespace

std::string_view ConsoleLevelName(ConsoleLevel level) {
  for (const LevelRow& row : kLevels) {
    if (row.level == level) return row.name;
  }
  return "";
}

std::optional<ConsoleLevel> ParseConsoleLevel(std::string_view name) {
  for (const LevelRow& row : kLevels) {
    if (row.name == name) return row.level;
  }
  return std::nullopt;
}

std::optional<ConsoleLevel> ConsoleLevelFromNumber(int number) {
  // Scanning instead of casting keeps out numbers with no level: 2 gives kWarning, 5 gives
  // nothing.
  for (const LevelRow& row : kLevels) {
    if (static_cast<int>(row.level) == number) return row.level;
  }
  return std::nullopt;
}

const std::vector<ConsoleLevel>& ConsoleLevels() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<ConsoleLevel> kConsoleLevels = [] {
    std::vector<ConsoleLevel> v;
    for (const LevelRow& row : kLevels) v.push_back(row.level);
    return v;
  }();
  return kConsoleLevels;
}

std::string_view IconText(Icon icon) { return RowOf(icon).text; }

std::string_view IconStyle(Icon icon) { return RowOf(icon).style; }

std::string RenderIcon(Icon icon, bool colour) {
  const IconRow& row = RowOf(icon);
  if (!colour) return std::string(row.text);
  std::string s(row.style);
  s += row.text;
  // The reset keeps the style off the text that follows: kPass in colour is "\x1b[32m", the check
  // mark, then "\x1b[0m".
  s += kReset;
  return s;
}

bool ColourFor(const base::Environment& env, int file_descriptor) {
  // The environment is asked first, so NO_COLOR=1 turns colour off even on a terminal.
  if (!env.GetOrEmpty("NO_COLOR").empty()) return false;
  if (env.Get("TERM") == "dumb") return false;
  return ::isatty(file_descriptor) == 1;
}

Console::Console(const ConsoleOptions& options)
    : level_(options.level),
      colour_(options.colour),
      out_(options.out != nullptr ? options.out : &std::cout),
      err_(options.err != nullptr ? options.err : &std::cerr) {}

bool Console::Enabled(ConsoleLevel level) const {
  // At level_ kWarning (2), kCritical (1) passes and kInfo (3) does not. kNone (0) would pass the
  // comparison at any level, hence its own test.
  return level != ConsoleLevel::kNone && static_cast<int>(level) <= static_cast<int>(level_);
}

void Console::Print(ConsoleLevel level, std::string_view text) const {
  if (!Enabled(level)) return;
  std::ostream& w = (level == ConsoleLevel::kCritical || level == ConsoleLevel::kWarning) ? *err_ : *out_;
  w << text << '\n';
  w.flush();
}

std::string Console::StatusLine(Icon icon, std::string_view text) const {
  std::string line = RenderIcon(icon, colour_);
  line += ' ';
  line += text;
  return line;
}

void Console::Status(Icon icon, std::string_view text) const {
  if (level_ == ConsoleLevel::kNone) return;
  *out_ << StatusLine(icon, text) << '\n';
  out_->flush();
}

void Console::Line(std::string_view text) const {
  if (level_ == ConsoleLevel::kNone) return;
  *out_ << text << '\n';
  out_->flush();
}

}  // namespace zorn::api
