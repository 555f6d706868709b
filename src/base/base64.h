// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorn::base {

std::string Base64Encode(std::string_view data);

// Decodes padded standard Base64; CR and LF anywhere are skipped. Invalid input fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zorn::base
