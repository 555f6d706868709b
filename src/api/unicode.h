// UTF-8 decoding and the two Unicode character classes the name checks need.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorn::api::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes consumed; at least 1 for a non-empty input
};

// Decodes the first character of `s`. An invalid or incomplete sequence decodes as U+FFFD of
// width 1, so every byte of a malformed text counts as one character.
Decoded DecodeRune(std::string_view s);

// The number of characters of `s`, counted as DecodeRune does.
size_t RuneCount(std::string_view s);

// Unicode general category Ll.
bool IsLower(char32_t c);
// Unicode general category Nd.
bool IsDigit(char32_t c);

}  // namespace zorn::api::unicode
