/*
 * Scans the headers linearly; a miss yields a static empty string, so the returned reference stays
 * valid.
 */
#include "base/strings.h"
#include "http/transport.h"

namespace zorn::http {

const std::string& Response::Header(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return kEmpty;
}

}  // namespace zorn::http
