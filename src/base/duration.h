// Durations written the way operators type them: "10s", "1m30s", "250ms", "1.5h".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorn::base {

// Parses a possibly signed sequence of decimal numbers, each with an optional fraction and a
// unit suffix ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "300ms", "-1.5h", "2h45m".
// "0" alone needs no unit. Errors read `time: missing unit in duration "10"`,
// `time: unknown unit "x" in duration "1x"` or `time: invalid duration "abc"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text that ParseDuration reads back: "0s", "250ms", "1.5µs", "10s", "1m30s",
// "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zorn::base
