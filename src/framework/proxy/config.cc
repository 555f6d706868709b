/*
 * Builds the proxy settings from cluster objects and turns them into something that can route or
 * dial. GetConfig first looks for the PoP ConfigMap and, only if that is missing, reads the proxy
 * Secret, which ConfigFromSecret checks and converts. The result is a ProxyConnConfig whose `url`
 * decides the later behaviour: GetProxyURL and GRPCDial treat an unset one as a direct connection.
 * Finding neither object is not an error but an empty optional.
 */
#include "framework/proxy/config.h"

#include <map>
#include <utility>

#include "base/status_macros.h"
#include "base/strings.h"
#include "http/proxy_selector.h"

namespace zorn::framework::proxy {
namespace {

using base::Error;
using base::Result;

// Removes a single trailing newline, as is left when a value is created from a text file.
// "user\n\n" becomes "user\n"; other whitespace stays, since it may belong to a password.
std::string TrimOneNewline(const std::string& s) {
  if (!s.empty() && s.back() == '\n') return s.substr(0, s.size() - 1);
  return s;
}

// Null means the key is absent, while an empty value gives a valid pointer; callers that treat
// both alike test for both. The pointer refers into `secret` and must not outlive it.
const std::string* Lookup(const kube::Secret& secret, const std::string& key) {
  if (!secret.data.has_value()) return nullptr;
  auto it = secret.data->find(key);
  return it == secret.data->end() ? nullptr : &it->second;
}

// Stores the root CA bundle as the TLS root pool and as the raw PEM.
base::Status SetRootCABundle(const std::string& pem, ProxyConnConfig& cfg) {
  // The pool is built before anything is stored, so a bundle that is rejected leaves `cfg`
  // unchanged.
  auto pool = NewCertPoolFromPEM(pem);
  if (!pool) return Error("invalid TLS root CA bundle");
  cfg.tls.root_c_as = std::move(pool);
  cfg.tls.root_c_as_pem = pem;
  cfg.MutableRawConfig().ca_cert = pem;
  return base::Ok();
}

// Leaves cfg.url unset, which is how the rest of the class recognises a transparent proxy. The CA
// bundle is the one thing required here.
base::Status ParseTransparentProxy(const kube::Secret& secret, ProxyConnConfig& cfg) {
  const std::string* bundle = Lookup(secret, kTLSRootCABundleKey);
  if (bundle == nullptr || bundle->empty()) {
    return base::Errorf("missing mandatory parameter: %s", kTLSRootCABundleKey);
  }
  return SetRootCABundle(*bundle, cfg);
}

// The URL is required, the CA bundle optional. Fields of `cfg` may already be filled when an error
// is returned; ConfigFromSecret then drops the whole config.
base::Status ParseExplicitProxy(const kube::Secret& secret, ProxyConnConfig& cfg) {
  const std::string* raw_url = Lookup(secret, kHTTPURLKey);
  if (raw_url == nullptr) return base::Errorf("%s is mandatory proxy setting", kHTTPURLKey);
  const std::string text = TrimOneNewline(*raw_url);
  ZORN_ASSIGN_OR_RETURN(auto url, base::ParseURL(text), base::Sprintf("failed to parse %s", kHTTPURLKey));
  // A password holding "#", "?" or "/" ends the authority early: what parses is not the proxy
  // the text names (its host would be "user:<part of the password>").
  if (!url.user.has_value() && base::RedactURL(text) != text) {
    return base::Errorf(
        "failed to parse %s: parse %s: the user information ends early; percent-encode "
        "\"#\", \"?\" and \"/\" in it",
        kHTTPURLKey, base::Quote(base::RedactURL(text)).c_str());
  }
  cfg.url = url;
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Errorf("invalid URL, must be 'http://' or 'https://', not %s", url.scheme.c_str());
  }
  if (const std::string* user = Lookup(secret, kBasicAuthUsernameKey)) cfg.basic_auth_username = TrimOneNewline(*user);
  if (const std::string* pass = Lookup(secret, kBasicAuthPasswordKey)) cfg.basic_auth_password = TrimOneNewline(*pass);
  // The two values go together or not at all. The test runs after trimming, so a value holding
  // only a newline counts as missing: username "bob" with password "\n" is refused.
  if (!cfg.basic_auth_username.empty() && cfg.basic_auth_password.empty()) {
    return Error("username specified without password");
  }
  if (!cfg.basic_auth_password.empty() && cfg.basic_auth_username.empty()) {
    return Error("password specified without username");
  }
  // An empty bundle is ignored here, whereas ParseTransparentProxy rejects it.
  if (const std::string* bundle = Lookup(secret, kTLSRootCABundleKey); bundle != nullptr && !bundle->empty()) {
    return SetRootCABundle(*bundle, cfg);
  }
  return base::Ok();
}

}  // namespace

