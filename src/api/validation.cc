/*
 * Checks a protobuf message against the rules attached to its field descriptors, using reflection
 * so that no message type needs code of its own. Validate and ValidateAll each start a Walker,
 * which takes a field's own rules first and then descends into the messages the field holds, with
 * a new Walker for each. Failures gather in the Walker's list; a nested Walker's result becomes
 * the cause of a single record in the outer one. The all_ flag passes down unchanged and decides
 * whether the walk ends at the first record.
 */
#include "api/validation.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/names.h"
#include "api/unicode.h"
#include "base/error.h"
#include "validate/validate.pb.h"

namespace zorn::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr const char* kEmbedded = "embedded message failed validation";

// "full_name" -> "FullName".
std::string CamelName(const std::string& snake) {
  std::string out;
  // Starts true so that the first letter is raised as well. Any character after an underscore uses
  // up the flag, even one without a capital form: "a_1b" gives "A1b".
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// Messages of the protobuf library itself (Timestamp, StringValue, ...) carry no rules.
bool IsWellKnown(const Descriptor* d) { return d->file()->package() == "google.protobuf"; }

// The one library type whose content can still be checked: CheckRules applies a string rule to the
// text it wraps.
bool IsStringWrapper(const Descriptor* d) { return d->full_name() == "google.protobuf.StringValue"; }

// A comparable form of one element of a repeated scalar field.
std::string ElementKey(const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
  // Keys are compared only within one field, whose elements share a type, so the key need not
  // record the type.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetRepeatedString(m, f, i);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetRepeatedInt32(m, f, i));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetRepeatedInt64(m, f, i));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetRepeatedUInt32(m, f, i));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetRepeatedUInt64(m, f, i));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(r->GetRepeatedDouble(m, f, i));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(r->GetRepeatedFloat(m, f, i));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetRepeatedBool(m, f, i) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return std::to_string(r->GetRepeatedEnumValue(m, f, i));
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return r->GetRepeatedMessage(m, f, i).SerializeAsString();
  }
  return {};
}

// The text of a map key as it appears in a field text.
std::string KeyText(const Message& entry) {
  const auto* kf = entry.GetDescriptor()->map_key();
  const auto* r = entry.GetReflection();
  switch (kf->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(entry, kf);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, kf));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, kf));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, kf));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, kf));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, kf) ? "true" : "false";
    // Protobuf allows only integer, bool and string map keys, so a valid schema does not get here.
    default:
      return {};
  }
}

// Walks one message and collects its violations. It keeps a reference to the message, which must
// outlive it and stay unchanged during the walk.
class Walker {
 public:
  Walker(const Message& m, bool all) : msg_(m), all_(all), name_(m.GetDescriptor()->name()) {}

  // Moves the list out, so a Walker is good for one run.
  std::vector<ValidationError> Run() {
    if (IsWellKnown(msg_.GetDescriptor())) return {};
    const Descriptor* d = msg_.GetDescriptor();
    for (int i = 0; i < d->field_count() && !Stop(); ++i) CheckField(d->field(i));
    return std::move(found_);
  }

 private:
  // True once a first-only walk has its record. Loops test it to end early; with all_ set it stays
  // false.
  bool Stop() const { return !all_ && !found_.empty(); }

  void Add(std::string field, std::string reason, std::shared_ptr<const ValidationFailure> cause = nullptr) {
    // Checks that run several rules in a row need not test Stop between them: in a first-only walk
    // a second record is dropped here.
    if (Stop()) return;
    found_.emplace_back(name_, std::move(field), std::move(reason), std::move(cause));
  }

  void AddRule(const std::string& field, const std::string& reason, const names::Text& failure) {
    if (failure) Add(field, reason, std::make_shared<RuleError>(*failure));
  }

