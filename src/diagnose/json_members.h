#pragma once
// Members of the JSON objects the checks read from the cluster, never thrown on whatever their
// shape.

#include <string>

#include <nlohmann/json.hpp>

namespace zorn::diagnose {

// The member `key` of `object`; nullptr when `object` is no object or the member is absent or null
// (the API server writes an unset field either way).
const nlohmann::json* Member(const nlohmann::json& object, const char* key);

// The string member `key` of `object`; "" when it is absent or no string.
std::string StringMember(const nlohmann::json& object, const char* key);

// The string member `key` of the object's metadata; "" when either is absent or of another type.
std::string MetaMember(const nlohmann::json& object, const char* key);

}  // namespace zorn::diagnose
