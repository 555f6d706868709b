/*
 * Produces a request context that carries a bearer token read from a Kubernetes Secret.
 * GetAtriumAuthContext fetches the Secret, hands the encoded entry to DecodeWithLog, checks that
 * the token fits in a header and only then builds the metadata. Each failure on that path is both
 * logged and returned with a prefix, so a caller that logs the result records it a second time.
 * The object holds its configuration and logger but no token.
 */
#include "framework/auth/context.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/metadata.h"
#include "base/base64.h"
#include "base/strings.h"
#include "kube/json_error.h"

namespace zorn::framework::auth {
namespace {

// Only the top-level shape and the type of the token member are enforced; other members are
// ignored. A missing or null token gives an empty string rather than an error, while
// {"access_token": 5} fails with a type error.
base::Result<AccessTokenInfo> UnmarshalAccessTokenInfo(const std::string& bytes) {
  if (bytes.empty()) return base::Error("unexpected end of JSON input");
  auto parsed = kube::ParseJSON(bytes);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return base::Errorf("cannot unmarshal %s into a value of type AccessTokenInfo", doc.type_name());
  }
  AccessTokenInfo info;
  const nlohmann::json* token = nullptr;
  for (const auto& [name, value] : doc.items()) {
    if (name == "access_token") {
      token = &value;
      break;
    }
    // Kept only as a fallback: the loop goes on after a match in another letter case, and a later
    // exact name overwrites it and stops the search.
    if (token == nullptr && base::EqualFold(name, "access_token")) token = &value;
  }
  if (token != nullptr && !token->is_null()) {
    if (!token->is_string()) {
      return base::Errorf("cannot unmarshal %s into field AccessTokenInfo.access_token of type string",
                          token->type_name());
    }
    info.access_token = token->get<std::string>();
  }
  return info;
}

// Reads the access token from its Secret on every call.
class AuthContextImpl : public AuthContext {
 public:
  AuthContextImpl(std::shared_ptr<const AuthConfig> config, logconfig::Logger log)
      : aconfig_(std::move(config)), log_(std::move(log)) {}

  base::Result<base::Context> GetAtriumAuthContext(const base::Context& ctx, kube::Interface& reader) override {
    const std::string& name = aconfig_->auth_access_secret_name;
    const std::string& ns = aconfig_->auth_access_secret_namespace;
    auto secret = reader.GetSecret(ctx, ns, name);
    if (!secret.ok()) {
      log_.WithError(secret.error())
          .Error(base::Sprintf("failed to read secret %s from namespace %s", name.c_str(), ns.c_str()));
      return secret.error().Wrapped("read secret");
    }
    // A missing data map or key is not told apart from an empty entry; all three reach
    // DecodeWithLog as an empty string.
    std::string value;
    if (secret->data.has_value()) {
      auto it = secret->data->find(kAccessTokenInfoKey);
      if (it != secret->data->end()) value = it->second;
    }
    auto info = DecodeWithLog(value);
    if (!info.ok()) return info.error();
    // A token that cannot travel in a header is refused here; gRPC would end the process.
    if (base::Status st = api::CheckMetadataValue(info->access_token); !st.ok()) {
      log_.WithError(st.error()).Error("access token cannot be sent in a request header");
      return st.error().Wrapped("access token cannot be sent in a request header");
    }

    // The check above covers the token alone; the prefix added here is plain ASCII.
    api::Metadata md{{"authorization", "Bearer " + info->access_token}};
    return api::WithOutgoingMetadata(ctx, std::move(md));
  }

 private:
  // Logs the bare cause and returns it wrapped, so the caller passes the error on without logging
  // or wrapping it again.
  base::Result<AccessTokenInfo> DecodeWithLog(const std::string& value) const {
    auto bytes = base::Base64Decode(value);
    if (!bytes.ok()) {
      log_.WithError(bytes.error()).Error("access token decode error");
      return bytes.error().Wrapped("access token decode error");
    }
    auto info = UnmarshalAccessTokenInfo(*bytes);
    if (!info.ok()) {
      log_.WithError(info.error()).Error("access token unmarshal error");
      return info.error().Wrapped("access token unmarshal error");
    }
    return info;
  }

  std::shared_ptr<const AuthConfig> aconfig_;
  logconfig::Logger log_;
};

}  // namespace

std::shared_ptr<AuthContext> NewAuthContext(std::shared_ptr<const AuthConfig> config, logconfig::Logger log) {
  return std::make_shared<AuthContextImpl>(std::move(config), std::move(log));
}

base::Result<AccessTokenInfo> ParseAccessTokenInfo(const std::string& bytes) { return UnmarshalAccessTokenInfo(bytes); }

}  // namespace zorn::framework::auth
