/*
 * Presents a protobuf Agent message through the kube::Object interface. The adapter holds nothing
 * but a shared pointer to the message, so getters read its current content and the label and
 * annotation setters write straight into it. DeepCopyObject is the way to get an adapter whose
 * changes stay separate.
 */
#include "bootstrapper/cluster/agent_object.h"

#include "api/rid.h"
#include "base/status_macros.h"

namespace zorn::bootstrapper::cluster {

namespace {

base::Error NotImplemented() { return base::Error("not implemented"); }

// A protobuf map cannot tell unset from empty, so both become nullopt; labels set to an empty map
// therefore read back as nullopt.
std::optional<std::map<std::string, std::string>> ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  if (m.empty()) return std::nullopt;
  return std::map<std::string, std::string>(m.begin(), m.end());
}

void Replace(google::protobuf::Map<std::string, std::string>* m,
             const std::optional<std::map<std::string, std::string>>& v) {
  // Clearing first makes this a replacement, not a merge: {a:1, b:2} replaced by {b:3} leaves
  // {b:3}. With nullopt the map ends up empty.
  m->clear();
  if (v) m->insert(v->begin(), v->end());
}

}  // namespace

// A null `agent` is replaced by an empty message, so the methods can dereference agent_ without a
// check.
AgentObject::AgentObject(std::shared_ptr<Message> agent)
    : agent_(agent ? std::move(agent) : std::make_shared<Message>()) {}

kube::GroupVersionKind AgentObject::GetObjectKind() const {
  return {kWireAgentGroup, kWireAgentVersion, kWireAgentKind};
}
base::Status AgentObject::SetGroupVersionKind(const kube::GroupVersionKind&) { return NotImplemented(); }

// The namespace is the text form of the whole resource identifier, built anew from the message at
// each call.
std::string AgentObject::GetNamespace() const { return api::RID(*agent_).String(); }
base::Status AgentObject::SetNamespace(const std::string&) { return NotImplemented(); }
std::string AgentObject::GetName() const { return agent_->full_name().name(); }
base::Status AgentObject::SetName(const std::string&) { return NotImplemented(); }
base::Status AgentObject::SetGenerateName(const std::string&) { return NotImplemented(); }
// Reading an unset meta yields protobuf's default instance, so the result is an empty string and
// the message is not changed.
std::string AgentObject::GetUID() const { return agent_->meta().uid(); }
base::Status AgentObject::SetUID(const std::string&) { return NotImplemented(); }
std::string AgentObject::GetResourceVersion() const { return agent_->meta().resource_version(); }

std::optional<std::map<std::string, std::string>> AgentObject::GetLabels() const {
  return ToMap(agent_->meta().labels());
}
base::Status AgentObject::SetLabels(std::optional<std::map<std::string, std::string>> v) {
  // mutable_meta creates the submessage when it is absent, so even setting nullopt leaves meta
  // present.
  Replace(agent_->mutable_meta()->mutable_labels(), v);
  return base::Ok();
}
std::optional<std::map<std::string, std::string>> AgentObject::GetAnnotations() const {
  return ToMap(agent_->meta().annotations());
}
base::Status AgentObject::SetAnnotations(std::optional<std::map<std::string, std::string>> v) {
  Replace(agent_->mutable_meta()->mutable_annotations(), v);
  return base::Ok();
}

std::unique_ptr<kube::Object> AgentObject::DeepCopyObject() const {
  return std::make_unique<AgentObject>(std::make_shared<Message>(*agent_));
}

base::Status AddAgentObjectToScheme(kube::Scheme& s) {
  ZORN_RETURN_IF_ERROR(
      s.AddKnownType({kWireAgentGroup, kWireAgentVersion, kWireAgentKind}, "yarrow.agent.v1alpha1.agent.Agent"));
  return s.AddStandardMetaTypes({kWireAgentGroup, kWireAgentVersion});
}

}  // namespace zorn::bootstrapper::cluster
