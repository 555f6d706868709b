/*
 * Builds bearer credentials from a checked token and attaches them to calls. The token is kept
 * beside the gRPC object so that two credentials can be compared by text.
 */
#include "api/call_credentials.h"

#include <string_view>
#include <utility>

#include "base/status_macros.h"

namespace zorn::api {
namespace {

base::Status CheckHeaderValue(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c <= 0x7e) continue;
    const char* kind = c >= 0x80 ? "non-ASCII byte" : "control character";
    return base::Error(std::string(kind) + " at byte offset " + std::to_string(i));
  }
  return base::Ok();
}

}  // namespace

base::Result<CallCredentials> CallCredentials::Bearer(std::string token) {
  // An empty token passes, and the result still counts as non-empty, since empty() tests the
  // pointer.
  ZORN_RETURN_IF_ERROR(CheckHeaderValue(token));
  CallCredentials out;
  // Must come before the move below, which gives the token away.
  out.grpc_ = grpc::AccessTokenCredentials(token);
  out.token_ = std::make_shared<const std::string>(std::move(token));
  return out;
}

void CallCredentials::ApplyTo(grpc::ClientContext& call) const {
  if (grpc_ != nullptr) call.set_credentials(grpc_);
}

bool operator==(const CallCredentials& a, const CallCredentials& b) {
  // Settles the empty cases first, since the comparison below dereferences both tokens.
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return *a.token_ == *b.token_;
}

}  // namespace zorn::api
