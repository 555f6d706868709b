#include "framework/proxy/config.h"

#include <map>

#include "base/strings.h"
#include "http/proxy_selector.h"

namespace zorn::framework::proxy {
namespace {

using base::Error;
using base::Result;

std::string TrimOneNewline(const std::string& s) {
  if (!s.empty() && s.back() == '\n') return s.substr(0, s.size() - 1);
  return s;
}

const std::string* Lookup(const kube::Secret& secret, const std::string& key) {
  if (!secret.data.has_value()) return nullptr;
  auto it = secret.data->find(key);
  return it == secret.data->end() ? nullptr : &it->second;
}

// Stores the root CA bundle as the TLS root pool and as the raw PEM.
base::Status SetRootCABundle(const std::string& pem, ProxyConnConfig& cfg) {
  auto pool = NewCertPoolFromPEM(pem);
  if (!pool) return Error("invalid TLS root CA bundle");
  cfg.TLS.RootCAs = std::move(pool);
  cfg.TLS.RootCAsPEM = pem;
  cfg.MutableRawConfig().CACert = pem;
  return base::Ok();
}

base::Status parseTransparentProxy(const kube::Secret& secret, ProxyConnConfig& cfg) {
  const std::string* bundle = Lookup(secret, kTLSRootCABundleKey);
  if (bundle == nullptr || bundle->empty()) {
    return base::Errorf("missing mandatory parameter: %s", kTLSRootCABundleKey);
  }
  return SetRootCABundle(*bundle, cfg);
}

base::Status parseExplicitProxy(const kube::Secret& secret, ProxyConnConfig& cfg) {
  const std::string* rawURL = Lookup(secret, kHTTPURLKey);
  if (rawURL == nullptr) return base::Errorf("%s is mandatory proxy setting", kHTTPURLKey);
  const std::string text = TrimOneNewline(*rawURL);
  auto url = base::ParseURL(text);
  if (!url.ok()) return url.error().Wrapped(base::Sprintf("failed to parse %s", kHTTPURLKey));
  // A password holding "#", "?" or "/" ends the authority early: what parses is not the proxy
  // the text names (its host would be "user:<part of the password>").
  if (!url->User.has_value() && base::RedactURL(text) != text) {
    return base::Errorf("failed to parse %s: parse %s: the user information ends early; percent-encode "
                        "\"#\", \"?\" and \"/\" in it",
                        kHTTPURLKey, base::Quote(base::RedactURL(text)).c_str());
  }
  cfg.URL = *url;
  if (url->Scheme != "http" && url->Scheme != "https") {
    return base::Errorf("invalid URL, must be 'http://' or 'https://', not %s", url->Scheme.c_str());
  }
  if (const std::string* user = Lookup(secret, kBasicAuthUsernameKey)) cfg.BasicAuthUsername = TrimOneNewline(*user);
  if (const std::string* pass = Lookup(secret, kBasicAuthPasswordKey)) cfg.BasicAuthPassword = TrimOneNewline(*pass);
  if (!cfg.BasicAuthUsername.empty() && cfg.BasicAuthPassword.empty()) {
    return Error("username specified without password");
  }
  if (!cfg.BasicAuthPassword.empty() && cfg.BasicAuthUsername.empty()) {
    return Error("password specified without username");
  }
  if (const std::string* bundle = Lookup(secret, kTLSRootCABundleKey); bundle != nullptr && !bundle->empty()) {
    return SetRootCABundle(*bundle, cfg);
  }
  return base::Ok();
}

}  // namespace

Result<std::optional<base::URL>> getQuarnPoPConfig(const base::Context& ctx, kube::Interface& client,
                                                   const std::string& ns) {
  auto cm = client.GetConfigMap(ctx, ns, kPoPConfigMapName);
  if (!cm.ok()) {
    if (kube::IsNotFound(cm.error())) return std::optional<base::URL>();
    return cm.error().Wrapped("read PoP config");
  }
  if (!cm->data.has_value()) return Error("PoP config is empty");
  auto it = cm->data->find(kPoPFQDNKey);
  if (it == cm->data->end()) return Error("PoP config doesn't have expected key");
  auto url = base::ParseURL(it->second);
  if (!url.ok()) return url.error().Wrapped("invalid PoP config");
  return std::optional<base::URL>(*url);
}

Result<ProxyConnConfig> configFromSecret(const kube::Secret& secret) {
  ProxyConnConfig cfg;
  auto annotation = secret.metadata.annotations.find(kProxyTypeAnnotation);
  bool transparent = annotation != secret.metadata.annotations.end() &&
                     base::EqualFold(annotation->second, kProxyTypeTransparent);
  base::Status parsed = transparent ? parseTransparentProxy(secret, cfg) : parseExplicitProxy(secret, cfg);
  if (!parsed.ok()) return parsed.error();

  if (const std::string* noProxy = Lookup(secret, kNoProxyKey)) cfg.NoProxy = TrimOneNewline(*noProxy);
  if (const std::string* serverName = Lookup(secret, kTLSServerNameKey); serverName != nullptr && !serverName->empty()) {
    cfg.TLS.ServerName = *serverName;
  }

  const std::string* cert = Lookup(secret, kTLSClientCertificateKey);
  const std::string* key = Lookup(secret, kTLSClientKeyKey);
  bool haveCert = cert != nullptr && !cert->empty();
  bool haveKey = key != nullptr && !key->empty();
  if (!haveCert && !haveKey) return cfg;
  if (!haveKey) return Error("TLS client certificate specified without TLS client key");
  if (!haveCert) return Error("TLS client key specified without TLS client certificate");
  auto pair = X509KeyPair(*cert, *key);
  if (!pair.ok()) return pair.error().Wrapped("invalid TLS client certificate");
  cfg.TLS.Certificate = std::move(*pair);
  cfg.MutableRawConfig().ClientCert = *cert;
  cfg.MutableRawConfig().ClientKey = *key;
  return cfg;
}

Result<std::optional<ProxyConnConfig>> GetConfig(const base::Context& parent, kube::Interface& client,
                                                 const std::string& podNamespace, const std::string& secretNamespace,
                                                 const std::string& secretName) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kGetConfigTimeout);
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};

  auto pop = getQuarnPoPConfig(ctx, client, podNamespace);
  if (!pop.ok()) return pop.error();
  if (pop->has_value()) {
    ProxyConnConfig cfg;
    cfg.URL = **pop;
    return std::optional<ProxyConnConfig>(std::move(cfg));
  }

  auto secret = client.GetSecret(ctx, secretNamespace, secretName);
  if (!secret.ok()) {
    if (kube::IsNotFound(secret.error())) return std::optional<ProxyConnConfig>();
    return secret.error().Wrapped("read proxy secret");
  }
  auto cfg = configFromSecret(*secret);
  if (!cfg.ok()) return cfg.error().Wrapped("create proxy config from secret");
  return std::optional<ProxyConnConfig>(std::move(*cfg));
}

