// Base64 as the API server uses it for binary fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace zorn::kube {

inline std::string Base64Encode(std::string_view data) { return base::Base64Encode(data); }

// Absent when `text` is not valid padded standard Base64. Line breaks are ignored.
inline std::optional<std::string> Base64Decode(std::string_view text) {
  auto r = base::Base64Decode(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace zorn::kube
