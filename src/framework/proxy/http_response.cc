/*
 * Reads an HTTP/1.x response from a Conn and can write it out again as text. BufferedReader
 * gathers the stream in a fixed buffer; ReadResponseHead takes the status line and headers from it
 * and settles how the body is delimited, and ReadResponseBody follows that decision. Both must use
 * the same reader in that order, because bytes beyond the head may already sit in its buffer.
 * DumpResponse builds the text from the parsed fields and a body passed separately.
 */
#include "framework/proxy/http_response.h"

#include <cstring>

#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::framework::proxy {
namespace {

using base::Error;
using base::Result;

// A head larger than this is refused rather than buffered without end.
constexpr size_t kMaxHeadBytes = 1 << 20;
// Tested each time the buffer runs out without a line end, so a peer that sends no newline cannot
// make the line grow without bound.
constexpr size_t kMaxLineBytes = 1 << 20;

Error BadString(const char* what, const std::string& value) {
  return Error(std::string(what) + " " + base::Quote(value));
}

// The control characters go first, which also keeps a zero byte from matching the terminator that
// strchr counts as part of its string.
bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string TrimSpaceTab(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Line ends become blanks, so that a value cannot start a header line of its own in the dump:
// "a\r\nb" gives "a  b".
std::string TrimHeaderValue(std::string v) {
  for (char& c : v) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  size_t b = v.find_first_not_of(" \t\n\r");
  if (b == std::string::npos) return "";
  size_t e = v.find_last_not_of(" \t\n\r");
  return v.substr(b, e - b + 1);
}

// Whether a comma-separated header value list holds `token`, letter case ignored.
bool HasToken(const std::vector<std::string>* values, const std::string& token) {
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    size_t start = 0;
    // Parts are compared whole: "keep-alive, Close" holds "close", while "closed" does not. The
    // bound includes the size so that an empty part after a last comma ends the loop normally.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string part = TrimSpaceTab(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (base::EqualFold(part, token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// The match is exact, so keys must be given in the canonical form ReadResponseHead stores. The
// pointer ends with the header entry.
const std::vector<std::string>* Get(const HTTPResponse& r, const std::string& key) {
  auto it = r.header.find(key);
  return it == r.header.end() ? nullptr : &it->second;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Needs at least one value. Repeated headers are accepted if they agree, so "5" twice gives 5. At
// most 18 digits keep the number within int64_t, and signs are refused along with other
// non-digits.
Result<int64_t> ParseContentLength(const std::vector<std::string>& values) {
  std::string first = TrimSpaceTab(values.front());
  for (const std::string& v : values) {
    if (TrimSpaceTab(v) != first)
      return BadString("http: message cannot contain multiple Content-Length headers; got", TrimSpaceTab(v));
  }
  if (first.empty() || first.size() > 18 || first.find_first_not_of("0123456789") != std::string::npos) {
    return BadString("bad Content-Length", first);
  }
  return static_cast<int64_t>(std::stoll(first));
}

}  // namespace

// Capitalizes the first letter and each letter after a hyphen and lowers the rest:
// "content-LENGTH" gives "Content-Length". A key with a character outside the token set comes back
// unchanged.
std::string CanonicalHeaderKey(const std::string& key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return key;
  }
  std::string out = key;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Moves unread bytes to the front and reads into the space behind them. Callers use up the buffer
// first, so there is room; with a full buffer a zero-byte read would pass for the end of the
// stream.
base::Status BufferedReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_, buf_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  ZORN_ASSIGN_OR_RETURN(auto n, conn_.Read(ctx_, buf_ + w_, kSize - w_));
  if (n == 0) eof_ = true;
  w_ += n;
  return base::Ok();
}

Result<std::string> BufferedReader::ReadLine() {
  std::string line;
  while (true) {
    char* nl = static_cast<char*>(std::memchr(buf_ + r_, '\n', w_ - r_));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - (buf_ + r_));
      line.append(buf_ + r_, len);
      r_ += len + 1;
      // The check runs on the assembled line, so a "\r" that ended one fill and a "\n" that began
      // the next still count as one line end. A lone "\n" is accepted as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.append(buf_ + r_, w_ - r_);
    r_ = w_;
    if (line.size() > kMaxLineBytes) return Error("http: line too long");
    if (eof_) return Error("unexpected EOF");
    ZORN_RETURN_IF_ERROR(Fill());
  }
}

// Returns exactly n bytes or an error; a stream ending early gives no partial result. Zero bytes
// need no read.
Result<std::string> BufferedReader::ReadFull(size_t n) {
  std::string out;
  while (out.size() < n) {
    if (r_ == w_) {
      if (eof_) return Error("unexpected EOF");
      ZORN_RETURN_IF_ERROR(Fill());
      continue;
    }
    size_t take = std::min(n - out.size(), w_ - r_);
    out.append(buf_ + r_, take);
    r_ += take;
  }
  return out;
}

Result<std::string> BufferedReader::ReadAll(size_t limit) {
  std::string out;
  while (true) {
    out.append(buf_ + r_, w_ - r_);
    r_ = w_;
    // Exactly `limit` bytes pass. The test follows each append, so at most one buffer more than
    // the limit is held before the body is refused.
    if (out.size() > limit) return Error("http: response body too large");
    if (eof_) return out;
    ZORN_RETURN_IF_ERROR(Fill());
  }
}

Result<HTTPResponse> ReadResponseHead(BufferedReader& reader) {
  HTTPResponse resp;
  size_t head_bytes = 0;
  ZORN_ASSIGN_OR_RETURN(auto line, reader.ReadLine());
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return BadString("malformed HTTP response", line);
  std::string proto = line.substr(0, sp);
  std::string status = line.substr(sp + 1);
  status.erase(0, status.find_first_not_of(' ') == std::string::npos ? status.size() : status.find_first_not_of(' '));
  resp.status = status;
  std::string code = status.substr(0, status.find(' '));
  // Exactly three digits, which also means the conversion below cannot throw.
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) {
    return BadString("malformed HTTP status code", code);
  }
  resp.status_code = std::stoi(code);
  // The length is tested first, so the fixed positions used here and below exist: "HTTP/1.1" has
  // its digits at 5 and 7.
  if (proto.size() != 8 || proto.compare(0, 5, "HTTP/") != 0 || proto[6] != '.' || proto[5] < '0' || proto[5] > '9' ||
      proto[7] < '0' || proto[7] > '9') {
    return BadString("malformed HTTP version", proto);
  }
  resp.proto_major = proto[5] - '0';
  resp.proto_minor = proto[7] - '0';

