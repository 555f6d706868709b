/*
 * Passes each diagnostic line to one process-wide function, or to standard error while none is
 * set, and pulls the message out of a Warning header value.
 */
#include "kube/log.h"

#include <iostream>
#include <mutex>
#include <string>

namespace zorn::kube {

namespace {
std::mutex g_mu;
// Allocated once and never deleted, so a line logged while static objects are destroyed at exit
// still finds it. Callers hold g_mu.
std::function<void(std::string_view)>& Output() {
  static auto* out = new std::function<void(std::string_view)>();
  return *out;
}
}  // namespace

void SetLogOutput(std::function<void(std::string_view)> output) {
  std::lock_guard<std::mutex> lock(g_mu);
  Output() = std::move(output);
}

void LogLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Output()) {
    // Runs with g_mu held, so the function must not call LogLine or SetLogOutput, which lock the
    // same mutex.
    Output()(line);
    return;
  }
  std::string s(line);
  s += '\n';
  std::cerr << s << std::flush;
}

std::string WarningText(std::string_view v) {
  // warn-code SP warn-agent SP quoted-text [SP warn-date]
  size_t open = v.find('"');
  if (open == std::string_view::npos) return std::string(v);
  std::string out;
  for (size_t i = open + 1; i < v.size(); ++i) {
    char c = v[i];
    // A backslash makes the next character literal, so an escaped quote does not end the text:
    // `299 - "a \"b\""` yields `a "b"`.
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '"') {
      return out;
    } else {
      out += c;
    }
  }
  return std::string(v);  // unterminated quote
}

}  // namespace zorn::kube
