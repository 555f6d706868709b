#include "api/console.h"

#include <sstream>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::api {
namespace {

TEST(ConsoleLevelTable, NamesAndNumbers) {
  struct Case {
    std::string name;
    int number;
    ConsoleLevel level;
  };
  const Case cases[] = {
      {"none", 0, ConsoleLevel::kNone},       {"critical", 1, ConsoleLevel::kCritical},
      {"warning", 2, ConsoleLevel::kWarning}, {"info", 3, ConsoleLevel::kInfo},
      {"debug", 4, ConsoleLevel::kDebug},
  };
  // Must stop the test on a mismatch, because the loop indexes ConsoleLevels() with the same i as
  // the table; the table order is therefore checked too.
  ASSERT_EQ(ConsoleLevels().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleLevels()[i], c.level);
    EXPECT_EQ(static_cast<int>(c.level), c.number);
    EXPECT_EQ(ConsoleLevelName(c.level), c.name);
    EXPECT_EQ(ParseConsoleLevel(c.name), c.level);
    EXPECT_EQ(ConsoleLevelFromNumber(c.number), c.level);
  }
}

TEST(ConsoleLevelTable, RefusesOtherNamesAndNumbers) {
  // Parsing is an exact match: no case folding, no aliases such as warn, no digits and no trimming
  // of the leading space in " info".
  for (const char* name : {"", "Info", "DEBUG", "warn", "error", "trace", "3", " info"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseConsoleLevel(name), std::nullopt);
  }
  // The valid numbers are 0 to 4, so -1 and 5 are the nearest ones outside.
  for (int n : {-1, 5, 100}) EXPECT_EQ(ConsoleLevelFromNumber(n), std::nullopt) << n;
}

TEST(ConsoleIcons, TextsAndStyles) {
  struct Case {
    Icon icon;
    std::string text;
    std::string style;
  };
  const Case cases[] = {
      {Icon::kQuestion, "?", "\x1b[34m"},   {Icon::kPass, "\u221a", "\x1b[32m"},   {Icon::kWarning, "!", "\x1b[33m"},
      {Icon::kFail, "x", "\x1b[31m"},       {Icon::kHeading, "\u25b8", "\x1b[1m"}, {Icon::kInfo, "i", "\x1b[2m"},
      {Icon::kDetail, "\u00bb", "\x1b[2m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IconText(c.icon), c.text);
    EXPECT_EQ(IconStyle(c.icon), c.style);
    EXPECT_EQ(RenderIcon(c.icon, false), c.text);
    // The reset must follow the text, or the style would run on into whatever the terminal prints
    // next.
    EXPECT_EQ(RenderIcon(c.icon, true), c.style + c.text + "\x1b[0m");
  }
}

// Which writer each level's line reaches at each logger level.
TEST(Console, PrintsAtOrUnderItsLevelToTheLevelsWriter) {
  struct Case {
    ConsoleLevel logger;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {ConsoleLevel::kNone, "", ""},
      {ConsoleLevel::kCritical, "", "c\n"},
      {ConsoleLevel::kWarning, "", "c\nw\n"},
      {ConsoleLevel::kInfo, "i\n", "c\nw\n"},
      {ConsoleLevel::kDebug, "i\nd\n", "c\nw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ConsoleLevelName(c.logger)));
    std::ostringstream out, err;
    // Colour is on here, yet the expected lines carry no escape codes: levelled lines are printed
    // plain.
    Console console(ConsoleOptions{c.logger, true, &out, &err});
    // No expected output holds "n": a message of level kNone stays hidden even at kDebug, although
    // 0 is under 4.
    console.Print(ConsoleLevel::kNone, "n");
    console.Critical("c");
    console.Warning("w");
    console.Info("i");
    console.Debug("d");
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Status lines and their continuations are the report: any level but "none" prints them.
TEST(Console, StatusLines) {
  struct Case {
    bool colour;
    ConsoleLevel level;
    Icon icon;
    std::string want;
  };
  const Case cases[] = {
      {false, ConsoleLevel::kInfo, Icon::kPass, "\u221a API server reached\n  v1.30.4\n"},
      {false, ConsoleLevel::kCritical, Icon::kFail, "x API server reached\n  v1.30.4\n"},
      {true, ConsoleLevel::kWarning, Icon::kWarning, "\x1b[33m!\x1b[0m API server reached\n  v1.30.4\n"},
      {true, ConsoleLevel::kDebug, Icon::kQuestion, "\x1b[34m?\x1b[0m API server reached\n  v1.30.4\n"},
      {true, ConsoleLevel::kNone, Icon::kPass, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out, err;
    Console console(ConsoleOptions{c.level, c.colour, &out, &err});
    console.Status(c.icon, "API server reached");
    // The continuation stays uncoloured even in the cases where the icon is styled.
    console.Line("  v1.30.4");
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Console, ColourForAFileIsOff) {
  // A pipe is never a terminal, whatever the environment says.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(ColourFor(base::InMemoryEnvironment{}, fds[1]));
  EXPECT_FALSE(ColourFor(base::InMemoryEnvironment{{"TERM", "xterm-256color"}}, fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

// On a terminal the decision follows the environment it is given, never the process's own.
TEST(Console, ColourOnATerminalFollowsTheEnvironment) {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(controller, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(controller), 0);
  ASSERT_EQ(::unlockpt(controller), 0);
  const char* name = ::ptsname(controller);
  ASSERT_NE(name, nullptr);
  const int terminal = ::open(name, O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(::isatty(terminal), 1);
  struct Case {
    std::string name;
    base::InMemoryEnvironment env;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, true},
      {"a terminal type", {{"TERM", "xterm-256color"}}, true},
      {"NO_COLOR set", {{"NO_COLOR", "1"}}, false},
      {"NO_COLOR set to anything", {{"NO_COLOR", "false"}}, false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true},
      {"a dumb terminal", {{"TERM", "dumb"}}, false},
      {"TERM only starts like dumb", {{"TERM", "dumber"}}, true},
      {"TERM empty", {{"TERM", ""}}, true},
      {"both", {{"NO_COLOR", "1"}, {"TERM", "dumb"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ColourFor(c.env, terminal), c.colour) << c.name;
  ::close(terminal);
  ::close(controller);
}

}  // namespace
}  // namespace zorn::api
