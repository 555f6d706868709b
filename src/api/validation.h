// Validation of the wire messages against the rules their schemas declare in the `validate.rules`
// field options. One engine serves every message: it reads the rules from the descriptors and
// walks the fields in declaration order, descending into nested messages.
//
// Validate returns the first violation as a record of the message; ValidateAll returns every
// violation as a list. A nested message that fails becomes one record of the outer message
// ("embedded message failed validation") whose cause is the nested record or list; nested lists
// are not flattened. An absent message is valid.
//
// Each message M has its own record and list types, MessageValidationError<M> and
// MessageMultiError<M>, with aliases named after the message (AgentValidationError,
// AgentMultiError, ...).
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "agent/v1alpha1/agent/agent_helper.pb.h"
#include "agent/v1alpha1/agent/agent_server.gen.pb.h"
#include "agent/v1alpha1/agentartifacts/agentartifacts.pb.h"
#include "core/v1alpha1/object/meta.pb.h"
#include "core/v1alpha1/resource.pb.h"
#include "core/v1alpha1/status/condition.pb.h"
#include "user/v1alpha1/common/cluster/health.pb.h"
#include "user/v1alpha1/common/cluster/providers.pb.h"

namespace zorn::api {

// Anything validation reports: a rule's own failure, a violation record or a list of records.
class ValidationFailure {
 public:
  virtual ~ValidationFailure() = default;
  virtual std::string Error() const = 0;
};

// The failure text of a rule's check (the cause of a record), e.g.
// "only alphanumeric characters are allowed at start and end of name".
class RuleError final : public ValidationFailure {
 public:
  explicit RuleError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// One violation in a message.
class ValidationError : public ValidationFailure {
 public:
  ValidationError(std::string message, std::string field, std::string reason,
                  std::shared_ptr<const ValidationFailure> cause = nullptr, bool key = false)
      : message_(std::move(message)),
        field_(std::move(field)),
        reason_(std::move(reason)),
        cause_(std::move(cause)),
        key_(key) {}

  // The field in CamelCase, with "[index]" for list elements and "[key]" for map values.
  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }
  // The rule's failure or the nested message's record or list; nullptr when there is none.
  const ValidationFailure* Cause() const { return cause_.get(); }
  const std::shared_ptr<const ValidationFailure>& SharedCause() const { return cause_; }
  // Set when the violation concerns a map key.
  bool Key() const { return key_; }
  // The message's name, e.g. "Agent".
  const std::string& MessageName() const { return message_; }
  // E.g. "AgentValidationError".
  std::string ErrorName() const { return message_ + "ValidationError"; }
  // "invalid [key for ]<Message>.<field>: <reason>[ | caused by: <cause>]".
  std::string Error() const override;

 private:
  std::string message_;
  std::string field_;
  std::string reason_;
  std::shared_ptr<const ValidationFailure> cause_;
  bool key_;
};

// Every violation in a message, in the order the walk found them.
class MultiError : public ValidationFailure {
 public:
  MultiError(std::string message, std::vector<ValidationError> errors)
      : message_(std::move(message)), errors_(std::move(errors)) {}

  const std::vector<ValidationError>& AllErrors() const { return errors_; }
  const std::string& MessageName() const { return message_; }
  // E.g. "AgentMultiError".
  std::string ErrorName() const { return message_ + "MultiError"; }
  // The texts of all records joined with "; ".
  std::string Error() const override;

