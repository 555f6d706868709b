/*
 * Implements the accessors of the object and list bases that are more than a plain field read.
 * Writers store what they are given in the embedded type header or metadata and report success;
 * they check no format. The metadata keeps plain texts, maps and vectors, so "absent" is stored as
 * an empty value, and the readers turn that back into nullopt. The deletion grace period is the
 * exception, being optional in storage too.
 */
#include "kube/object.h"

namespace zorn::kube {

GroupVersionKind TypeMeta::GVK() const {
  // Parsed on each call, nothing is cached: "apps/v1" with kind "Deployment" gives group "apps",
  // version "v1" and that kind.
  GroupVersion gv = ParseGroupVersion(api_version);
  return {gv.group, gv.version, kind};
}

void TypeMeta::SetGVK(const GroupVersionKind& gvk) {
  // Group and version are joined into one text, the form GVK splits again, so both fields must be
  // replaced together to keep the header consistent.
  api_version = gvk.GV().String();
  kind = gvk.kind;
}

base::Status MetaObject::SetGroupVersionKind(const GroupVersionKind& gvk) {
  type_meta.SetGVK(gvk);
  return base::Ok();
}

base::Status MetaObject::SetNamespace(const std::string& v) {
  metadata.namespace_ = v;
  return base::Ok();
}
base::Status MetaObject::SetName(const std::string& v) {
  metadata.name = v;
  return base::Ok();
}
base::Status MetaObject::SetGenerateName(const std::string& v) {
  metadata.generate_name = v;
  return base::Ok();
}
base::Status MetaObject::SetUID(const std::string& v) {
  metadata.uid = v;
  return base::Ok();
}
base::Status MetaObject::SetResourceVersion(const std::string& v) {
  metadata.resource_version = v;
  return base::Ok();
}
base::Status MetaObject::SetGeneration(int64_t v) {
  metadata.generation = v;
  return base::Ok();
}
base::Status MetaObject::SetSelfLink(const std::string& v) {
  metadata.self_link = v;
  return base::Ok();
}
base::Status MetaObject::SetCreationTimestamp(const std::string& v) {
  metadata.creation_timestamp = v;
  return base::Ok();
}
std::optional<std::string> MetaObject::GetDeletionTimestamp() const {
  // The empty text is the stored form of "no timestamp", so a caller can test for a pending
  // deletion without comparing texts.
  if (metadata.deletion_timestamp.empty()) return std::nullopt;
  return metadata.deletion_timestamp;
}
base::Status MetaObject::SetDeletionTimestamp(std::optional<std::string> v) {
  // nullopt and an empty text end up the same; both make GetDeletionTimestamp return nullopt.
  metadata.deletion_timestamp = v.value_or("");
  return base::Ok();
}
base::Status MetaObject::SetDeletionGracePeriodSeconds(std::optional<int64_t> v) {
  // Stored as the optional itself, since 0 seconds is a meaningful value that must not read back
  // as absent.
  metadata.deletion_grace_period_seconds = v;
  return base::Ok();
}

namespace {
// Shared by the container readers below. It returns a copy, so editing the result leaves the
// object unchanged until it goes back through the matching writer.
template <typename T>
std::optional<T> NonEmpty(const T& v) {
  if (v.empty()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::map<std::string, std::string>> MetaObject::GetLabels() const { return NonEmpty(metadata.labels); }
base::Status MetaObject::SetLabels(std::optional<std::map<std::string, std::string>> v) {
  // Replaces the whole map rather than merging. nullopt and an empty map both clear it, and
  // GetLabels then returns nullopt.
  metadata.labels = v.value_or(std::map<std::string, std::string>{});
  return base::Ok();
}
std::optional<std::map<std::string, std::string>> MetaObject::GetAnnotations() const {
  return NonEmpty(metadata.annotations);
}
base::Status MetaObject::SetAnnotations(std::optional<std::map<std::string, std::string>> v) {
  metadata.annotations = v.value_or(std::map<std::string, std::string>{});
  return base::Ok();
}
std::optional<std::vector<std::string>> MetaObject::GetFinalizers() const { return NonEmpty(metadata.finalizers); }
base::Status MetaObject::SetFinalizers(std::optional<std::vector<std::string>> v) {
  // The given list replaces the old one with its order and any duplicates kept, so adding one
  // finalizer means passing the existing ones along with it.
  metadata.finalizers = v.value_or(std::vector<std::string>{});
  return base::Ok();
}
std::optional<std::vector<OwnerReference>> MetaObject::GetOwnerReferences() const {
  return NonEmpty(metadata.owner_references);
}
base::Status MetaObject::SetOwnerReferences(std::optional<std::vector<OwnerReference>> v) {
  metadata.owner_references = v.value_or(std::vector<OwnerReference>{});
  return base::Ok();
}
std::optional<std::vector<nlohmann::json>> MetaObject::GetManagedFields() const {
  return NonEmpty(metadata.managed_fields);
}
base::Status MetaObject::SetManagedFields(std::optional<std::vector<nlohmann::json>> v) {
  metadata.managed_fields = v.value_or(std::vector<nlohmann::json>{});
  return base::Ok();
}

base::Status MetaList::SetGroupVersionKind(const GroupVersionKind& gvk) {
  type_meta.SetGVK(gvk);
  return base::Ok();
}

}  // namespace zorn::kube
