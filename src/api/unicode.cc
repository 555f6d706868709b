/*
 * Decodes UTF-8 one character at a time, strictly, and counts characters by repeating that step.
 * The lead byte fixes the length and the range of the second byte.
 */
#include "api/unicode.h"

namespace zorn::api::unicode {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t r = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < n) return {kReplacement, 1};
  if (b(1) < lo || b(1) > hi) return {kReplacement, 1};
  // Each continuation byte adds six bits: E2 88 9A gives 0x2, 0x88, then 0x221A.
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kReplacement, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    // The width is at least 1 here, so the loop ends.
    s.remove_prefix(DecodeRune(s).width);
    ++count;
  }
  return count;
}

}  // namespace zorn::api::unicode
