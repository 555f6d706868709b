// Failures of the API server as Kubernetes reports them: a Status object with a reason, a code
// and a message. The error text is the server's message; the reason and HTTP code ride on it.
#pragma once

#include <string>

#include "base/error.h"

namespace zorn::kube {

// What a request was about, for the message of a failure whose body is not a Status.
struct RequestInfo {
  std::string verb;      // HTTP method, e.g. "GET"
  std::string resource;  // e.g. "configmaps" or "deployments.apps"
  std::string name;      // object name, may be empty
};

// The error of a non-2xx answer: decoded from a Status body, or synthesised from the HTTP code
// as the reference client does when the body is something else.
base::Error ErrorFromResponse(int http_code, const std::string& body, const RequestInfo& info);

// A "not found" error of the given resource and name, as the server writes it.
base::Error NewNotFound(const std::string& resource, const std::string& name);

}  // namespace zorn::kube
