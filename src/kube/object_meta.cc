/*
 * Converts object and list metadata between the API's JSON and the C++ structs. Decoding does not
 * fail on odd input: a missing or mistyped field takes its empty value. Encoding leaves most empty
 * values out again, so absent fields stay absent after a round trip. Where false or zero must
 * differ from absent, the struct holds an optional.
 */
#include "kube/client.h"
#include "kube/json_fields.h"
#include "logconfig/json_text.h"

namespace zorn::kube {

namespace {

// An absent flag stays distinct from an explicit false, so EncodeObjectMeta can write false back.
std::optional<bool> OptBool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Only JSON integers count: 30 is read, while 30.0 and "30" give nullopt.
std::optional<int64_t> OptInt(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

ObjectMeta DecodeObjectMeta(const nlohmann::json& m) {
  ObjectMeta meta;
  if (!m.is_object()) return meta;
  meta.name = StringField(m, "name");
  meta.generate_name = StringField(m, "generateName");
  meta.namespace_ = StringField(m, "namespace");
  meta.self_link = StringField(m, "selfLink");
  meta.uid = StringField(m, "uid");
  meta.resource_version = StringField(m, "resourceVersion");
  // Absent and 0 become the same here, and the encoder omits 0. The grace period below stays
  // optional, so its 0 survives.
  meta.generation = OptInt(m, "generation").value_or(0);
  meta.creation_timestamp = StringField(m, "creationTimestamp");
  meta.deletion_timestamp = StringField(m, "deletionTimestamp");
  meta.deletion_grace_period_seconds = OptInt(m, "deletionGracePeriodSeconds");
  // The contains check is required: operator[] on a const JSON object must not be given a missing
  // key.
  if (m.contains("labels")) meta.labels = StringMap(m["labels"]);
  if (m.contains("annotations")) meta.annotations = StringMap(m["annotations"]);
  if (m.contains("ownerReferences") && m["ownerReferences"].is_array()) {
    for (const auto& o : m["ownerReferences"]) {
      if (!o.is_object()) continue;
      meta.owner_references.push_back(OwnerReference{StringField(o, "apiVersion"), StringField(o, "kind"),
                                                     StringField(o, "name"), StringField(o, "uid"),
                                                     OptBool(o, "controller"), OptBool(o, "blockOwnerDeletion")});
    }
  }
  if (m.contains("finalizers") && m["finalizers"].is_array()) {
    for (const auto& f : m["finalizers"]) {
      if (f.is_string()) meta.finalizers.push_back(f.get<std::string>());
    }
  }
  if (m.contains("managedFields") && m["managedFields"].is_array()) {
    // Entries are kept as raw JSON, with no check of their type or fields.
    for (const auto& f : m["managedFields"]) meta.managed_fields.push_back(f);
  }
  return meta;
}

// ordered_json keeps insertion order, so the order of these statements is the key order of the
// output.
nlohmann::ordered_json EncodeObjectMeta(const ObjectMeta& meta) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  put("name", meta.name);
  put("generateName", meta.generate_name);
  put("namespace", meta.namespace_);
  put("selfLink", meta.self_link);
  put("uid", meta.uid);
  put("resourceVersion", meta.resource_version);
  if (meta.generation != 0) m["generation"] = meta.generation;
  // The creation time is always written; null when unset.
  m["creationTimestamp"] = meta.creation_timestamp.empty() ? nlohmann::ordered_json(nullptr)
                                                           : nlohmann::ordered_json(meta.creation_timestamp);
  put("deletionTimestamp", meta.deletion_timestamp);
  // Tests whether a value is present, not whether it is nonzero, so a grace period of 0 is
  // written.
  if (meta.deletion_grace_period_seconds) m["deletionGracePeriodSeconds"] = *meta.deletion_grace_period_seconds;
  if (!meta.labels.empty()) m["labels"] = meta.labels;
  if (!meta.annotations.empty()) m["annotations"] = meta.annotations;
  if (!meta.owner_references.empty()) {
    nlohmann::ordered_json refs = nlohmann::ordered_json::array();
    for (const auto& o : meta.owner_references) {
      // These four keys are written even when empty; the two flags follow only if they were set.
      nlohmann::ordered_json r = {{"apiVersion", o.api_version}, {"kind", o.kind}, {"name", o.name}, {"uid", o.uid}};
      if (o.controller) r["controller"] = *o.controller;
      if (o.block_owner_deletion) r["blockOwnerDeletion"] = *o.block_owner_deletion;
      refs.push_back(std::move(r));
    }
    m["ownerReferences"] = std::move(refs);
  }
  if (!meta.finalizers.empty()) m["finalizers"] = meta.finalizers;
  if (!meta.managed_fields.empty()) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& f : meta.managed_fields) {
      // Goes through text to get from the stored JSON to the ordered type. parse throws on
      // malformed text, so DumpJSON has to produce valid JSON.
      fields.push_back(nlohmann::ordered_json::parse(logconfig::DumpJSON(f)));
    }
    m["managedFields"] = std::move(fields);
  }
  return m;
}

// Input that is not an object gives an empty ListMeta, as in DecodeObjectMeta.
ListMeta DecodeListMeta(const nlohmann::json& m) {
  ListMeta meta;
  if (!m.is_object()) return meta;
  meta.self_link = StringField(m, "selfLink");
  meta.resource_version = StringField(m, "resourceVersion");
  meta.continue_ = StringField(m, "continue");
  // Optional, so that a count of 0 differs from a server that sent none.
  meta.remaining_item_count = OptInt(m, "remainingItemCount");
  return meta;
}

// No key is mandatory here, unlike creationTimestamp above: an empty ListMeta encodes as {}.
nlohmann::ordered_json EncodeListMeta(const ListMeta& meta) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (!meta.self_link.empty()) m["selfLink"] = meta.self_link;
  if (!meta.resource_version.empty()) m["resourceVersion"] = meta.resource_version;
  if (!meta.continue_.empty()) m["continue"] = meta.continue_;
  if (meta.remaining_item_count) m["remainingItemCount"] = *meta.remaining_item_count;
  return m;
}

}  // namespace zorn::kube
