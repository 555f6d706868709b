/*
 * Turns a failed API response into an error with a Kubernetes reason and status code that callers
 * can test. ErrorFromResponse first tries the body as a Status object and prefers the server's own
 * message, reason and code. Whatever that leaves open is filled from a table keyed by status code,
 * reached either by falling through or by calling itself with an empty body. NewNotFound builds
 * the same kind of error locally, without a response.
 */
#include "kube/api_errors.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "logconfig/json_text.h"

namespace zorn::kube {

namespace {

// A JSON string literal; bytes that are not UTF-8 (a proxy answering in Latin-1) become U+FFFD.
std::string Quote(const std::string& s) { return logconfig::DumpJSON(nlohmann::json(s)); }

}  // namespace

base::Error NewNotFound(const std::string& resource, const std::string& name) {
  return base::Error(resource + " \"" + name + "\" not found").WithKubeReason("NotFound", 404);
}

base::Error ErrorFromResponse(int code, const std::string& body, const RequestInfo& info) {
  // A Status object says everything itself.
  try {
    auto j = nlohmann::json::parse(body);
    // value() throws when "kind" or "status" is present but not a string; the catch below then
    // leads to the generic answer.
    if (j.is_object() && j.value("kind", "") == "Status" && j.value("status", "") != "Success") {
      std::string reason = j.contains("reason") && j["reason"].is_string() ? j["reason"].get<std::string>() : "";
      int status_code = j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : code;
      // A Status without a code, or with code 0, takes the HTTP one.
      if (status_code == 0) status_code = code;
      std::string message = j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
      if (!message.empty()) {
        if (reason.empty()) {
          // Keep the code's usual reason so callers can still test it.
          auto generic = ErrorFromResponse(status_code, std::string(), info);
          reason = generic.KubeReason();
        }
        return base::Error(message).WithKubeReason(reason, status_code);
      }
      if (!reason.empty()) {
        // A reason without a message keeps the server's reason and borrows the table's text for
        // the code.
        auto generic = ErrorFromResponse(status_code, std::string(), info);
        return base::Error(generic.Text()).WithKubeReason(reason, status_code);
      }
      // With neither message nor reason, only the code is kept: an HTTP 500 whose Status says 404
      // is reported as NotFound.
      code = status_code;
    }
  } catch (const std::exception&) {
    // Not JSON: fall through to the generic answer.
  }

  // Used only in the text for server errors without a case of their own.
  std::string server_message(base::TrimSpace(body));
  std::string reason = "Unknown";
  std::string message =
      "the server responded with the status code " + std::to_string(code) + " but did not return more information";
  switch (code) {
    case 409:
      // A conflict on a create means the name is taken; on other verbs it is reported as a clash
      // with the object's current state.
      reason = base::ToLowerASCII(info.verb) == "post" ? "AlreadyExists" : "Conflict";
      message = "the server reported a conflict";
      break;
    case 404:
      reason = "NotFound";
      message = "the server could not find the requested resource";
      break;
    case 400:
      reason = "BadRequest";
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      reason = "Unauthorized";
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      reason = "Forbidden";
      message = "the server does not allow access to the requested resource";
      break;
    case 405:
      reason = "MethodNotAllowed";
      message = "the server does not allow this method on the requested resource";
      break;
    case 406:
      reason = "NotAcceptable";
      message = "the server was unable to respond with a content type that the client supports";
      break;
    case 415:
      reason = "UnsupportedMediaType";
      message = "the server has rejected the request because the media type is unsupported";
      break;
    case 422:
      reason = "Invalid";
      message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      reason = "TooManyRequests";
      message = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      reason = "ServiceUnavailable";
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      reason = "Timeout";
      message =
          "the server was unable to return a response in the time allotted, but may still be processing the request";
      break;
    default:
      // Catches 500, 502 and the like, as 503 and 504 have their own cases. Other unlisted codes,
      // such as 418, keep "Unknown" and the text set before the switch.
      if (code >= 500) {
        reason = "InternalError";
        message = "an error on the server (" + Quote(server_message.empty() ? "unknown" : server_message) +
                  ") has prevented the request from succeeding";
      }
      break;
  }
  // Names the request when its resource is known: verb "GET", resource "pods" and name "a" add "
  // (get pods a)".
  if (!info.resource.empty()) {
    message +=
        " (" + base::ToLowerASCII(info.verb) + " " + info.resource + (info.name.empty() ? "" : " " + info.name) + ")";
  }
  return base::Error(message).WithKubeReason(reason, code);
}

}  // namespace zorn::kube
