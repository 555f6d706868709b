#include "http/date.h"

#include <time.h>

#include <array>
#include <string>

namespace zorn::http {

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  // strptime reads up to a NUL, and a date is short: anything longer is not one.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  static constexpr std::array<const char*, 3> kForms = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t seconds = ::timegm(&tm);
    if (seconds == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(seconds);
  }
  return std::nullopt;
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::gmtime_r(&seconds, &tm);
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace zorn::http
