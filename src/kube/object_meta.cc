#include "kube/client.h"
#include "kube/json_fields.h"
#include "logconfig/json_text.h"

namespace zorn::kube {

namespace {

std::optional<bool> OptBool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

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
  meta.generateName = StringField(m, "generateName");
  meta.namespace_ = StringField(m, "namespace");
  meta.selfLink = StringField(m, "selfLink");
  meta.uid = StringField(m, "uid");
  meta.resourceVersion = StringField(m, "resourceVersion");
  meta.generation = OptInt(m, "generation").value_or(0);
  meta.creationTimestamp = StringField(m, "creationTimestamp");
  meta.deletionTimestamp = StringField(m, "deletionTimestamp");
  meta.deletionGracePeriodSeconds = OptInt(m, "deletionGracePeriodSeconds");
  if (m.contains("labels")) meta.labels = StringMap(m["labels"]);
  if (m.contains("annotations")) meta.annotations = StringMap(m["annotations"]);
  if (m.contains("ownerReferences") && m["ownerReferences"].is_array()) {
    for (const auto& o : m["ownerReferences"]) {
      if (!o.is_object()) continue;
      meta.ownerReferences.push_back(OwnerReference{StringField(o, "apiVersion"), StringField(o, "kind"), StringField(o, "name"),
                                                    StringField(o, "uid"), OptBool(o, "controller"),
                                                    OptBool(o, "blockOwnerDeletion")});
    }
  }
  if (m.contains("finalizers") && m["finalizers"].is_array()) {
    for (const auto& f : m["finalizers"]) {
      if (f.is_string()) meta.finalizers.push_back(f.get<std::string>());
    }
  }
  if (m.contains("managedFields") && m["managedFields"].is_array()) {
    for (const auto& f : m["managedFields"]) meta.managedFields.push_back(f);
  }
  return meta;
}

nlohmann::ordered_json EncodeObjectMeta(const ObjectMeta& meta) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  put("name", meta.name);
  put("generateName", meta.generateName);
  put("namespace", meta.namespace_);
  put("selfLink", meta.selfLink);
  put("uid", meta.uid);
  put("resourceVersion", meta.resourceVersion);
  if (meta.generation != 0) m["generation"] = meta.generation;
  // The creation time is always written; null when unset.
  m["creationTimestamp"] =
      meta.creationTimestamp.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(meta.creationTimestamp);
  put("deletionTimestamp", meta.deletionTimestamp);
  if (meta.deletionGracePeriodSeconds) m["deletionGracePeriodSeconds"] = *meta.deletionGracePeriodSeconds;
  if (!meta.labels.empty()) m["labels"] = meta.labels;
  if (!meta.annotations.empty()) m["annotations"] = meta.annotations;
  if (!meta.ownerReferences.empty()) {
    nlohmann::ordered_json refs = nlohmann::ordered_json::array();
    for (const auto& o : meta.ownerReferences) {
      nlohmann::ordered_json r = {{"apiVersion", o.apiVersion}, {"kind", o.kind}, {"name", o.name}, {"uid", o.uid}};
      if (o.controller) r["controller"] = *o.controller;
      if (o.blockOwnerDeletion) r["blockOwnerDeletion"] = *o.blockOwnerDeletion;
      refs.push_back(std::move(r));
    }
    m["ownerReferences"] = std::move(refs);
  }
  if (!meta.finalizers.empty()) m["finalizers"] = meta.finalizers;
  if (!meta.managedFields.empty()) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& f : meta.managedFields) {
      fields.push_back(nlohmann::ordered_json::parse(logconfig::DumpJSON(f)));
    }
    m["managedFields"] = std::move(fields);
  }
  return m;
}

ListMeta DecodeListMeta(const nlohmann::json& m) {
  ListMeta meta;
  if (!m.is_object()) return meta;
  meta.selfLink = StringField(m, "selfLink");
  meta.resourceVersion = StringField(m, "resourceVersion");
  meta.continue_ = StringField(m, "continue");
  meta.remainingItemCount = OptInt(m, "remainingItemCount");
  return meta;
}

nlohmann::ordered_json EncodeListMeta(const ListMeta& meta) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (!meta.selfLink.empty()) m["selfLink"] = meta.selfLink;
  if (!meta.resourceVersion.empty()) m["resourceVersion"] = meta.resourceVersion;
  if (!meta.continue_.empty()) m["continue"] = meta.continue_;
  if (meta.remainingItemCount) m["remainingItemCount"] = *meta.remainingItemCount;
  return m;
}

}  // namespace zorn::kube
