// Lets the wire Agent of the management-service API stand where a Kubernetes object is
// expected: its identifier is the namespace, its full name's name the name, and its meta the
// uid, resource version, labels and annotations. Identity fields cannot be set ("not
// implemented"); the other writers, except labels and annotations, do nothing.
#pragma once

#include <memory>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "kube/object.h"
#include "kube/scheme.h"

namespace zorn::bootstrapper::cluster {

inline constexpr const char* kWireAgentGroup = "yarrow.agent.v1alpha1.agent";
inline constexpr const char* kWireAgentVersion = "v1alpha1";
inline constexpr const char* kWireAgentKind = "Agent";

class AgentObject : public kube::Object {
 public:
  using Message = yarrow::agent::v1alpha1::agent::Agent;

  // Wraps `agent` (shared: changes through the adapter are seen by every holder).
  explicit AgentObject(std::shared_ptr<Message> agent);
  const std::shared_ptr<Message>& message() const { return agent_; }

  kube::GroupVersionKind GetObjectKind() const override;
  base::Status SetGroupVersionKind(const kube::GroupVersionKind& gvk) override;
  std::string GetNamespace() const override;
  base::Status SetNamespace(const std::string& v) override;
  std::string GetName() const override;
  base::Status SetName(const std::string& v) override;
  std::string GetGenerateName() const override { return std::string(); }
  base::Status SetGenerateName(const std::string& v) override;
  std::string GetUID() const override;
  base::Status SetUID(const std::string& v) override;
  std::string GetResourceVersion() const override;
  base::Status SetResourceVersion(const std::string&) override { return base::Ok(); }
  int64_t GetGeneration() const override { return 0; }
  base::Status SetGeneration(int64_t) override { return base::Ok(); }
  std::string GetSelfLink() const override { return std::string(); }
  base::Status SetSelfLink(const std::string&) override { return base::Ok(); }
  std::string GetCreationTimestamp() const override { return std::string(); }
  base::Status SetCreationTimestamp(const std::string&) override { return base::Ok(); }
  std::optional<std::string> GetDeletionTimestamp() const override { return std::nullopt; }
  base::Status SetDeletionTimestamp(std::optional<std::string>) override { return base::Ok(); }
  std::optional<int64_t> GetDeletionGracePeriodSeconds() const override { return std::nullopt; }
  base::Status SetDeletionGracePeriodSeconds(std::optional<int64_t>) override { return base::Ok(); }
  std::optional<std::map<std::string, std::string>> GetLabels() const override;
  base::Status SetLabels(std::optional<std::map<std::string, std::string>> v) override;
  std::optional<std::map<std::string, std::string>> GetAnnotations() const override;
  base::Status SetAnnotations(std::optional<std::map<std::string, std::string>> v) override;
  std::optional<std::vector<std::string>> GetFinalizers() const override { return std::nullopt; }
  base::Status SetFinalizers(std::optional<std::vector<std::string>>) override { return base::Ok(); }
  std::optional<std::vector<kube::OwnerReference>> GetOwnerReferences() const override { return std::nullopt; }
  base::Status SetOwnerReferences(std::optional<std::vector<kube::OwnerReference>>) override { return base::Ok(); }
  std::optional<std::vector<nlohmann::json>> GetManagedFields() const override { return std::nullopt; }
  base::Status SetManagedFields(std::optional<std::vector<nlohmann::json>>) override { return base::Ok(); }

  // A full protobuf clone in a new adapter.
  std::unique_ptr<kube::Object> DeepCopyObject() const override;

 private:
  std::shared_ptr<Message> agent_;
};

// Registers the wire Agent under its own group and version. The bootstrapper's scheme does not
// use it.
base::Status AddAgentObjectToScheme(kube::Scheme& s);

}  // namespace zorn::bootstrapper::cluster
