// Small text helpers of the checks' findings.
#pragma once

#include <string>
#include <vector>

namespace zorn::diagnose {

// The parts with `separator` between them.
inline std::string JoinText(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace zorn::diagnose