  void CheckField(const FieldDescriptor* f) {
    const std::string field = CamelName(f->name());
    const Reflection* r = msg_.GetReflection();
    const auto& opts = f->options();
    // The field's own rules run before the descent, so a violation of the field itself comes ahead
    // of those inside its value.
    if (opts.HasExtension(validate::rules)) CheckRules(f, field, opts.GetExtension(validate::rules));
    if (Stop() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return;

    // The nested checks of message-typed fields.
    if (f->is_map()) {
      const auto* vf = f->message_type()->map_value();
      // Scalar map values have nothing to descend into; rules on the map as a whole were handled
      // in CheckRules.
      if (vf->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return;
      std::vector<std::pair<std::string, const Message*>> entries;
      for (int i = 0; i < r->FieldSize(msg_, f); ++i) {
        const Message& entry = r->GetRepeatedMessage(msg_, f, i);
        entries.emplace_back(KeyText(entry), &entry.GetReflection()->GetMessage(entry, vf));
      }
      // Protobuf leaves map iteration order unspecified, so sorting makes the first violation and
      // the order of records repeatable. Keys compare as text, so integer key 10 comes before 2.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : entries) {
        if (Stop()) return;
        Nested(field + "[" + key + "]", *value);
      }
    } else if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(msg_, f) && !Stop(); ++i) {
        Nested(field + "[" + std::to_string(i) + "]", r->GetRepeatedMessage(msg_, f, i));
      }
    } else if (r->HasField(msg_, f)) {
      // Reached only for a field that is set. Reading an unset one would give the default
      // instance, and its rules would then fail a message that was never sent.
      Nested(field, r->GetMessage(msg_, f));
    }
  }

  // Turns all failures inside a nested message into one record of this message. A bad full_name in
  // Agent reads "invalid Agent.FullName: embedded message failed validation | caused by: " and
  // then the nested text.
  void Nested(const std::string& field, const Message& m) {
    if (IsWellKnown(m.GetDescriptor())) return;
    auto nested = Walker(m, all_).Run();
    if (nested.empty()) return;
    if (all_) {
      Add(field, kEmbedded, std::make_shared<MultiError>(m.GetDescriptor()->name(), std::move(nested)));
    } else {
      // The nested walk was first-only too, so its list holds exactly one record.
      Add(field, kEmbedded, std::make_shared<ValidationError>(std::move(nested.front())));
    }
  }

  // Picks the checks by the field's shape. The map test must come before the repeated test,
  // because protobuf reports map fields as repeated too.
  void CheckRules(const FieldDescriptor* f, const std::string& field, const validate::FieldRules& rules) {
    const Reflection* r = msg_.GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      if (rules.message().required() && !r->HasField(msg_, f)) Add(field, "value is required");
      // A string rule on a wrapper applies to the wrapped value when the wrapper is present.
      if (rules.has_string() && IsStringWrapper(f->message_type()) && r->HasField(msg_, f)) {
        const Message& w = r->GetMessage(msg_, f);
        // Field 1 of StringValue is its value. The check is made here because Nested skips library
        // messages.
        const auto* vf = w.GetDescriptor()->FindFieldByNumber(1);
        CheckString(field, w.GetReflection()->GetString(w, vf), rules.string());
      }
      return;
    }
    if (f->is_map()) {
      if (rules.has_map()) CheckMap(f, field, rules.map());
      return;
    }
    if (f->is_repeated()) {
      if (rules.has_repeated() && rules.repeated().unique()) {
        std::set<std::string> seen;
        for (int i = 0; i < r->FieldSize(msg_, f) && !Stop(); ++i) {
          // The insert fails for a key already seen, so the later element is reported and not the
          // first: for a, b, a the record names index 2.
          if (!seen.insert(ElementKey(msg_, r, f, i)).second) {
            Add(field + "[" + std::to_string(i) + "]", "repeated value must contain unique items");
          }
        }
      }
      return;
    }
    // An unset string reads as empty and is still checked, which the name checks accept.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && rules.has_string()) {
      CheckString(field, r->GetString(msg_, f), rules.string());
    }
  }

  void CheckString(const std::string& field, const std::string& value, const validate::StringRules& rules) {
    // Counts characters, not bytes, so a two-byte letter counts once; a value exactly at the limit
    // passes. The presence test tells a limit of 0 from no limit.
    if (rules.has_max_len() && unicode::RuneCount(value) > rules.max_len()) {
      Add(field,
          base::Sprintf("value length must be at most %llu runes", static_cast<unsigned long long>(rules.max_len())));
    }
// The rule is declared deprecated in the vocabulary, yet the schemas still carry it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    switch (rules.well_known_case()) {
      case validate::StringRules::kClusterNameOptional:
        // A rule that is present but set to false asks for nothing.
        if (rules.cluster_name_optional()) {
          AddRule(field, "value must be a valid Cluster name or an empty string",
                  names::CheckClusterNameOptional(value));
        }
        break;
      case validate::StringRules::kVintaNameOptional:
        if (rules.vinta_name_optional()) {
          AddRule(field, "value must be a valid YARROW name or an empty string", names::CheckNameOptional(value));
        }
        break;
      default:
        break;  // no message of this API declares the other rules
    }
#pragma GCC diagnostic pop
  }

  void CheckMap(const FieldDescriptor* f, const std::string& field, const validate::MapRules& rules) {
    if (rules.well_known_case() == validate::MapRules::WELL_KNOWN_NOT_SET) return;
    const Reflection* r = msg_.GetReflection();
    // An ordered map, because the label and annotation checks report the first failure in key
    // order.
    std::map<std::string, std::string> pairs;
    const auto* entry_type = f->message_type();
    if (entry_type->map_value()->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return;
    for (int i = 0; i < r->FieldSize(msg_, f); ++i) {
      const Message& e = r->GetRepeatedMessage(msg_, f, i);
      pairs[KeyText(e)] = e.GetReflection()->GetString(e, entry_type->map_value());
    }
    if (rules.vinta_labels()) AddRule(field, "must be valid YARROW labels", names::CheckLabels(pairs));
    if (rules.vinta_annotations()) {
      AddRule(field, "must be valid YARROW annotations", names::CheckAnnotations(pairs));
    }
  }

  const Message& msg_;
  bool all_;
  std::string name_;
  std::vector<ValidationError> found_;
};

}  // namespace

std::string ValidationError::Error() const {
  std::string out = "invalid " + std::string(key_ ? "key for " : "") + message_ + "." + field_ + ": " + reason_;
  // The cause formats itself, so a chain of nested records prints from the outermost message
  // inwards, and a list cause prints its records joined with "; ".
  if (cause_) out += " | caused by: " + cause_->Error();
  return out;
}

std::string MultiError::Error() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += "; ";
    out += errors_[i].Error();
  }
  return out;
}

std::optional<ValidationError> Validate(const google::protobuf::Message* m) {
  // An absent message has no descriptor to walk, so this test must come before the dereference.
  if (m == nullptr) return std::nullopt;
  auto found = Walker(*m, false).Run();
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<MultiError> ValidateAll(const google::protobuf::Message* m) {
  if (m == nullptr) return std::nullopt;
  auto found = Walker(*m, true).Run();
  if (found.empty()) return std::nullopt;
  // Only the top level is named here; lists for nested messages were already built in Nested.
  return MultiError(m->GetDescriptor()->name(), std::move(found));
}

}  // namespace zorn::api
