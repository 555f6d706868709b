// Typed reads of fields of decoded API objects: a missing field or one of another type reads
// as empty, as the API server's own decoders treat absent optional fields.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zorn::kube {

// The string at `key` of an object, or empty.
inline std::string StringField(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::string();
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The string members of an object (labels, annotations, ConfigMap data); other members are skipped.
inline std::map<std::string, std::string> StringMap(const nlohmann::json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace zorn::kube
