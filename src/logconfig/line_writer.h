// A writer that turns text into log entries, one entry per line: for routing a library's own
// log output into the structured log.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "logconfig/logger.h"

namespace zorn::logconfig {

class LineWriter {
 public:
  // Longest entry message; a longer line is cut into pieces of this size.
  static constexpr size_t kMaxLine = 65536;

  explicit LineWriter(Logger logger, Level level = Level::kInfo);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Splits at "\n"; each line, trailing "\r" and "\n" removed, becomes one entry. Safe for
  // concurrent use.
  void Write(std::string_view data);
  // Writes an unterminated last line as one entry; later writes are dropped.
  void Close();
  // A stream writing into this writer.
  std::ostream& Stream() { return stream_; }

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(LineWriter* w) : w_(w) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    LineWriter* w_;
  };

  void Emit(std::string_view line);

  Logger logger_;
  Level level_;
  std::mutex mu_;
  std::string pending_;
  bool closed_ = false;
  Buf buf_{this};
  std::ostream stream_{&buf_};
};

}  // namespace zorn::logconfig
