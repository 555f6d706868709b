/*
 * Converts between bytes and padded Base64 in groups of three bytes and four symbols. The decoder
 * gathers symbols in a 24-bit quantum, flushes it when full, and reports failures by their offset
 * in the input, skipped line breaks included.
 */
#include "base/base64.h"

#include <cstdint>

namespace zorn::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalBase64(size_t offset) { return Errorf("illegal base64 data at input byte %zu", offset); }

}  // namespace

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  uint32_t quantum = 0;
  int filled = 0;
  size_t i = 0;
  auto next_significant = [&](size_t from) {
    while (from < in.size() && (in[from] == '\r' || in[from] == '\n')) ++from;
    return from;
  };
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding ends the data: "xx==" or "xxx=", then only line breaks.
      if (filled < 2) return IllegalBase64(i);
      if (filled == 2) {
        size_t j = next_significant(i + 1);
        // When the second '=' is missing because the input ends, the offset given is the input's
        // length.
        if (j >= in.size() || in[j] != '=') return IllegalBase64(j >= in.size() ? in.size() : j);
        i = j;
      }
      size_t rest = next_significant(i + 1);
      if (rest < in.size()) return IllegalBase64(rest);
      // Shifts a short group to where a full one would sit. "TWE=" gathers 0x13584, becomes
      // 0x4D6100 and yields "Ma".
      quantum <<= 6 * (4 - filled);
      out.push_back(static_cast<char>((quantum >> 16) & 0xff));
      if (filled == 3) out.push_back(static_cast<char>((quantum >> 8) & 0xff));
      return out;
    }
    int v = Base64Value(c);
    if (v < 0) return IllegalBase64(i);
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++filled == 4) {
      out.push_back(static_cast<char>((quantum >> 16) & 0xff));
      out.push_back(static_cast<char>((quantum >> 8) & 0xff));
      out.push_back(static_cast<char>(quantum & 0xff));
      quantum = 0;
      filled = 0;
    }
  }
  // Input that stops inside a group fails: padding is required.
  if (filled != 0) return IllegalBase64(in.size());
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts keep bytes of 0x80 and above from sign-extending over the neighbouring
    // bits.
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Two leftover bytes need three symbols, one needs two: "M" gives "TQ==".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace zorn::base
