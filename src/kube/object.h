// Typed Kubernetes objects: the metadata accessors, kind and deep copy every kind offers, and a
// base that implements them over an embedded type header and ObjectMeta.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kube/client.h"
#include "kube/scheme.h"

namespace zorn::kube {

// The inline "apiVersion" and "kind" header of every object and list.
struct TypeMeta {
  // Group and version in one text, such as "apps/v1", or only the version, "v1", for the core
  // group.
  std::string api_version;
  std::string kind;
  // Computed from the two fields at each call, so a direct write to either of them shows up in the
  // next result.
  GroupVersionKind GVK() const;
  void SetGVK(const GroupVersionKind& gvk);
  // Compares the stored texts member by member, without parsing the group and version first.
  bool operator==(const TypeMeta&) const = default;
};

// An object of any kind. Writers return an error when the kind cannot store the value.
class Object {
 public:
  // DeepCopyObject hands out kinds as unique_ptr<Object>, which deletes them through this base, so
  // the destructor has to be virtual.
  virtual ~Object() = default;

  virtual GroupVersionKind GetObjectKind() const = 0;
  // Code that holds only an Object should check the status of each writer: MetaObject accepts
  // every value, but another implementation may refuse one.
  virtual base::Status SetGroupVersionKind(const GroupVersionKind& gvk) = 0;

  virtual std::string GetNamespace() const = 0;
  virtual base::Status SetNamespace(const std::string& v) = 0;
  virtual std::string GetName() const = 0;
  virtual base::Status SetName(const std::string& v) = 0;
  virtual std::string GetGenerateName() const = 0;
  virtual base::Status SetGenerateName(const std::string& v) = 0;
  virtual std::string GetUID() const = 0;
  virtual base::Status SetUID(const std::string& v) = 0;
  // Kept as text although it often looks like a number. Sent back with an update, it lets the API
  // server reject a write based on a stale read.
  virtual std::string GetResourceVersion() const = 0;
  virtual base::Status SetResourceVersion(const std::string& v) = 0;
  virtual int64_t GetGeneration() const = 0;
  virtual base::Status SetGeneration(int64_t v) = 0;
  virtual std::string GetSelfLink() const = 0;
  virtual base::Status SetSelfLink(const std::string& v) = 0;
  // RFC 3339; empty for the zero time.
  virtual std::string GetCreationTimestamp() const = 0;
  virtual base::Status SetCreationTimestamp(const std::string& v) = 0;
  // Absent while no deletion has been requested. An object with finalizers can stay readable for a
  // long time after this is set.
  virtual std::optional<std::string> GetDeletionTimestamp() const = 0;
  virtual base::Status SetDeletionTimestamp(std::optional<std::string> v) = 0;
  // Absent and 0 differ: 0 asks for deletion without a grace period, absent says nothing about it.
  virtual std::optional<int64_t> GetDeletionGracePeriodSeconds() const = 0;
  virtual base::Status SetDeletionGracePeriodSeconds(std::optional<int64_t> v) = 0;
  // Absent when the object has none.
  virtual std::optional<std::map<std::string, std::string>> GetLabels() const = 0;
  // Takes an optional so that the result of GetLabels can be passed straight back, including the
  // absent case.
  virtual base::Status SetLabels(std::optional<std::map<std::string, std::string>> v) = 0;
  virtual std::optional<std::map<std::string, std::string>> GetAnnotations() const = 0;
  virtual base::Status SetAnnotations(std::optional<std::map<std::string, std::string>> v) = 0;
  virtual std::optional<std::vector<std::string>> GetFinalizers() const = 0;
  virtual base::Status SetFinalizers(std::optional<std::vector<std::string>> v) = 0;
  virtual std::optional<std::vector<OwnerReference>> GetOwnerReferences() const = 0;
  virtual base::Status SetOwnerReferences(std::optional<std::vector<OwnerReference>> v) = 0;
  // Entries stay raw JSON, unlike owner references, so they can be carried along without a typed
  // form for their contents.
  virtual std::optional<std::vector<nlohmann::json>> GetManagedFields() const = 0;
  virtual base::Status SetManagedFields(std::optional<std::vector<nlohmann::json>> v) = 0;

  // A copy that shares nothing with this object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
};

// A list kind: type header and list metadata.
class ListObject {
 public:
  // Virtual for the same reason as in Object: copies are owned and deleted through a ListObject
  // pointer.
  virtual ~ListObject() = default;
  virtual GroupVersionKind GetObjectKind() const = 0;
  virtual base::Status SetGroupVersionKind(const GroupVersionKind& gvk) = 0;
  virtual std::string GetResourceVersion() const = 0;
  // The list metadata writers return nothing, unlike those of Object, so a list kind has no way to
  // report that it cannot store a value.
  virtual void SetResourceVersion(const std::string& v) = 0;
  virtual std::string GetSelfLink() const = 0;
  virtual void SetSelfLink(const std::string& v) = 0;
  // The token that asks the API server for the next page of a list; empty when there are no more
  // pages.
  virtual std::string GetContinue() const = 0;
  virtual void SetContinue(const std::string& v) = 0;
  // Absent is not the same as zero: the API server leaves the count out when it does not know it,
  // for example for a request with a label or field selector.
  virtual std::optional<int64_t> GetRemainingItemCount() const = 0;
  virtual void SetRemainingItemCount(std::optional<int64_t> v) = 0;
  virtual std::unique_ptr<ListObject> DeepCopyObject() const = 0;
};

// Implements Object over `type_meta` and `metadata`; kinds derive from it and add DeepCopyObject.
class MetaObject : public Object {
 public:
  // Public, so code that knows the concrete kind can work on the fields directly. The accessors
  // keep no state of their own, so both ways see the same values; a direct read, however, shows
  // "none" as an empty value where some accessors return nullopt.
  TypeMeta type_meta;
  ObjectMeta metadata;

