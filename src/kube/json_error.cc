#include "kube/json_error.h"

#include <string>

namespace zorn::kube {

base::Error JSONSyntaxError(const nlohmann::json::parse_error& e, size_t input_size) {
  // The library counts bytes from 1 and reports one past the end when the input ran out.
  if (e.byte > input_size)
    return base::Error("unexpected end of JSON input at byte offset " + std::to_string(input_size));
  size_t offset = e.byte > 0 ? e.byte - 1 : 0;
  return base::Error("syntax error at byte offset " + std::to_string(offset));
}

base::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return JSONSyntaxError(e, text.size());
  } catch (const nlohmann::json::out_of_range&) {
    return base::Error("number out of range");
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

}  // namespace zorn::kube
