/*
 * Gathers written bytes in pending_ until a line ends, then logs them as one entry. Both stream
 * hooks pass their bytes to Write, which shares mu_ with Close, so the destructor's Close flushes
 * the remainder once. The lock is held while logging, so the logger's sink must not write back
 * into this writer.
 */
#include "logconfig/line_writer.h"

namespace zorn::logconfig {

LineWriter::LineWriter(Logger logger, Level level) : logger_(std::move(logger)), level_(level) {}

LineWriter::~LineWriter() { Close(); }

void LineWriter::Emit(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  logger_.Log(level_, line);
}

void LineWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
    data.remove_prefix(part.size());
    pending_.append(part);
    // A newline does not count toward the limit: 65537 bytes ending in a newline stay whole, since
    // cutting at 65536 would leave a lone newline and log an extra empty entry.
    while (pending_.size() > kMaxLine && (pending_.back() != '\n' || pending_.size() > kMaxLine + 1)) {
      Emit(std::string_view(pending_).substr(0, kMaxLine));
      pending_.erase(0, kMaxLine);
    }
    if (!pending_.empty() && pending_.back() == '\n') {
      Emit(pending_);
      pending_.clear();
    }
  }
}

void LineWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!pending_.empty()) Emit(pending_);
  pending_.clear();
}

LineWriter::Buf::int_type LineWriter::Buf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  w_->Write(std::string_view(&c, 1));
  return ch;
}

std::streamsize LineWriter::Buf::xsputn(const char* s, std::streamsize n) {
  w_->Write(std::string_view(s, static_cast<size_t>(n)));
  return n;
}

}  // namespace zorn::logconfig
