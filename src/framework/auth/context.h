// Bearer-token authentication for calls to the management service.
//
// The access token lives in a Kubernetes Secret written by another component of the platform.
// Each GetAtriumAuthContext call reads the Secret again, decodes the token and returns a context
// whose outgoing gRPC metadata is exactly {"authorization": "Bearer <token>"}.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "framework/auth/settings.h"
#include "kube/client.h"
#include "logconfig/logger.h"

namespace zorn::framework::auth {

// Key of the access Secret holding the Base64-encoded token record.
inline constexpr const char* kAccessTokenInfoKey = "access_token_info";

// The JSON record inside the Secret: {"access_token": "..."} (member names match in any case).
struct AccessTokenInfo {
  std::string access_token;
};

class AuthContext {
 public:
  virtual ~AuthContext() = default;
  // A context derived from `ctx` whose outgoing metadata carries only the authorization pair.
  virtual base::Result<base::Context> GetAtriumAuthContext(const base::Context& ctx, kube::Interface& reader) = 0;
};

// Decodes the JSON record of the access Secret (its bytes after Base64 decoding).
base::Result<AccessTokenInfo> ParseAccessTokenInfo(const std::string& bytes);

std::shared_ptr<AuthContext> NewAuthContext(std::shared_ptr<const AuthConfig> config, logconfig::Logger log);

}  // namespace zorn::framework::auth
