#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorn::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Printable as Go counts it: graphic letters, marks, numbers, punctuation, symbols and the
// ASCII space. Without the full Unicode tables, the known non-graphic ranges are excluded:
// C1 controls, format characters, separators other than U+0020, private use, surrogates and
// non-characters.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;                                   // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;                     // no-break space, soft hyphen
  if (r == 0x061C || r == 0x180E || r == 0x1680) return false;  // format marks, ogham space
  if (r >= 0x2000 && r <= 0x200F) return false;                 // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;                 // separators, embedding
  if (r >= 0x205F && r <= 0x206F) return false;                 // math space, invisibles
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;    // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;    // interlinear annotation
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xxFFFE, U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  return true;
}

char32_t FoldASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t& width) {
  if (s.empty()) {
    width = 0;
    return kRuneError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  width = 1;
  if (c0 < 0x80) return c0;
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    size_t width = 0;
    char32_t r = DecodeRune(s, width);
    if (r == kRuneError && width == 1) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 0xF];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t wa = 0, wb = 0;
    char32_t ra = DecodeRune(a, wa);
    char32_t rb = DecodeRune(b, wb);
    if (ra == kRuneError && wa == 1 && rb == kRuneError && wb == 1) {
      if (a[0] != b[0]) return false;
    } else if (FoldASCII(ra) != FoldASCII(rb)) {
      return false;
    }
    a.remove_prefix(wa);
    b.remove_prefix(wb);
  }
  return a.empty() && b.empty();
}

std::string FormatFloat(double v, int max_exp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= max_exp) return sci;  // to_chars already writes "e+06" / "e-05"
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace zorn::base
