// Errors of JSON texts that may hold secrets (access tokens, registry passwords, credentials
// printed by an exec plugin).
//
// The JSON library's own messages quote what the parser last read ("last read: '\"<token...'"),
// so they are never passed on. These errors say only what kind of error it is and where.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorn::kube {

// The error of `e`, raised while parsing a text of `input_size` bytes:
// "unexpected end of JSON input at byte offset <size>" when the text stops early, otherwise
// "syntax error at byte offset <n>" (<n> counts from 0, the byte where parsing stopped).
base::Error JSONSyntaxError(const nlohmann::json::parse_error& e, size_t input_size);

// Parses `text` as one JSON document. Errors are JSONSyntaxError's, or "number out of range"
// for a number the parser cannot hold; none quotes the text.
base::Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace zorn::kube
