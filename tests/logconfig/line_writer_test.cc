/*
 * Feeds a LineWriter chunks that do not match line ends and reads the log entries back from a
 * string buffer. An unfinished line stays in the writer across Write and Stream calls until a
 * newline, the length limit or Close ends it.
 */
#include "logconfig/line_writer.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zorn::logconfig {
namespace {

struct Captured {
  std::ostringstream buf;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>(&buf, Level::kInfo, Format::kText);
  // A fixed clock in UTC keeps the start of the lines constant, so Messages can strip it.
  Captured() {
    sink->SetTimeSource([] { return std::chrono::system_clock::from_time_t(0); });
    sink->SetTimeZoneUTC(true);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(buf.str());
    std::string line;
    const std::string prefix = "time=\"1970-01-01T00:00:00Z\" level=info msg=";
    while (std::getline(in, line)) {
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      std::string rest = line.substr(prefix.size());
      // Searching from the end finds the field even if the message holds the same text.
      size_t sp = rest.rfind(" component=kube");
      EXPECT_NE(sp, std::string::npos) << line;
      out.push_back(rest.substr(0, sp));
    }
    return out;
  }
};

TEST(LineWriterTest, EachLineBecomesOneInfoEntry) {
  Captured c;
  LineWriter w(Logger(c.sink).WithField("component", std::string("kube")));
  // "sec" waits for "ond" and comes out as "second". Carriage returns before the newline are
  // dropped, both of them after "third".
  w.Write("first line\r\nsec");
  w.Write("ond\n\nthird\r\r\n");
  w.Stream() << "via stream " << 42 << "\n"
             << "tail";
  EXPECT_EQ(c.Messages(), (std::vector<std::string>{"\"first line\"", "second", "", "third", "\"via stream 42\""}));
  w.Close();
  w.Write("after close\n");
  EXPECT_EQ(c.Messages().back(), "tail");
  EXPECT_EQ(c.Messages().size(), 6u);
}

TEST(LineWriterTest, LongLinesAreCutIntoPieces) {
  Captured c;
  LineWriter w(Logger(c.sink).WithField("component", std::string("kube")));
  std::string exact(LineWriter::kMaxLine, 'a');
  std::string longer = std::string(LineWriter::kMaxLine, 'b') + std::string(LineWriter::kMaxLine, 'c') + "dd";
  // A line of exactly kMaxLine bytes gives one entry, with no empty piece after it.
  w.Write(exact + "\n");
  // Feed the long line in small pieces.
  std::string all = longer + "\n";
  for (size_t i = 0; i < all.size(); i += 1000) w.Write(std::string_view(all).substr(i, 1000));
  auto m = c.Messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], exact);
  EXPECT_EQ(m[1], std::string(LineWriter::kMaxLine, 'b'));
  EXPECT_EQ(m[2], std::string(LineWriter::kMaxLine, 'c'));
  EXPECT_EQ(m[3], "dd");
}

}  // namespace
}  // namespace zorn::logconfig
