/*
 * Asks the API server whether the caller may do something and turns its answer into an
 * AccessReview. Each ReviewAccess overload builds the review object for its kind of attributes,
 * and Ask creates it through the client and decodes what comes back. Errors from the client and
 * from decoding are returned as errors, never as a refusal.
 */
#include "kube/access_review.h"

#include "base/status_macros.h"

namespace zorn::kube {
namespace {

using nlohmann::json;

json Review(json spec) {
  return {{"apiVersion", "authorization.k8s.io/v1"},
          {"kind", "SelfSubjectAccessReview"},
          {"metadata", json::object()},
          {"spec", std::move(spec)}};
}

// Only the fields that are set, as the server's own clients send them.
void SetIf(json& obj, const char* key, const std::string& value) {
  // An empty string is left out altogether, so the server sees the field as unset.
  if (!value.empty()) obj[key] = value;
}

Result<AccessReview> Ask(const Context& ctx, Interface& client, const json& review) {
  ZORN_ASSIGN_OR_RETURN(auto answer, client.Create(ctx, review));
  return DecodeAccessReview(answer);
}

}  // namespace

json SelfSubjectAccessReviewObject(const ResourceAttributes& a) {
  json attrs = json::object();
  SetIf(attrs, "namespace", a.namespace_);
  SetIf(attrs, "verb", a.verb);
  SetIf(attrs, "group", a.group);
  SetIf(attrs, "resource", a.resource);
  SetIf(attrs, "subresource", a.subresource);
  SetIf(attrs, "name", a.name);
  // The spec holds only this one kind of attributes; the other overload fills
  // nonResourceAttributes instead.
  return Review({{"resourceAttributes", attrs}});
}

json SelfSubjectAccessReviewObject(const NonResourceAttributes& a) {
  json attrs = json::object();
  SetIf(attrs, "path", a.path);
  SetIf(attrs, "verb", a.verb);
  return Review({{"nonResourceAttributes", attrs}});
}

Result<AccessReview> DecodeAccessReview(const json& answer) {
  if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_object()) {
    return base::Error("the access review answer has no status");
  }
  const json& status = answer["status"];
  // `allowed` is required: reading a missing one as false would pass off a malformed answer as a
  // decision.
  if (!status.contains("allowed") || !status["allowed"].is_boolean()) {
    return base::Error("the access review answer has no status.allowed");
  }
  AccessReview r;
  r.allowed = status["allowed"].get<bool>();
  // The remaining fields are optional; one that is missing or of another type, such as null, keeps
  // its default.
  if (status.contains("denied") && status["denied"].is_boolean()) r.denied = status["denied"].get<bool>();
  if (status.contains("reason") && status["reason"].is_string()) r.reason = status["reason"].get<std::string>();
  if (status.contains("evaluationError") && status["evaluationError"].is_string()) {
    r.evaluation_error = status["evaluationError"].get<std::string>();
  }
  return r;
}

Result<AccessReview> ReviewAccess(const Context& ctx, Interface& client, const ResourceAttributes& attributes) {
  return Ask(ctx, client, SelfSubjectAccessReviewObject(attributes));
}

Result<AccessReview> ReviewAccess(const Context& ctx, Interface& client, const NonResourceAttributes& attributes) {
  return Ask(ctx, client, SelfSubjectAccessReviewObject(attributes));
}

}  // namespace zorn::kube
