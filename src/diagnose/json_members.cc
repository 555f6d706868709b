/*
 * Tests each value's type before reading it, so JSON of an unexpected shape yields nullptr or ""
 * instead of an exception.
 */
#include "diagnose/json_members.h"

namespace zorn::diagnose {

using nlohmann::json;

const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so the result is valid only while that object lives unchanged.
  return &*it;
}

std::string StringMember(const json& object, const char* key) {
  const json* value = Member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

std::string MetaMember(const json& object, const char* key) {
  const json* metadata = Member(object, "metadata");
  return metadata != nullptr ? StringMember(*metadata, key) : "";
}

}  // namespace zorn::diagnose
