// Bearer-token authentication for calls to the management service.
//
// The access token lives in a Kubernetes Secret written by another component of the platform.
// Each ReadCallCredentials call reads the Secret again, decodes the token and returns the call
// credentials that send it as "authorization: Bearer <token>".
#pragma once

#include <memory>
#include <string>

#include "api/call_credentials.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/auth/settings.h"
#include "kube/client.h"

namespace zorn::framework::auth {

// Key of the access Secret holding the Base64-encoded token record.
inline constexpr const char* kAccessTokenInfoKey = "access_token_info";

// The JSON record inside the Secret: {"access_token": "..."} (member names match in any case).
struct AccessTokenInfo {
  std::string access_token;
};

class AccessTokenReader {
 public:
  virtual ~AccessTokenReader() = default;
  // The credentials of the token in the access Secret, read through `reader` under `ctx`. The
  // errors name what failed ("read secret: ...", "access token decode error: ...", "access token
  // unmarshal error: ...", "access token cannot be sent in a request header: ..."), never the
  // token; the caller reports them.
  virtual base::Result<api::CallCredentials> ReadCallCredentials(const base::Context& ctx, kube::Interface& reader) = 0;
};

// Decodes the JSON record of the access Secret (its bytes after Base64 decoding).
base::Result<AccessTokenInfo> ParseAccessTokenInfo(const std::string& bytes);

std::shared_ptr<AccessTokenReader> NewAccessTokenReader(std::shared_ptr<const AuthConfig> config);

}  // namespace zorn::framework::auth
