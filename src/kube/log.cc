#include "kube/log.h"

#include <iostream>
#include <mutex>
#include <string>

namespace zorn::kube {

namespace {
std::mutex g_mu;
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
    Output()(line);
    return;
  }
  std::string s(line);
  s += '\n';
  std::cerr << s << std::flush;
}

}  // namespace zorn::kube