// Only a missing ConfigMap gives the empty optional that sends GetConfig on to the Secret. One
// that exists but lacks its data or the expected key is an error, so a broken PoP config is not
// silently replaced by the Secret's settings.
Result<std::optional<base::URL>> GetQuarnPoPConfig(const base::Context& ctx, kube::Interface& client,
                                                   const std::string& ns) {
  auto cm = client.GetConfigMap(ctx, ns, kPoPConfigMapName);
  if (!cm.ok()) {
    if (kube::IsNotFound(cm.error())) return std::optional<base::URL>();
    return cm.error().Wrapped("read PoP config");
  }
  if (!cm->data.has_value()) return Error("PoP config is empty");
  auto it = cm->data->find(kPoPFQDNKey);
  if (it == cm->data->end()) return Error("PoP config doesn't have expected key");
  ZORN_ASSIGN_OR_RETURN(auto url, base::ParseURL(it->second), "invalid PoP config");
  return std::optional<base::URL>(url);
}

Result<ProxyConnConfig> ConfigFromSecret(const kube::Secret& secret) {
  ProxyConnConfig cfg;
  auto annotation = secret.metadata.annotations.find(kProxyTypeAnnotation);
  // Without the annotation, or with any value other than the transparent one, the Secret is read
  // as an explicit proxy. Letter case does not matter.
  bool transparent =
      annotation != secret.metadata.annotations.end() && base::EqualFold(annotation->second, kProxyTypeTransparent);
  ZORN_RETURN_IF_ERROR(transparent ? ParseTransparentProxy(secret, cfg) : ParseExplicitProxy(secret, cfg));

  if (const std::string* no_proxy = Lookup(secret, kNoProxyKey)) cfg.no_proxy = TrimOneNewline(*no_proxy);
  if (const std::string* server_name = Lookup(secret, kTLSServerNameKey);
      server_name != nullptr && !server_name->empty()) {
    cfg.tls.server_name = *server_name;
  }

  const std::string* cert = Lookup(secret, kTLSClientCertificateKey);
  const std::string* key = Lookup(secret, kTLSClientKeyKey);
  bool have_cert = cert != nullptr && !cert->empty();
  bool have_key = key != nullptr && !key->empty();
  // An empty certificate or key counts as absent, so two empty entries mean no client certificate.
  // Exactly one present is an error, since neither is usable alone.
  if (!have_cert && !have_key) return cfg;
  if (!have_key) return Error("TLS client certificate specified without TLS client key");
  if (!have_cert) return Error("TLS client key specified without TLS client certificate");
  ZORN_ASSIGN_OR_RETURN(cfg.tls.certificate, X509KeyPair(*cert, *key), "invalid TLS client certificate");
  // The raw PEM is recorded only once the pair has been accepted, so it matches the parsed
  // certificate.
  cfg.MutableRawConfig().client_cert = *cert;
  cfg.MutableRawConfig().client_key = *key;
  return cfg;
}

