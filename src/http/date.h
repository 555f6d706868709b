// HTTP dates, as servers send them in the Date header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorn::http {

// Parses an HTTP date in any of the three forms a recipient must accept: the preferred
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and C's
// asctime "Sun Nov  6 08:49:37 1994". The whole text must be the date; nothing otherwise.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// The preferred form of `t` (whole seconds, rounded down): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace zorn::http
