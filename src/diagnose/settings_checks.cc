#include "diagnose/settings_checks.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "base/url.h"
#include "diagnose/text.h"
#include "framework/auth/access_token.h"
#include "kube/client.h"

namespace zorn::diagnose {

namespace md = framework::clustermetadata;

Check CheckStackConfig(const std::string& pod_namespace, const base::Result<md::ClusterMetadata>& metadata) {
  constexpr const char* kID = "settings.stack-config";
  constexpr const char* kTitle = "Stack-config and cluster classification";
  if (!metadata.ok()) {
    return Check::Fail(kID, kTitle, metadata.error().Text(),
                       "create the ConfigMap " + std::string(md::kStackConfigName) + " in namespace " + pod_namespace +
                           " with cluster_name, resource_uid, org_id and zorn_host, and grant the reads of the "
                           "classification (deploy/common/clusterrole.yaml)");
  }
  const md::ClusterMetadata& m = *metadata;
  std::string finding = "cluster " + base::Quote(m.agent.cluster_name) + " (org " + base::Quote(m.agent.org_id) +
                        "), type " + m.cluster_type;
  if (!m.kubernetes_provider.empty()) finding += ", provider " + m.kubernetes_provider;
  finding += m.agent.image_registry_url.empty() ? ", no image registry named"
                                                : ", image registry " + base::RedactURL(m.agent.image_registry_url);
  Check check = Check::Pass(kID, kTitle, finding);
  if (m.agent.cluster_name.empty() || m.agent.uid.empty()) {
    check = Check::Warn(kID, kTitle, finding + "; cluster_name or resource_uid is empty",
                        "fill in cluster_name and resource_uid of the ConfigMap " + std::string(md::kStackConfigName) +
                            " in namespace " + pod_namespace);
  }
  check.With("cluster_name", m.agent.cluster_name).With("cluster_type", m.cluster_type);
  check.With("kubernetes_provider", m.kubernetes_provider)
      .With("image_registry_url", base::RedactURL(m.agent.image_registry_url));
  return check;
}

std::string Fingerprint(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 4 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Check CheckAccessSecret(const std::string& ns, const std::string& name, const base::Result<kube::Secret>& secret) {
  constexpr const char* kID = "settings.access-secret";
  constexpr const char* kTitle = "Access Secret";
  const std::string what = "Secret " + ns + "/" + name;
  const std::string fix = "have the access Secret " + what + " written with the key " +
                          framework::auth::kAccessTokenInfoKey +
                          " (Base64 of {\"access_token\": \"<token>\"}), or point --zorn-access-secret at it";
  if (!secret.ok()) {
    std::string finding = kube::IsNotFound(secret.error()) ? what + " not found" : secret.error().Text();
    return Check::Fail(kID, kTitle, finding, fix);
  }
  std::string value;
  bool present = false;
  if (secret->data.has_value()) {
    auto it = secret->data->find(framework::auth::kAccessTokenInfoKey);
    if (it != secret->data->end()) {
      value = it->second;
      present = true;
    }
  }
  if (!present) {
    return Check::Fail(kID, kTitle, what + " has no key " + framework::auth::kAccessTokenInfoKey, fix);
  }
  auto bytes = base::Base64Decode(value);
  if (!bytes.ok())
    return Check::Fail(kID, kTitle, what + ": the token record is not Base64: " + bytes.error().Text(), fix);
  auto info = framework::auth::ParseAccessTokenInfo(*bytes);
  if (!info.ok())
    return Check::Fail(kID, kTitle, what + ": the token record does not decode: " + info.error().Text(), fix);
  if (info->access_token.empty()) return Check::Fail(kID, kTitle, what + " has no token", fix);
  const std::string fp = Fingerprint(info->access_token);
  Check check = Check::Pass(kID, kTitle,
                            base::Sprintf("%s holds a token of %zu bytes, SHA-256 %s...", what.c_str(),
                                          info->access_token.size(), fp.c_str()));
  check.With("token_length", std::to_string(info->access_token.size())).With("token_sha256_prefix", fp);
  return check;
}

Check CheckProxySettings(ProxySource source, const std::string& secret_namespace, const std::string& secret_name,
                         const base::Result<std::optional<framework::proxy::ProxyConnConfig>>& settings,
                         const std::string& server_address) {
  constexpr const char* kID = "settings.proxy";
  constexpr const char* kTitle = "Proxy settings";
  const std::string secret = "Secret " + secret_namespace + "/" + secret_name;
  if (!settings.ok()) {
    return Check::Fail(kID, kTitle, settings.error().Text(),
                       "correct the proxy " + secret +
                           " (http-url, basic-auth-username, basic-auth-password, "
                           "tls-root-ca-bundle, NO_PROXY) or the ConfigMap " +
                           framework::proxy::kPoPConfigMapName);
  }
  if (!settings->has_value()) {
    Check check = Check::Pass(kID, kTitle,
                              "no proxy configured (no ConfigMap " + std::string(framework::proxy::kPoPConfigMapName) +
                                  ", no " + secret + "): the service is reached directly");
    check.With("mode", "direct");
    return check;
  }
  const framework::proxy::ProxyConnConfig& pc = **settings;
  if (!pc.url.has_value()) {
    Check check = Check::Pass(kID, kTitle, "transparent proxy (" + secret + "): the service is dialled directly");
    check.With("mode", "transparent");
    return check;
  }
  base::URL url = *pc.url;
  if (!pc.basic_auth_username.empty() && !pc.basic_auth_password.empty()) {
    url.user = base::Userinfo(pc.basic_auth_username, pc.basic_auth_password);
  }
  const std::string shown = base::RedactURL(url.String());
  const std::string mode = source == ProxySource::kPointOfPresence ? "point of presence" : "explicit";
  // The service's connection never tunnels: it goes to the URL's host as to a reverse proxy, so
  // the no-proxy list plays no part in it.
  std::string finding =
      mode + " proxy " + shown + " (" +
      (source == ProxySource::kPointOfPresence ? "ConfigMap " + std::string(framework::proxy::kPoPConfigMapName)
                                               : secret) +
      "): the attach connects to " + pc.url->host + " as a reverse proxy for " + server_address;
  Check check = Check::Pass(kID, kTitle, finding);
  check.With("mode", mode).With("proxy_url", shown).With("no_proxy", pc.no_proxy);
  return check;
}

Check CheckImagePullSecret(const framework::imageregistry::ImagePullSecretConfig& identity,
                           const base::Result<framework::imageregistry::ImagePullConfig>& config,
                           const std::string& pod_namespace) {
  constexpr const char* kID = "settings.imagepull-secret";
  constexpr const char* kTitle = "Image-pull Secret";
  const std::string what = "Secret " + identity.String();
  if (!config.ok()) {
    return Check::Fail(
        kID, kTitle, what + ": " + config.error().Text(),
        "grant get on the " + what + " (deploy/common/role.yaml) or point --imagepull-secret-name at it");
  }
  if (!config->IsAuthenticated()) {
    Check check = Check::Pass(kID, kTitle, "no " + what + " with .dockerconfigjson: registries are read anonymously");
    check.With("registries", "");
    return check;
  }
  auto doc = nlohmann::json::parse(config->GetDockerConfigJSON(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Check::Fail(kID, kTitle, what + ": .dockerconfigjson is not a JSON object",
                       "write a docker config JSON document ({\"auths\": {\"<registry>\": {...}}}) into " + what);
  }
  std::vector<std::string> registries;
  if (doc.contains("auths") && doc["auths"].is_object()) {
    for (const auto& [registry, entry] : doc["auths"].items()) registries.push_back(registry);
  }
  std::string finding = what + (registries.empty() ? " has credentials for no registry"
                                                   : " has credentials for " + JoinText(registries, ", "));
  if (config->HasCACert()) finding += "; it carries a CA bundle";
  Check check = Check::Pass(kID, kTitle, finding);
  if (identity.namespace_ != pod_namespace) {
    check = Check::Warn(kID, kTitle,
                        finding + "; the attach manifest's ServiceAccounts in namespace " + pod_namespace +
                            " cannot pull with it: a ServiceAccount can only use Secrets of its own namespace",
                        "copy the Secret into namespace " + pod_namespace +
                            " and point --imagepull-secret-namespace at it (the registry check reads it there too)");
  }
  check.With("registries", JoinText(registries, ","));
  return check;
}

}  // namespace zorn::diagnose