  GroupVersionKind GetObjectKind() const override { return type_meta.GVK(); }
  base::Status SetGroupVersionKind(const GroupVersionKind& gvk) override;
  std::string GetNamespace() const override { return metadata.namespace_; }
  base::Status SetNamespace(const std::string& v) override;
  std::string GetName() const override { return metadata.name; }
  base::Status SetName(const std::string& v) override;
  std::string GetGenerateName() const override { return metadata.generate_name; }
  base::Status SetGenerateName(const std::string& v) override;
  std::string GetUID() const override { return metadata.uid; }
  base::Status SetUID(const std::string& v) override;
  std::string GetResourceVersion() const override { return metadata.resource_version; }
  base::Status SetResourceVersion(const std::string& v) override;
  int64_t GetGeneration() const override { return metadata.generation; }
  base::Status SetGeneration(int64_t v) override;
  std::string GetSelfLink() const override { return metadata.self_link; }
  base::Status SetSelfLink(const std::string& v) override;
  std::string GetCreationTimestamp() const override { return metadata.creation_timestamp; }
  base::Status SetCreationTimestamp(const std::string& v) override;
  // Not a plain read: the field is a text, and its empty value is converted to nullopt.
  // GetCreationTimestamp returns the empty text unchanged.
  std::optional<std::string> GetDeletionTimestamp() const override;
  base::Status SetDeletionTimestamp(std::optional<std::string> v) override;
  // Returned as stored, with no conversion, because the field is already an optional and 0 must
  // stay distinct from absent.
  std::optional<int64_t> GetDeletionGracePeriodSeconds() const override {
    return metadata.deletion_grace_period_seconds;
  }
  base::Status SetDeletionGracePeriodSeconds(std::optional<int64_t> v) override;
  // An empty map reads as absent, so labels set to an empty map cannot be told from labels never
  // set. The same holds for the annotations, finalizers, owner references and managed fields
  // below.
  std::optional<std::map<std::string, std::string>> GetLabels() const override;
  // Replaces all labels. To change one, take the map from GetLabels, or an empty one if absent,
  // edit that copy and set it again.
  base::Status SetLabels(std::optional<std::map<std::string, std::string>> v) override;
  std::optional<std::map<std::string, std::string>> GetAnnotations() const override;
  base::Status SetAnnotations(std::optional<std::map<std::string, std::string>> v) override;
  std::optional<std::vector<std::string>> GetFinalizers() const override;
  base::Status SetFinalizers(std::optional<std::vector<std::string>> v) override;
  std::optional<std::vector<OwnerReference>> GetOwnerReferences() const override;
  base::Status SetOwnerReferences(std::optional<std::vector<OwnerReference>> v) override;
  std::optional<std::vector<nlohmann::json>> GetManagedFields() const override;
  base::Status SetManagedFields(std::optional<std::vector<nlohmann::json>> v) override;
};

// Implements ListObject over `type_meta` and `list_meta`.
class MetaList : public ListObject {
 public:
  // DeepCopyObject is left to the derived list kind, so this class cannot be created on its own.
  // It holds no items either; the derived kind has to bring them and include them in its copy.
  TypeMeta type_meta;
  ListMeta list_meta;

  GroupVersionKind GetObjectKind() const override { return type_meta.GVK(); }
  base::Status SetGroupVersionKind(const GroupVersionKind& gvk) override;
  // The version of the collection as a whole, from which a watch can continue, not that of an item
  // in it.
  std::string GetResourceVersion() const override { return list_meta.resource_version; }
  void SetResourceVersion(const std::string& v) override { list_meta.resource_version = v; }
  std::string GetSelfLink() const override { return list_meta.self_link; }
  void SetSelfLink(const std::string& v) override { list_meta.self_link = v; }
  std::string GetContinue() const override { return list_meta.continue_; }
  void SetContinue(const std::string& v) override { list_meta.continue_ = v; }
  std::optional<int64_t> GetRemainingItemCount() const override { return list_meta.remaining_item_count; }
  // Passed through as an optional: nullopt removes the count, while 0 is stored as a count of
  // zero.
  void SetRemainingItemCount(std::optional<int64_t> v) override { list_meta.remaining_item_count = v; }
};

}  // namespace zorn::kube