Result<std::optional<ProxyConnConfig>> GetConfig(const base::Context& parent, kube::Interface& client,
                                                 const std::string& pod_namespace, const std::string& secret_namespace,
                                                 const std::string& secret_name) {
  // One deadline covers both the ConfigMap and the Secret read; time spent on the first is not
  // available to the second.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kGetConfigTimeout);
  // Calls the cancel function on every way out, including the returns hidden in the macros below.
  // Copying is disabled so that a second object cannot call it again.
  class Release {
   public:
    explicit Release(base::CancelFunc fn) : fn_(std::move(fn)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { fn_(); }

   private:
    base::CancelFunc fn_;
  } release(cancel);

  ZORN_ASSIGN_OR_RETURN(auto pop, GetQuarnPoPConfig(ctx, client, pod_namespace));
  // A PoP config takes precedence: the Secret is then not read, and the result holds nothing but
  // the URL.
  if (pop.has_value()) {
    ProxyConnConfig cfg;
    cfg.url = *pop;
    return std::optional<ProxyConnConfig>(std::move(cfg));
  }

  auto secret = client.GetSecret(ctx, secret_namespace, secret_name);
  if (!secret.ok()) {
    if (kube::IsNotFound(secret.error())) return std::optional<ProxyConnConfig>();
    return secret.error().Wrapped("read proxy secret");
  }
  ZORN_ASSIGN_OR_RETURN(auto cfg, ConfigFromSecret(*secret), "create proxy config from secret");
  return std::optional<ProxyConnConfig>(std::move(cfg));
}

// Not const, because it writes the credentials into `url` itself, where they stay after the call.
// Calling it again sets the same user information.
ProxyFunc ProxyConnConfig::GetProxyURL() {
  if (!url.has_value()) {
    return [](const base::URL&) -> Result<std::optional<base::URL>> { return std::optional<base::URL>(); };
  }
  if (!basic_auth_username.empty() && !basic_auth_password.empty()) {
    url->user = base::Userinfo(basic_auth_username, basic_auth_password);
  }
  std::string proxy = url->String();
  auto selector = std::make_shared<http::ProxySelector>(proxy, proxy, no_proxy);
  // The function shares ownership of the selector, so the selector lives as long as any copy of
  // the function does.
  return [selector](const base::URL& request_url) { return selector->ProxyFor(request_url); };
}

// Adds an option only for a setting that is present. Credentials are passed as a separate option
// here, in contrast to GetProxyURL, which puts them into the URL.
HTTPTunnel ProxyConnConfig::DialerFromParent(std::shared_ptr<Dialer> parent, logconfig::Logger tunnel_log) const {
  std::vector<TunnelOption> opts;
  opts.push_back(WithDialer(std::move(parent)));
  if (!basic_auth_username.empty() && !basic_auth_password.empty()) {
    opts.push_back(WithAuth(BasicAuthCredentials{basic_auth_username, basic_auth_password}));
  }
  // The TLS settings are copied into a shared object, so the tunnel does not depend on the
  // lifetime of this config.
  if (tls.HasRootsOrCertificate()) opts.push_back(WithTLSConfig(std::make_shared<const TLSClientConfig>(tls)));
  if (!no_proxy.empty()) opts.push_back(WithNoProxy(no_proxy));
  // An unset URL becomes an empty one here; GRPCDial handles that case before it calls this
  // method.
  return NewHTTPTunnel(url.value_or(base::URL{}), std::move(tunnel_log), opts);
}

Result<std::unique_ptr<Conn>> ProxyConnConfig::GRPCDial(const base::Context& ctx, const std::string& addr,
                                                        const logconfig::Logger& tunnel_log) const {
  // A transparent proxy has no address of its own: the connection goes out as it is.
  if (!url.has_value()) return DefaultDialer()->DialContext(ctx, "tcp", addr);
  return DialerFromParent(DefaultDialer(), tunnel_log).Dial(ctx, addr);
}

}  // namespace zorn::framework::proxy
