// Standard Base64 (RFC 4648, with padding) as the API server uses it for binary fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorn::kube {

std::string Base64Encode(std::string_view data);
// Absent when `text` is not valid padded standard Base64. Line breaks are ignored.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace zorn::kube
