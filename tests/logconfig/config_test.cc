/*
 * Follows log settings from words to a working logger: level and format words are parsed, a flag
 * set writes the parsed values into a Config, and NewLogger turns a Config and a terminal flag
 * into a logger with its sink. Flags() has to run before values are parsed or set by hand, because
 * it puts the defaults into the Config first.
 */
#include "logconfig/config.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zorn::logconfig {
namespace {

TEST(LogConfigTest, LevelWords) {
  // Case does not matter, and "warn" and "warning" both give kWarning, which LevelName prints in
  // the long form.
  const std::pair<const char*, Level> ok[] = {
      {"panic", Level::kPanic},     {"FATAL", Level::kFatal}, {"error", Level::kError}, {"warn", Level::kWarning},
      {"WARNING", Level::kWarning}, {"Info", Level::kInfo},   {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [word, want] : ok) {
    auto l = ParseLevel(word);
    ASSERT_TRUE(l.ok()) << word;
    EXPECT_EQ(*l, want);
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "not a valid log level: \"verbose\"");
  EXPECT_STREQ(LevelName(Level::kWarning), "warning");
}

TEST(LogConfigTest, FormatWords) {
  EXPECT_EQ(*ParseFormat("JSON"), "json");
  EXPECT_EQ(*ParseFormat("Text"), "text");
  EXPECT_EQ(*ParseFormat("auto"), "auto");
  auto bad = ParseFormat("yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "must be \"json\" or \"text\"");
}

TEST(LogConfigTest, FlagsBindAndShowTypes) {
  Config c;
  // Values other than the defaults, so the checks below prove that Flags() overwrites them.
  c.level = Level::kTrace;
  c.format = "json";
  flags::FlagSet fs = c.Flags();
  EXPECT_EQ(c.level, Level::kInfo);  // defaults written first
  EXPECT_EQ(c.format, "auto");
  EXPECT_EQ(fs.name(), "log");
  EXPECT_EQ(fs.FlagUsages(),
            "      --log-format format   Log format (\"json\", \"text\", or \"auto\"). (default auto)\n"
            "      --log-level level     Log level (\"debug\", \"info\", \"warn\", or \"error\"). (default info)\n");
  // Parse writes into c, so c must outlive fs. A value may follow as its own argument or after
  // "=", and "JSON" is stored in lower case.
  ASSERT_TRUE(fs.Parse({"--log-level", "WARNING", "--log-format=JSON"}).ok());
  EXPECT_EQ(c.level, Level::kWarning);
  EXPECT_EQ(c.format, "json");
  auto st = fs.Parse({"--log-format", "yaml"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid argument \"yaml\" for \"--log-format\" flag: must be \"json\" or \"text\"");
}

TEST(LogConfigTest, FormatChoice) {
  struct Case {
    const char* format;
    bool terminal;
    Format want;
  };
  // The terminal flag matters for text and auto but not for json. Without a terminal, text gives
  // kText while auto gives kJSON.
  const Case cases[] = {
      {"json", false, Format::kJSON}, {"json", true, Format::kJSON},  {"text", false, Format::kText},
      {"text", true, Format::kColor}, {"auto", false, Format::kJSON}, {"auto", true, Format::kColor},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.format = c.format;
    cfg.level = Level::kDebug;
    std::ostringstream out;
    Logger l = NewLogger(cfg, &out, c.terminal);
    ASSERT_NE(l.sink(), nullptr);
    EXPECT_EQ(l.sink()->format(), c.want) << c.format << " " << c.terminal;
    EXPECT_EQ(l.sink()->level(), Level::kDebug);
    EXPECT_TRUE(l.fields().empty());
  }
}

}  // namespace
}  // namespace zorn::logconfig
