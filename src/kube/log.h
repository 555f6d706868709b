// The client library's own log facility: diagnostics that are not errors of a call (the API
// server's warnings, for example). Lines go to standard error until the program routes them
// elsewhere (into its structured log).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zorn::kube {

// Short name of the facility, used as the "component" of routed lines.
inline constexpr const char* kLogFacility = "kube-client";

// Where lines go; nullptr restores standard error. Safe to call at any time.
void SetLogOutput(std::function<void(std::string_view)> output);

// Writes one line (no trailing newline needed).
void LogLine(std::string_view line);

// The text of one value of an HTTP "Warning" header as the API server sends it
// (`299 - "text"`): the quoted text unescaped, or the whole value when it is not of that form.
std::string WarningText(std::string_view header_value);

}  // namespace zorn::kube