 private:
  std::string message_;
  std::vector<ValidationError> errors_;
};

// The first violation of `m`, or nothing; nullptr is valid.
std::optional<ValidationError> Validate(const google::protobuf::Message* m);
// Every violation of `m`, or nothing; nullptr is valid.
std::optional<MultiError> ValidateAll(const google::protobuf::Message* m);

template <typename M>
class MessageValidationError final : public ValidationError {
 public:
  explicit MessageValidationError(ValidationError e) : ValidationError(std::move(e)) {}
};

template <typename M>
class MessageMultiError final : public MultiError {
 public:
  explicit MessageMultiError(MultiError e) : MultiError(std::move(e)) {}
};

template <typename M>
requires(std::is_base_of_v<google::protobuf::Message, M> &&
         !std::is_same_v<M, google::protobuf::Message>) std::optional<MessageValidationError<M>> Validate(const M* m) {
  auto e = Validate(static_cast<const google::protobuf::Message*>(m));
  if (!e) return std::nullopt;
  return MessageValidationError<M>(std::move(*e));
}

template <typename M>
requires(std::is_base_of_v<google::protobuf::Message, M> &&
         !std::is_same_v<M, google::protobuf::Message>) std::optional<MessageMultiError<M>> ValidateAll(const M* m) {
  auto e = ValidateAll(static_cast<const google::protobuf::Message*>(m));
  if (!e) return std::nullopt;
  return MessageMultiError<M>(std::move(*e));
}

template <typename M>
requires std::is_base_of_v<google::protobuf::Message, M>
auto Validate(const M& m) { return Validate(&m); }

template <typename M>
requires std::is_base_of_v<google::protobuf::Message, M>
auto ValidateAll(const M& m) { return ValidateAll(&m); }

#define ZORN_API_VALIDATION_TYPES(Name, Type)                 \
  using Name##ValidationError = MessageValidationError<Type>; \
  using Name##MultiError = MessageMultiError<Type>

ZORN_API_VALIDATION_TYPES(Agent, yarrow::agent::v1alpha1::agent::Agent);
ZORN_API_VALIDATION_TYPES(FullName, yarrow::agent::v1alpha1::agent::FullName);
ZORN_API_VALIDATION_TYPES(Spec, yarrow::agent::v1alpha1::agent::Spec);
ZORN_API_VALIDATION_TYPES(Status, yarrow::agent::v1alpha1::agent::Status);
ZORN_API_VALIDATION_TYPES(GetAgentRequest, yarrow::agent::v1alpha1::agent::GetAgentRequest);
ZORN_API_VALIDATION_TYPES(GetAgentResponse, yarrow::agent::v1alpha1::agent::GetAgentResponse);
ZORN_API_VALIDATION_TYPES(CreateAgentRequest, yarrow::agent::v1alpha1::agent::CreateAgentRequest);
ZORN_API_VALIDATION_TYPES(CreateAgentResponse, yarrow::agent::v1alpha1::agent::CreateAgentResponse);
ZORN_API_VALIDATION_TYPES(UpdateAgentRequest, yarrow::agent::v1alpha1::agent::UpdateAgentRequest);
ZORN_API_VALIDATION_TYPES(UpdateAgentResponse, yarrow::agent::v1alpha1::agent::UpdateAgentResponse);
ZORN_API_VALIDATION_TYPES(AgentManifestGetRequest, yarrow::agent::v1alpha1::agent::AgentManifestGetRequest);
ZORN_API_VALIDATION_TYPES(AgentManifestGetResponse, yarrow::agent::v1alpha1::agent::AgentManifestGetResponse);
ZORN_API_VALIDATION_TYPES(AgentReattachRequest, yarrow::agent::v1alpha1::agent::AgentReattachRequest);
ZORN_API_VALIDATION_TYPES(AgentReattachResponse, yarrow::agent::v1alpha1::agent::AgentReattachResponse);
ZORN_API_VALIDATION_TYPES(ListAgentArtifactsRequest,
                          yarrow::agent::v1alpha1::agentartifacts::ListAgentArtifactsRequest);
ZORN_API_VALIDATION_TYPES(ListAgentArtifactsResponse,
                          yarrow::agent::v1alpha1::agentartifacts::ListAgentArtifactsResponse);
ZORN_API_VALIDATION_TYPES(SearchScope, yarrow::agent::v1alpha1::agentartifacts::SearchScope);
ZORN_API_VALIDATION_TYPES(Extension, yarrow::agent::v1alpha1::agentartifacts::Extension);
ZORN_API_VALIDATION_TYPES(ArtifactReference, yarrow::agent::v1alpha1::agentartifacts::ArtifactReference);
ZORN_API_VALIDATION_TYPES(Type, yarrow::machinery::v1alpha1::object::Type);
ZORN_API_VALIDATION_TYPES(Meta, yarrow::machinery::v1alpha1::object::Meta);
ZORN_API_VALIDATION_TYPES(RID, yarrow::machinery::v1alpha1::object::RID);
ZORN_API_VALIDATION_TYPES(UID, yarrow::machinery::v1alpha1::object::UID);
ZORN_API_VALIDATION_TYPES(Reference, yarrow::machinery::v1alpha1::object::Reference);
ZORN_API_VALIDATION_TYPES(Condition, yarrow::machinery::v1alpha1::status::Condition);
ZORN_API_VALIDATION_TYPES(Resource, yarrow::machinery::v1alpha1::Resource);
ZORN_API_VALIDATION_TYPES(SearchShortcut, yarrow::machinery::v1alpha1::SearchShortcut);
ZORN_API_VALIDATION_TYPES(BooleanField, yarrow::machinery::v1alpha1::BooleanField);
ZORN_API_VALIDATION_TYPES(ResourceAllocation, yarrow::user::v1alpha1::common::cluster::ResourceAllocation);
ZORN_API_VALIDATION_TYPES(HealthInfo, yarrow::user::v1alpha1::common::cluster::HealthInfo);
ZORN_API_VALIDATION_TYPES(ComponentHealth, yarrow::user::v1alpha1::common::cluster::ComponentHealth);
ZORN_API_VALIDATION_TYPES(KubernetesProvider, yarrow::user::v1alpha1::common::cluster::KubernetesProvider);

#undef ZORN_API_VALIDATION_TYPES

}  // namespace zorn::api