ProxyFunc ProxyConnConfig::GetProxyURL() {
  if (!URL.has_value()) {
    return [](const base::URL&) -> Result<std::optional<base::URL>> { return std::optional<base::URL>(); };
  }
  if (!BasicAuthUsername.empty() && !BasicAuthPassword.empty()) {
    URL->User = base::Userinfo(BasicAuthUsername, BasicAuthPassword);
  }
  std::string proxy = URL->String();
  auto selector = std::make_shared<http::ProxySelector>(proxy, proxy, NoProxy);
  return [selector](const base::URL& requestURL) { return selector->ProxyFor(requestURL); };
}

HTTPTunnel ProxyConnConfig::dialerFromParent(std::shared_ptr<Dialer> parent, logconfig::Logger tunnelLog) const {
  std::vector<TunnelOption> opts;
  opts.push_back(WithDialer(std::move(parent)));
  if (!BasicAuthUsername.empty() && !BasicAuthPassword.empty()) {
    opts.push_back(WithAuth(BasicAuthCredentials{BasicAuthUsername, BasicAuthPassword}));
  }
  if (TLS.HasRootsOrCertificate()) opts.push_back(WithTLSConfig(std::make_shared<const TLSClientConfig>(TLS)));
  if (!NoProxy.empty()) opts.push_back(WithNoProxy(NoProxy));
  return NewHTTPTunnel(URL.value_or(base::URL{}), std::move(tunnelLog), opts);
}

Result<std::unique_ptr<Conn>> ProxyConnConfig::GRPCDial(const base::Context& ctx, const std::string& addr,
                                                        const logconfig::Logger& tunnelLog) const {
  // A transparent proxy has no address of its own: the connection goes out as it is.
  if (!URL.has_value()) return DefaultDialer()->DialContext(ctx, "tcp", addr);
  return dialerFromParent(DefaultDialer(), tunnelLog).Dial(ctx, addr);
}

}  // namespace zorn::framework::proxy
