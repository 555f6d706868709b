/*
 * Checks the flag parser from the caller's side: values land in plain variables, stray words are
 * collected, and errors go to two streams and an exit function. Most tests build a Harness, call
 * Parse once or more, and then compare the settings, the captured streams and the recorded exit
 * code. The exact texts matter here, both the usage table and the error messages.
 */
#include "flags/flag_set.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zorn::flags {
namespace {

using namespace std::chrono_literals;

// A small set like a program would build: two groups merged into one.
struct Settings {
  std::string server;
  std::string name;
  std::string rid;
  bool unsafe = false;
  double jitter = 0;
  std::chrono::nanoseconds timeout{0};
  std::string shadow;
};

// Merges two groups the way a program does and replaces the process exit with a recorder, so a
// parse error can be examined instead of ending the test run. The lambda captures this and the
// flags point into s, so a Harness has to stay where it was built.
struct Harness {
  Settings s;
  FlagSet set{"test-flags", ErrorHandling::kExitOnError};
  std::ostringstream err, out;
  // Stays -1 until the exit function is called, which tells "no exit" apart from any real exit
  // code.
  int exit_code = -1;

  Harness() {
    FlagSet a("group-a");
    a.String(&s.server, "server", "localhost:7710", "The endpoint of the service.");
    a.String(&s.name, "server-name", "", "The expected name.");
    a.Duration(&s.timeout, "connect-timeout", 10s, "Connection timeout.");
    a.Float64(&s.jitter, "poll-jitter", 1.1, "Jitter for poll.");
    a.Bool(&s.unsafe, "unsafe-log-payloads", false, "Log payloads.");
    a.String(&s.rid, "cluster-id", "", "Resource-RID of the cluster.");
    EXPECT_TRUE(a.MarkDeprecated("cluster-id", "not consumed anymore").ok());
    FlagSet b("group-b");
    // Has the same name as a flag in group-a. As that group is added first, its definition wins,
    // and this one only writes its default to shadow.
    b.String(&s.shadow, "server", "other:1", "A second definition that must lose.");
    set.AddFlagSet(a);
    set.AddFlagSet(b);
    set.SetOutput(&err, &out);
    set.SetExitFunc([this](int code) { exit_code = code; });
  }
};

// Flags are listed by name, not in the order of registration. An empty string or a false bool
// shows no default, string defaults are quoted, and the deprecated cluster-id is left out.
const char kUsage[] =
    "Usage of test-flags:\n"
    "      --connect-timeout duration   Connection timeout. (default 10s)\n"
    "      --poll-jitter float          Jitter for poll. (default 1.1)\n"
    "      --server string              The endpoint of the service. (default \"localhost:7710\")\n"
    "      --server-name string         The expected name.\n"
    "      --unsafe-log-payloads        Log payloads.\n";

// Mixes both value forms with stray words. The server is a:1 and then b:2, so b:2 stays; the bare
// "--" ends flag parsing, so the later "--server" and "c:3" come back as plain arguments and "--"
// itself is dropped.
TEST(FlagSetTest, ParsesFormsAndKeepsLastValue) {
  Harness h;
  ASSERT_TRUE(h.set
                  .Parse({"stray", "--server", "a:1", "--poll-jitter=2.5", "--unsafe-log-payloads", "--connect-timeout",
                          "1m30s", "word", "--server=b:2", "--", "--server", "c:3"})
                  .ok());
  EXPECT_EQ(h.s.server, "b:2");
  EXPECT_EQ(h.s.shadow, "other:1");  // the dropped definition's target keeps its default
  EXPECT_DOUBLE_EQ(h.s.jitter, 2.5);
  EXPECT_TRUE(h.s.unsafe);
  EXPECT_EQ(h.s.timeout, 90s);
  EXPECT_EQ(h.set.Args(), (std::vector<std::string>{"stray", "word", "--server", "c:3"}));
  EXPECT_TRUE(h.set.Changed("server"));
  EXPECT_FALSE(h.set.Changed("server-name"));
  EXPECT_EQ(h.exit_code, -1);
  EXPECT_EQ(h.err.str(), "");
  EXPECT_EQ(h.out.str(), "");
}

TEST(FlagSetTest, DefaultsAreWrittenAtRegistration) {
  Harness h;
  EXPECT_EQ(h.s.server, "localhost:7710");
  EXPECT_EQ(h.s.timeout, 10s);
  EXPECT_DOUBLE_EQ(h.s.jitter, 1.1);
  EXPECT_EQ(h.set.UsageText(), kUsage);
  ASSERT_NE(h.set.Lookup("cluster-id"), nullptr);
  // A deprecated flag is hidden from the usage text but can still be looked up.
  EXPECT_EQ(h.set.Lookup("cluster-id")->default_value, "");
}

TEST(FlagSetTest, BoolTakesExplicitValueOnlyAfterEquals) {
  Harness h;
  // A bool without "=" is true at once and leaves the next word alone, unlike the other types,
  // which take it as their value.
  ASSERT_TRUE(h.set.Parse({"--unsafe-log-payloads=true", "--unsafe-log-payloads", "false"}).ok());
  EXPECT_TRUE(h.s.unsafe);  // "false" is a stray argument
  ASSERT_TRUE(h.set.Parse({"--unsafe-log-payloads=F"}).ok());
  EXPECT_FALSE(h.s.unsafe);
}

TEST(FlagSetTest, DeprecatedFlagStoresAndWarns) {
  Harness h;
  ASSERT_TRUE(h.set.Parse({"--cluster-id", "x"}).ok());
  EXPECT_EQ(h.s.rid, "x");
  EXPECT_EQ(h.err.str(), "Flag --cluster-id has been deprecated, not consumed anymore\n");
  EXPECT_EQ(h.out.str(), "");
  // Deprecating a name that was not registered is reported as an error.
  EXPECT_FALSE(h.set.MarkDeprecated("nope", "x").ok());
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string error;  // also the line on the output stream
  bool usage_only;    // help: no error line on the error stream
};

TEST(FlagSetTest, ErrorsPrintUsageAndExitTwo) {
  const ErrorCase cases[] = {
      {{"--foo"}, "unknown flag: --foo", false},
      {{"--foo=1"}, "unknown flag: --foo", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", false},
      {{"---server"}, "bad flag syntax: ---server", false},
      {{"--=x"}, "bad flag syntax: --=x", false},
      {{"--server"}, "flag needs an argument: --server", false},
      {{"--poll-jitter", "abc"},
       "invalid argument \"abc\" for \"--poll-jitter\" flag: strconv.ParseFloat: parsing \"abc\": invalid syntax",
       false},
      {{"--poll-jitter", "0x10"},
       "invalid argument \"0x10\" for \"--poll-jitter\" flag: strconv.ParseFloat: parsing \"0x10\": invalid syntax",
       false},
      {{"--poll-jitter", "1e999"},
       "invalid argument \"1e999\" for \"--poll-jitter\" flag: strconv.ParseFloat: parsing \"1e999\": value out of "
       "range",
       false},
      {{"--connect-timeout", "10"},
       "invalid argument \"10\" for \"--connect-timeout\" flag: time: missing unit in duration \"10\"",
       false},
      {{"--unsafe-log-payloads=maybe"},
       "invalid argument \"maybe\" for \"--unsafe-log-payloads\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax",
       false},
      {{"--help"}, "help requested", true},
      {{"-h"}, "help requested", true},
      {{"-help"}, "help requested", true},
      {{"stray", "--help", "--foo"}, "help requested", true},
  };
  for (const auto& c : cases) {
    // A new Harness for each case keeps the streams and the exit code free of the previous case's
    // results.
    Harness h;
    base::Status st = h.set.Parse(c.args);
    ASSERT_FALSE(st.ok()) << c.args[0];
    EXPECT_EQ(st.error().Text(), c.error);
    // Because the replaced exit function returns, Parse goes on and hands back the error as well.
    // A request for help also counts as an error and exits with 2.
    EXPECT_EQ(h.exit_code, 2);
    EXPECT_EQ(h.out.str(), c.error + "\n");
    EXPECT_EQ(h.err.str(), c.usage_only ? std::string(kUsage) : c.error + "\n" + kUsage);
  }
}

TEST(FlagSetTest, ContinueOnErrorPrintsNothing) {
  Settings s;
  // No error handling is given, so the default applies: the error is returned and neither stream
  // is written.
  FlagSet set("quiet");
  set.String(&s.server, "server", "d", "u");
  std::ostringstream err, out;
  set.SetOutput(&err, &out);
  base::Status st = set.Parse({"--nope"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unknown flag: --nope");
  EXPECT_EQ(err.str() + out.str(), "");
}

// A value type defined outside the library. Set checks the text before storing it, so a refused
// word leaves the previous one in place. String supplies the default shown in the usage, and Type
// the word after the flag name.
class WordValue : public Value {
 public:
  base::Status Set(const std::string& text) override {
    if (text != "a" && text != "b") return base::Error("must be a or b");
    word_ = text;
    return base::Ok();
  }
  std::string String() const override { return word_; }
  std::string Type() const override { return "word"; }

 private:
  std::string word_ = "a";
};

TEST(FlagSetTest, CustomValueUsesOwnTypeAndMessage) {
  FlagSet set("custom", ErrorHandling::kExitOnError);
  auto v = std::make_shared<WordValue>();
  set.Var(v, "pick", "Pick one.\nSecond line.");
  std::ostringstream err, out;
  set.SetOutput(&err, &out);
  int code = 0;
  set.SetExitFunc([&](int c) { code = c; });
  // The second line of the help text is indented to the column where the first begins: 6 spaces,
  // "--pick", a space, "word" and 3 spaces make 20. The default follows the last line, without
  // quotes for this type.
  EXPECT_EQ(set.FlagUsages(), "      --pick word   Pick one.\n                    Second line. (default a)\n");
  ASSERT_TRUE(set.Parse({"--pick", "b"}).ok());
  EXPECT_EQ(v->String(), "b");
  ASSERT_FALSE(set.Parse({"--pick=c"}).ok());
  EXPECT_EQ(out.str(), "invalid argument \"c\" for \"--pick\" flag: must be a or b\n");
  EXPECT_EQ(code, 2);
}

}  // namespace
}  // namespace zorn::flags
