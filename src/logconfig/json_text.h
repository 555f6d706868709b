// JSON text of values that may hold outside bytes.
//
// Strings the program writes into JSON (request bodies, Events, error texts, log fields) often
// come from outside: API answers, proxies, registries, files. The JSON library's default dump
// throws on bytes that are not valid UTF-8; this one writes U+FFFD in their place instead, so a
// stray byte can never end the program.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zorn::logconfig {

// Compact JSON text of `j` (any nlohmann basic_json: json, ordered_json); invalid UTF-8 in
// strings and keys is replaced by U+FFFD. Never throws for invalid text.
template <typename BasicJSON>
std::string DumpJSON(const BasicJSON& j) {
  return j.dump(-1, ' ', false, BasicJSON::error_handler_t::replace);
}

}  // namespace zorn::logconfig
