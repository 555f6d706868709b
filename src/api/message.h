// Generic helpers for the wire messages: enum names, deep copies, and the JSON and one-line text
// forms used when logging payloads.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zorn::api {

// The name of an enum value, or its decimal number when the enum does not name it.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);

template <typename E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number of a named enum value; absent when the enum has no value of that name.
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name);

template <typename E>
requires std::is_enum_v<E> std::optional<E> EnumValue(std::string_view name) {
  auto n = EnumNumber(google::protobuf::GetEnumDescriptor<E>(), name);
  if (!n) return std::nullopt;
  return static_cast<E>(*n);
}

// An independent clone of `m`, or nullptr for an absent message.
template <typename M>
requires std::is_base_of_v<google::protobuf::Message, M> std::unique_ptr<M> DeepCopy(const M* m) {
  if (m == nullptr) return nullptr;
  auto out = std::make_unique<M>();
  out->CopyFrom(*m);
  return out;
}

// Replaces the contents of `out` with a clone of `in`.
template <typename M>
requires std::is_base_of_v<google::protobuf::Message, M>
void DeepCopyInto(const M& in, M* out) {
  if (out != &in) out->CopyFrom(in);
}

// An independent clone of `m` as a generic message, or nullptr for an absent message.
std::unique_ptr<google::protobuf::Message> DeepCopyInterface(const google::protobuf::Message* m);

// The protobuf JSON form (field JSON names, fields at their zero value left out).
std::string ToJSON(const google::protobuf::Message& m);

// Parses the protobuf JSON form into `out`; unknown fields are an error.
base::Status FromJSON(std::string_view json, google::protobuf::Message* out);

// The protobuf text form on one line, e.g. `full_name { name: "c1" } status { phase: PENDING }`.
std::string ToText(const google::protobuf::Message& m);

}  // namespace zorn::api
