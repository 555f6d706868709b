/*
 * Converts between duration text and nanoseconds. Parsing eats one number and unit at a time from
 * the front of the view and adds up an unsigned magnitude, applying the sign at the end; the
 * original text is kept for error messages. Formatting fills a buffer from its end towards its
 * start, smallest unit first, so the helpers pass the current start index along.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

namespace zorn::base {
namespace {

// One more than INT64_MAX, because the most negative duration has this magnitude. Positive results
// of this size are rejected at the end of ParseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes the input for a duration error: printable ASCII stays, '"' and '\' are escaped and
// every other byte is written as \xHH.
std::string QuoteForError(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so the byte 0xC2 is 194 and indexes kHex with 12 and 2; a negative char would index
  // before the table.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + QuoteForError(orig)); }

// Consumes leading digits; nullopt on overflow beyond 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Keeps the next step from wrapping: x is at most 922337203685477580 here, so x * 10 + 9 still
    // fits in 64 bits and the check after it can judge the result.
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits of a fraction; digits beyond what fits are consumed but ignored.
uint64_t LeadingFraction(std::string_view& s, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

// Writes the fraction v / 10^prec backwards into buf ending at w, dropping trailing zeros and
// the point when nothing remains; returns the new start and v / 10^prec.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    size_t before = s.size();
    std::optional<uint64_t> v = LeadingInt(s);
    if (!v) return Invalid(orig);
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      f = LeadingFraction(s, scale);
      post = at != s.size();
    }
    // At least one side of the point needs digits: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Invalid(orig);
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return Error("time: missing unit in duration " + QuoteForError(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(u);
    if (!unit) {
      return Error("time: unknown unit " + QuoteForError(u) + " in duration " + QuoteForError(orig));
    }
    // Tested by division, since the product itself could wrap around before it was compared.
    if (*v > kMaxMagnitude / *unit) return Invalid(orig);
    uint64_t total = *v * *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * 360000000000 adds 1800000000000 ns to the hour.
      // The cast drops any part below a nanosecond: "0.5ns" gives 0.
      total += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (total > kMaxMagnitude) return Invalid(orig);
    }
    d += total;
    if (d > kMaxMagnitude) return Invalid(orig);
  }
  if (neg) {
    // This magnitude has no positive int64_t counterpart to negate, so the minimum is returned
    // directly.
    if (d == kMaxMagnitude) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<int64_t>(d));
  }
  if (d > kMaxMagnitude - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because -INT64_MIN would overflow a signed value.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 90 s, u is 90: "30s" is written, then u / 60 = 1 gives
    // "1m30s".
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace zorn::base
