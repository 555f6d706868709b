/*
 * Compares whole output lines of a Logger in the JSON, text and colour formats, then checks the
 * level threshold, derived loggers and writes from two threads. A Logger carries fields and hands
 * its entries to a shared Sink, which holds the clock, time zone, level and format. Fixing the
 * clock and the offset makes the output the same on each run.
 */
#include "logconfig/logger.h"

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::logconfig {
namespace {

using std::chrono::system_clock;

// 2024-05-06T07:08:09Z
const system_clock::time_point kFixed = system_clock::from_time_t(1714979289);

// The sink keeps a pointer to buf, so buf is declared first and destroyed last. The offset is in
// seconds east of UTC.
struct Out {
  std::ostringstream buf;
  std::shared_ptr<Sink> sink;
  Logger log;
  Out(Format f, Level level = Level::kInfo, int offset = 0) {
    sink = std::make_shared<Sink>(&buf, level, f);
    sink->SetTimeSource([] { return kFixed; });
    sink->SetTimeZoneOffset(offset);
    log = Logger(sink);
  }
};

TEST(LoggerTest, JSONGoldenLines) {
  Out o(Format::kJSON);
  // Each WithField returns a new logger and leaves o.log without fields, which is why the second
  // entry below has no component.
  o.log.WithField("component", std::string("zorn-bootstrapper"))
      .WithField("action", std::string("PreFlightRun"))
      .WithError(base::Error("dial: <refused> & gone"))
      .Error("failed to get agent");
  o.log.WithField("phase", EnumValue{7, "ERROR"})
      .WithField("count", int64_t{3})
      .WithField("ratio", 1.5)
      .WithField("tiny", 1e-7)
      .WithField("ok", true)
      .WithField("payload", RawJSON{R"({"b": 1, "a": "<x>"})", "b:1"})
      .WithField("Zeta", std::string("\xE2\x80\xA8\x01\xff"))
      .Info("line \"two\"\n");
  EXPECT_EQ(o.buf.str(),
            "{\"action\":\"PreFlightRun\",\"component\":\"zorn-bootstrapper\","
            "\"error\":\"dial: \\u003crefused\\u003e \\u0026 gone\",\"level\":\"error\","
            "\"msg\":\"failed to get agent\",\"time\":\"2024-05-06T07:08:09Z\"}\n"
            "{\"Zeta\":\"\\u2028\\u0001\\ufffd\",\"count\":3,\"level\":\"info\",\"msg\":\"line \\\"two\\\"\\n\","
            "\"ok\":true,\"payload\":{\"b\":1,\"a\":\"\\u003cx\\u003e\"},\"phase\":7,\"ratio\":1.5,"
            "\"time\":\"2024-05-06T07:08:09Z\",\"tiny\":1e-7}\n");
}

TEST(LoggerTest, TextGoldenLines) {
  // 7200 seconds turn 07:08:09Z into 09:08:09+02:00. In text, time, level and msg come first and
  // the sorted fields follow. An EnumValue shows its name here, an empty value is left bare, and
  // the punctuation in "path" needs no quotes, while values with spaces or quotes get them.
  Out o(Format::kText, Level::kInfo, 2 * 3600);
  o.log.WithField("component", std::string("zorn-bootstrapper"))
      .WithField("sub-component", std::string("manifest"))
      .WithField("gvk", std::string("apps/v1, Kind=Deployment"))
      .WithField("empty", std::string(""))
      .WithField("phase", EnumValue{7, "ERROR"})
      .WithField("path", std::string("a/b_c-d.e@f^g+h"))
      .WithField("n", int64_t{-4})
      .WithField("big", 1e21)
      .WithError(base::Error("x \"y\"\tz"))
      .Warn("created object");
  o.log.Info("ok");
  o.log.Info("");
  EXPECT_EQ(o.buf.str(),
            "time=\"2024-05-06T09:08:09+02:00\" level=warning msg=\"created object\" big=1e+21 "
            "component=zorn-bootstrapper empty= error=\"x \\\"y\\\"\\tz\" gvk=\"apps/v1, Kind=Deployment\" n=-4 "
            "path=a/b_c-d.e@f^g+h phase=ERROR sub-component=manifest\n"
            "time=\"2024-05-06T09:08:09+02:00\" level=info msg=ok\n"
            "time=\"2024-05-06T09:08:09+02:00\" level=info msg=\n");
}

TEST(LoggerTest, NegativeOffsetAndClashingKeys) {
  // The offset is -19800 seconds, so 07:08:09Z becomes 01:38:09-05:30.
  Out o(Format::kText, Level::kInfo, -(5 * 3600 + 30 * 60));
  // A field named like a built-in key is renamed with the prefix "fields." instead of replacing
  // it, and is sorted under the new name. The JSON format does the same.
  o.log.WithField("msg", std::string("m")).WithField("level", std::string("l")).Info("hi");
  EXPECT_EQ(o.buf.str(), "time=\"2024-05-06T01:38:09-05:30\" level=info msg=hi fields.level=l fields.msg=m\n");
  Out j(Format::kJSON);
  j.log.WithField("time", int64_t{1}).Info("hi");
  EXPECT_EQ(j.buf.str(), "{\"fields.time\":1,\"level\":\"info\",\"msg\":\"hi\",\"time\":\"2024-05-06T07:08:09Z\"}\n");
}

TEST(LoggerTest, ColourLines) {
  Out o(Format::kColor, Level::kTrace);
  // Unlike in JSON, the newline that ends the message is dropped here.
  o.log.WithField("b", std::string("two words")).WithField("a", EnumValue{9, "READY_TO_ATTACH"}).Info("hello\n");
  o.log.Warn("w");
  o.log.Error("e");
  o.log.Debug("d");
  o.log.Trace("t");
  // Messages are padded to 44 columns: "w" takes 43 spaces and "hello" takes 39. One more space
  // follows, and another before each field, so a line without fields still ends in a space. Field
  // keys take the colour of the level.
  const std::string pad43(43, ' ');
  EXPECT_EQ(o.buf.str(), "\x1b[34mINFO\x1b[0m[2024-05-06T07:08:09Z] hello" + std::string(39, ' ') +
                             "  \x1b[34ma\x1b[0m=READY_TO_ATTACH \x1b[34mb\x1b[0m=\"two words\"\n"
                             "\x1b[33mWARN\x1b[0m[2024-05-06T07:08:09Z] w" +
                             pad43 +
                             " \n"
                             "\x1b[31mERRO\x1b[0m[2024-05-06T07:08:09Z] e" +
                             pad43 +
                             " \n"
                             "\x1b[37mDEBU\x1b[0m[2024-05-06T07:08:09Z] d" +
                             pad43 +
                             " \n"
                             "\x1b[37mTRAC\x1b[0m[2024-05-06T07:08:09Z] t" +
                             pad43 + " \n");
}

TEST(LoggerTest, LevelThresholdDropsMoreVerboseEntries) {
  Out o(Format::kText, Level::kError);
  o.log.Info("dropped");
  o.log.Warn("dropped");
  o.log.Error("kept");
  EXPECT_EQ(o.buf.str(), "time=\"2024-05-06T07:08:09Z\" level=error msg=kept\n");
  // The threshold itself and more severe levels pass: with kError set, kFatal is enabled and
  // kWarning is not.
  EXPECT_FALSE(o.log.Enabled(Level::kWarning));
  EXPECT_TRUE(o.log.Enabled(Level::kFatal));
}

TEST(LoggerTest, DerivedLoggersKeepParentFieldsAndShareOutput) {
  Out o(Format::kText);
  Logger root = o.log;
  Logger bs = root.WithField("component", std::string("zorn-bootstrapper"));
  Logger stage = bs.WithField("action", std::string("AttachCluster"));
  // Setting a key again replaces its value in the new logger alone; stage, derived from the same
  // parent, still prints zorn-bootstrapper.
  Logger routed = bs.WithField("component", std::string("kube"));
  stage.Info("a");
  routed.Info("b");
  root.Info("c");
  EXPECT_EQ(o.buf.str(),
            "time=\"2024-05-06T07:08:09Z\" level=info msg=a action=AttachCluster component=zorn-bootstrapper\n"
            "time=\"2024-05-06T07:08:09Z\" level=info msg=b component=kube\n"
            "time=\"2024-05-06T07:08:09Z\" level=info msg=c\n");
}

TEST(LoggerTest, ConcurrentEntriesAreWrittenWhole) {
  Out o(Format::kJSON);
  constexpr int kPerThread = 1000;
  const std::string long_a(300, 'a');
  const std::string long_b(300, 'b');
  // Both threads derive loggers from the same o.log and write to one sink, with no lock of their
  // own.
  auto run = [&](const std::string& text) {
    for (int i = 0; i < kPerThread; ++i) o.log.WithField("i", int64_t{i}).Info(text);
  };
  std::thread t1(run, long_a);
  std::thread t2(run, long_b);
  t1.join();
  t2.join();
  // The buffer is read after both joins, when no thread can still be writing to it.
  std::istringstream in(o.buf.str());
  std::string line;
  int a = 0, b = 0;
  while (std::getline(in, line)) {
    bool is_a = line.find(long_a) != std::string::npos;
    bool is_b = line.find(long_b) != std::string::npos;
    // A whole line holds exactly one of the two long texts. Mixed entries could hold neither run
    // of 300 letters, or both, and would fail here.
    ASSERT_NE(is_a, is_b) << line;
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    (is_a ? a : b)++;
  }
  // With 1000 entries from each thread, the counts also show that none was lost or written twice.
  EXPECT_EQ(a, kPerThread);
  EXPECT_EQ(b, kPerThread);
}

}  // namespace
}  // namespace zorn::logconfig
