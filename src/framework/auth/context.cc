#include "framework/auth/context.h"

#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/metadata.h"
#include "base/strings.h"

namespace zorn::framework::auth {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error IllegalBase64(size_t offset) {
  return base::Errorf("illegal base64 data at input byte %zu", offset);
}

// Standard alphabet with "=" padding; CR and LF anywhere are skipped.
base::Result<std::string> DecodeBase64(const std::string& in) {
  std::string out;
  uint32_t quantum = 0;
  int filled = 0;
  size_t i = 0;
  auto next_significant = [&](size_t from) {
    while (from < in.size() && (in[from] == '\r' || in[from] == '\n')) ++from;
    return from;
  };
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding ends the data: "xx==" or "xxx=", then only line breaks.
      if (filled < 2) return IllegalBase64(i);
      if (filled == 2) {
        size_t j = next_significant(i + 1);
        if (j >= in.size() || in[j] != '=') return IllegalBase64(j >= in.size() ? in.size() : j);
        i = j;
      }
      size_t rest = next_significant(i + 1);
      if (rest < in.size()) return IllegalBase64(rest);
      quantum <<= 6 * (4 - filled);
      out.push_back(static_cast<char>((quantum >> 16) & 0xff));
      if (filled == 3) out.push_back(static_cast<char>((quantum >> 8) & 0xff));
      return out;
    }
    int v = Base64Value(c);
    if (v < 0) return IllegalBase64(i);
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++filled == 4) {
      out.push_back(static_cast<char>((quantum >> 16) & 0xff));
      out.push_back(static_cast<char>((quantum >> 8) & 0xff));
      out.push_back(static_cast<char>(quantum & 0xff));
      quantum = 0;
      filled = 0;
    }
  }
  if (filled != 0) return IllegalBase64(in.size());
  return out;
}

base::Result<AccessTokenInfo> UnmarshalAccessTokenInfo(const std::string& bytes) {
  if (bytes.empty()) return base::Error("unexpected end of JSON input");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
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
    if (token == nullptr && base::EqualFold(name, "access_token")) token = &value;
  }
  if (token != nullptr && !token->is_null()) {
    if (!token->is_string()) {
      return base::Errorf("cannot unmarshal %s into field AccessTokenInfo.access_token of type string",
                          token->type_name());
    }
    info.AccessToken = token->get<std::string>();
  }
  return info;
}

class authContext : public AuthContext {
 public:
  authContext(std::shared_ptr<const AuthConfig> config, logconfig::Logger log)
      : aconfig_(std::move(config)), log_(std::move(log)) {}

  base::Result<base::Context> GetAtriumAuthContext(const base::Context& ctx, kube::Interface& reader) override {
    const std::string& name = aconfig_->AuthAccessSecretName;
    const std::string& ns = aconfig_->AuthAccessSecretNamespace;
    auto secret = reader.GetSecret(ctx, ns, name);
    if (!secret.ok()) {
      log_.WithError(secret.error())
          .Error(base::Sprintf("failed to read secret %s from namespace %s", name.c_str(), ns.c_str()));
      return secret.error().Wrapped("read secret");
    }
    std::string value;
    if (secret->data.has_value()) {
      auto it = secret->data->find(kAccessTokenInfoKey);
      if (it != secret->data->end()) value = it->second;
    }
    auto info = DecodeWithLog(value);
    if (!info.ok()) return info.error();

    api::Metadata md{{"authorization", "Bearer " + info->AccessToken}};
    return api::WithOutgoingMetadata(ctx, std::move(md));
  }

 private:
  base::Result<AccessTokenInfo> DecodeWithLog(const std::string& value) const {
    auto bytes = DecodeBase64(value);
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
  return std::make_shared<authContext>(std::move(config), std::move(log));
}

}  // namespace zorn::framework::auth