  // Header lines up to the empty line; lines starting with a blank continue the previous one.
  std::string pending;
  bool first = true;
  // A header waits in `pending` until the next line shows that it is not continued; only then is
  // it checked and stored. A blank before the colon makes the name invalid.
  auto flush = [&]() -> base::Status {
    if (pending.empty()) return base::Ok();
    size_t colon = pending.find(':');
    std::string raw_key = colon == std::string::npos ? "" : pending.substr(0, colon);
    bool valid = !raw_key.empty();
    for (unsigned char c : raw_key) valid = valid && IsTokenChar(c);
    if (!valid) return BadString("malformed MIME header line:", pending);
    resp.header[CanonicalHeaderKey(raw_key)].push_back(TrimSpaceTab(pending.substr(colon + 1)));
    pending.clear();
    return base::Ok();
  };
  while (true) {
    ZORN_ASSIGN_OR_RETURN(auto hl, reader.ReadLine());
    head_bytes += hl.size() + 2;
    if (head_bytes > kMaxHeadBytes) return Error("http: response head too large");
    if (hl.empty()) break;
    if (hl[0] == ' ' || hl[0] == '\t') {
      // A continuation needs a header before it, which the first line lacks.
      if (first) return BadString("malformed MIME header initial line:", hl);
      pending += " " + TrimSpaceTab(hl);
      continue;
    }
    first = false;
    ZORN_RETURN_IF_ERROR(flush());
    pending = hl;
  }
  // The empty line ends the loop with the last header still pending.
  ZORN_RETURN_IF_ERROR(flush());

