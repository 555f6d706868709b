// The credentials a call to the management service presents, handed to each call beside its
// context.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace zorn::api {

// A bearer access token sent as the call's "authorization: Bearer <token>" header, or nothing
// (the default). gRPC sends call credentials only over a TLS connection. Copies share the token;
// the token itself is never shown (no accessor, no text).
class CallCredentials {
 public:
  CallCredentials() = default;

  // Credentials carrying `token`. A token that cannot travel as the value of a header (bytes
  // other than printable ASCII, 0x20 to 0x7E) is refused: gRPC would end the process on such a
  // call. The error names the kind of byte and its offset ("control character at byte offset 5",
  // "non-ASCII byte at byte offset 0"), never the token.
  static base::Result<CallCredentials> Bearer(std::string token);

  bool empty() const { return token_ == nullptr; }

  // Sets the credentials on one call; nothing when empty.
  void ApplyTo(grpc::ClientContext& call) const;

  // Same token, or both empty.
  friend bool operator==(const CallCredentials& a, const CallCredentials& b);

 private:
  std::shared_ptr<const std::string> token_;
  std::shared_ptr<grpc::CallCredentials> grpc_;
};

}  // namespace zorn::api
