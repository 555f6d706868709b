// Access reviews: whether the client's own identity may make a request, asked of the API server
// with a SelfSubjectAccessReview (authorization.k8s.io/v1). The server decides and answers; it
// stores nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kube/client.h"

namespace zorn::kube {

// A request on a resource. An empty namespace means a cluster-scoped resource (or, for a
// namespaced one, every namespace); an empty name, any name.
struct ResourceAttributes {
  std::string verb;         // "get", "list", "create", ...
  std::string group;        // "" for the core group
  std::string resource;     // plural: "configmaps"
  std::string subresource;  // "status", ...
  std::string namespace_;
  std::string name;
};

// A request on a path that names no resource ("/version", "/apis").
struct NonResourceAttributes {
  std::string path;
  std::string verb;  // "get"
};

struct AccessReview {
  bool allowed = false;
  // The authorizer refused outright (rather than having no opinion).
  bool denied = false;
  // The server's explanation, often empty.
  std::string reason;
  // An authorizer failed while deciding; the review may still be allowed by another.
  std::string evaluation_error;
};

// The SelfSubjectAccessReview object sent for the attributes.
nlohmann::json SelfSubjectAccessReviewObject(const ResourceAttributes& attributes);
nlohmann::json SelfSubjectAccessReviewObject(const NonResourceAttributes& attributes);

// Reads the decision out of the object the server answered.
Result<AccessReview> DecodeAccessReview(const nlohmann::json& answer);

// Creates the review through the client and returns the decision. An error means no decision:
// the server refused the review itself (its message) or answered something else.
Result<AccessReview> ReviewAccess(const Context& ctx, Interface& client, const ResourceAttributes& attributes);
Result<AccessReview> ReviewAccess(const Context& ctx, Interface& client, const NonResourceAttributes& attributes);

}  // namespace zorn::kube
