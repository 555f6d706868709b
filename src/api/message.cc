/*
 * Converts protobuf enums and messages to and from text through descriptors and reflection, so one
 * implementation serves all message types. The templates in the header call the enum functions
 * here with the descriptor of their type.
 */
#include "api/message.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

namespace zorn::api {

// A null descriptor is treated like an unnamed number: 42 gives "42".
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name) {
  if (type == nullptr) return std::nullopt;
  const auto* v = type->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

std::unique_ptr<google::protobuf::Message> DeepCopyInterface(const google::protobuf::Message* m) {
  if (m == nullptr) return nullptr;
  // New() creates an empty message of m's real type, which the static type Message does not
  // reveal.
  std::unique_ptr<google::protobuf::Message> out(m->New());
  out->CopyFrom(*m);
  return out;
}

std::string ToJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  auto st = google::protobuf::util::MessageToJsonString(m, &out, opts);
  // A failed conversion looks the same as an empty message, so the result suits logs, not error
  // detection.
  if (!st.ok()) return "{}";
  return out;
}

base::Status FromJSON(std::string_view json, google::protobuf::Message* out) {
  google::protobuf::util::JsonParseOptions opts;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(json), out, opts);
  if (!st.ok()) {
    return base::Error("invalid " + out->GetDescriptor()->name() + " JSON: " + std::string(st.message()));
  }
  return base::Ok();
}

std::string ToText(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  // Single-line mode leaves a space at the end, trimmed below; spaces inside string values are
  // protected by their closing quote.
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace zorn::api