  bool at_least11 = resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1);
  const std::vector<std::string>* connection = Get(resp, "Connection");
  // Computed before the erase below, which would leave `connection` dangling.
  bool has_close = HasToken(connection, "close");
  if (resp.proto_major < 1) {
    resp.close = true;
  } else if (resp.proto_major == 1 && resp.proto_minor == 0) {
    // HTTP/1.0 closes unless keep-alive is asked for, and "close" wins if both appear; from 1.1
    // on, the connection stays open unless told otherwise.
    resp.close = has_close || !HasToken(connection, "keep-alive");
  } else {
    resp.close = has_close;
    if (has_close) resp.header.erase("Connection");
  }

  if (auto te = resp.header.find("Transfer-Encoding"); te != resp.header.end()) {
    // Copied because the erase on the next line destroys the entry. Before HTTP/1.1 the header is
    // dropped without effect, and the body is delimited by its length or the end of the stream.
    std::vector<std::string> values = te->second;
    resp.header.erase(te);
    if (at_least11) {
      if (values.size() != 1 || !base::EqualFold(values[0], "chunked")) {
        return BadString("unsupported transfer encoding:", values.empty() ? "" : values[0]);
      }
      // Chunk sizes decide where the body ends, so a length sent beside them is discarded.
      resp.header.erase("Content-Length");
      resp.chunked = true;
    }
  }

  // The order sets the precedence: a 204 has no body even if it names a length, and chunks come
  // before a length. A length of -1 means unknown.
  if (!BodyAllowedForStatus(resp.status_code)) {
    resp.content_length = 0;
    resp.no_body = true;
  } else if (resp.chunked) {
    resp.content_length = -1;
  } else if (const auto* cl = Get(resp, "Content-Length")) {
    ZORN_ASSIGN_OR_RETURN(auto n, ParseContentLength(*cl));
    resp.content_length = n;
    resp.no_body = n == 0;
  } else {
    resp.content_length = -1;
    resp.close = true;  // the body ends with the stream
  }
  return resp;
}

Result<std::string> ReadResponseBody(BufferedReader& reader, const HTTPResponse& resp, size_t limit) {
  if (resp.no_body) return std::string();
  if (resp.chunked) {
    std::string body;
    while (true) {
      ZORN_ASSIGN_OR_RETURN(auto size_line, reader.ReadLine());
      // Anything after ";" is a chunk extension and is ignored: "1a;x=y" gives "1a", which is 26
      // bytes.
      std::string hex = TrimSpaceTab(size_line.substr(0, size_line.find(';')));
      // Fifteen hex digits stay below 2^60, so neither the conversion nor the sum with the body
      // size can overflow.
      if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Error("invalid byte in chunk length");
      }
      size_t n = std::stoull(hex, nullptr, 16);
      // Refused by the announced size, before any of the chunk is read.
      if (body.size() + n > limit) return Error("http: response body too large");
      if (n == 0) {
        // Trailer lines up to the empty line.
        while (true) {
          ZORN_ASSIGN_OR_RETURN(auto trailer, reader.ReadLine());
          if (trailer.empty()) return body;
        }
      }
      ZORN_ASSIGN_OR_RETURN(auto chunk, reader.ReadFull(n));
      body += chunk;
      // The line end after the chunk's data reads as an empty line; anything else means that the
      // data and the announced size disagree.
      ZORN_ASSIGN_OR_RETURN(auto crlf, reader.ReadLine());
      if (!crlf.empty()) return Error("malformed chunked encoding");
    }
  }
  if (resp.content_length >= 0) {
    if (static_cast<uint64_t>(resp.content_length) > limit) return Error("http: response body too large");
    return reader.ReadFull(static_cast<size_t>(resp.content_length));
  }
  return reader.ReadAll(limit);
}

std::string DumpResponse(const HTTPResponse& resp, const std::string& body) {
  std::string code = std::to_string(resp.status_code);
  while (code.size() < 3) code = "0" + code;
  std::string text = resp.status;
  // Drops the code from the status, as it is written separately: "200 OK" leaves "OK".
  if (text.compare(0, code.size() + 1, code + " ") == 0) text = text.substr(code.size() + 1);
  bool at_least11 = resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1);

  int64_t content_length = resp.content_length;
  bool chunked = resp.chunked && at_least11;
  bool close = resp.close;
  // With neither a length nor chunks, only closing the connection can mark the end of the body.
  if (content_length == -1 && !close && at_least11 && !chunked) close = true;

  std::string out = "HTTP/" + std::to_string(resp.proto_major) + "." + std::to_string(resp.proto_minor) + " " + code +
                    " " + text + "\r\n";
  // ReadResponseHead removes this header from HTTP/1.1 responses and keeps the flag, so it is
  // written back here, unless the headers still hold it.
  if (close && !HasToken(Get(resp, "Connection"), "close")) out += "Connection: close\r\n";
  if (!chunked && content_length >= 0) {
    out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  for (const auto& [key, values] : resp.header) {
    // Length and encoding were written above from the parsed fields; copying them from the headers
    // could repeat or contradict those lines.
    if (key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer") continue;
    for (const std::string& v : values) out += key + ": " + TrimHeaderValue(v) + "\r\n";
  }
  out += "\r\n";
  if (chunked) {
    // The body goes out as one chunk, whatever its original division: 26 bytes get the size "1a".
    // An empty body must skip this, since a chunk of size 0 ends the message.
    if (!body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      out += std::string(size) + "\r\n" + body + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

}  // namespace zorn::framework::proxy
