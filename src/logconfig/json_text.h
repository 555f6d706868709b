// JSON text of values that may hold outside bytes.
//
// Strings the program writes into JSON (request bodies, Events, error texts, log fields) often
// come from outside: API answers, proxies, registries, files. The JSON library's default dump
// throws on bytes that are not valid UTF-8; this one writes U+FFFD in their place instead, so a
// stray byte can never end the program.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace zorn::logconfig {

// Compact JSON text of `j` (any nlohmann basic_json: json, ordered_json); invalid UTF-8 in
// strings and keys is replaced by U+FFFD. Never throws for invalid text.
template <typename BasicJSON>
std::string DumpJSON(const BasicJSON& j) {
  return j.dump(-1, ' ', false, BasicJSON::error_handler_t::replace);
}

// What went wrong in a failed JSON parse, without any of the input: the library's message
// (position and kind of error) minus its "[json.exception...]" tag and its "; last read: '...'"
// quote of the text read so far. Answers can carry secrets (a Secret cut short), so the input
// never reaches an error text.
inline std::string ParseErrorText(const std::exception& e) {
  std::string text = e.what();
  if (auto quote = text.find("; last read: "); quote != std::string::npos) text.erase(quote);
  if (text.rfind("[json.exception.", 0) == 0) {
    if (auto tag = text.find("] "); tag != std::string::npos) text.erase(0, tag + 2);
  }
  return text;
}

}  // namespace zorn::logconfig
