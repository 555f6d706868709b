/*
 * Turns a Base64-encoded JSON record held in a Kubernetes Secret into bearer credentials. The data
 * goes through fetching, Base64 decoding, JSON decoding and credential building in that order, and
 * the first step to fail ends the call with an error prefixed by that step's name. The reader
 * keeps only its shared configuration, so no token is held between calls.
 */
#include "framework/auth/access_token.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/status_macros.h"
#include "base/strings.h"
#include "kube/json_error.h"

namespace zorn::framework::auth {
namespace {

// An absent or null member is not an error here: both {} and {"access_token": null} yield an empty
// token, which is left to the credential step to judge.
base::Result<AccessTokenInfo> UnmarshalAccessTokenInfo(const std::string& bytes) {
  if (bytes.empty()) return base::Error("unexpected end of JSON input");
  ZORN_ASSIGN_OR_RETURN(const nlohmann::json doc, kube::ParseJSON(bytes));
  if (!doc.is_object()) {
    return base::Errorf("cannot unmarshal %s into a value of type AccessTokenInfo", doc.type_name());
  }
  AccessTokenInfo info;
  // Points into `doc`. The exact spelling wins over another letter case; without it, the first
  // case-insensitive match is kept. {"ACCESS_TOKEN": "a", "access_token": "b"} gives "b".
  const nlohmann::json* token = nullptr;
  for (const auto& [name, value] : doc.items()) {
    if (name == "access_token") {
      token = &value;
      break;
    }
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
class SecretAccessTokenReader : public AccessTokenReader {
 public:
  // `config` must not be null, since ReadCallCredentials dereferences it.
  explicit SecretAccessTokenReader(std::shared_ptr<const AuthConfig> config) : config_(std::move(config)) {}

  base::Result<api::CallCredentials> ReadCallCredentials(const base::Context& ctx, kube::Interface& reader) override {
    ZORN_ASSIGN_OR_RETURN(
        kube::Secret secret,
        reader.GetSecret(ctx, config_->auth_access_secret_namespace, config_->auth_access_secret_name), "read secret");
    // Stays empty when the Secret has no data or lacks the key; that case gets no message of its
    // own and enters the decoding steps as empty text.
    std::string value;
    if (secret.data.has_value()) {
      auto it = secret.data->find(kAccessTokenInfoKey);
      if (it != secret.data->end()) value = it->second;
    }
    ZORN_ASSIGN_OR_RETURN(std::string bytes, base::Base64Decode(value), "access token decode error");
    ZORN_ASSIGN_OR_RETURN(AccessTokenInfo info, UnmarshalAccessTokenInfo(bytes), "access token unmarshal error");
    // A token that cannot travel in a header is refused here; gRPC would end the process.
    ZORN_ASSIGN_OR_RETURN(api::CallCredentials credentials, api::CallCredentials::Bearer(std::move(info.access_token)),
                          "access token cannot be sent in a request header");
    return credentials;
  }

 private:
  std::shared_ptr<const AuthConfig> config_;
};

}  // namespace

std::shared_ptr<AccessTokenReader> NewAccessTokenReader(std::shared_ptr<const AuthConfig> config) {
  return std::make_shared<SecretAccessTokenReader>(std::move(config));
}

base::Result<AccessTokenInfo> ParseAccessTokenInfo(const std::string& bytes) { return UnmarshalAccessTokenInfo(bytes); }

}  // namespace zorn::framework::auth
