// The proxy Secret as the cluster hands it over.
// Input: <proxy type> NUL <scheme> NUL <proxy address> NUL <user name> NUL <NO_PROXY> NUL
//        <tls-server-name> NUL <CA bundle> NUL <client certificate> NUL <client key>.
// The proxy password (in the URL and in its own key) is a planted marker that no error may show.
#include "base/url.h"
#include "framework/proxy/config.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
namespace proxy = zorn::framework::proxy;

namespace {

// Only characters a scheme may hold, so the marker after "://user:" stays the password.
std::string SchemeChars(const std::string& s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.') {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::SplitParts(fuzz::AsText(data, size), 9);
  kube::Secret secret;
  secret.metadata.name = "proxy";
  if (!p[0].empty()) secret.metadata.annotations[proxy::kProxyTypeAnnotation] = p[0];
  std::map<std::string, std::string> d;
  d[proxy::kHTTPURLKey] = SchemeChars(p[1]) + "://user:" + std::string(fuzz::kSecretMarker) + "@" + p[2];
  d[proxy::kBasicAuthUsernameKey] = p[3];
  d[proxy::kBasicAuthPasswordKey] = std::string(fuzz::kSecretMarker);
  d[proxy::kNoProxyKey] = p[4];
  d[proxy::kTLSServerNameKey] = p[5];
  d[proxy::kTLSRootCABundleKey] = p[6];
  d[proxy::kTLSClientCertificateKey] = p[7];
  d[proxy::kTLSClientKeyKey] = p[8];
  secret.data = std::move(d);

  // The scheme is filtered, so it may join scattered input bytes into the marker: that is the
  // input's own text, not the password.
  const bool planted_only = !fuzz::ShowsMarker(fuzz::AsText(data, size)) && !fuzz::ShowsMarker(SchemeChars(p[1]));
  auto cfg = proxy::ConfigFromSecret(secret);
  if (!cfg.ok()) {
    if (planted_only) fuzz::Require(!fuzz::ShowsMarker(fuzz::ErrorText(cfg.error())));
    return 0;
  }
  if (cfg->url && planted_only) fuzz::Require(!fuzz::ShowsMarker(cfg->url->Redacted()));
  auto choose = cfg->GetProxyURL();
  for (const char* dest : {"https://zorn.example.com:443/", "http://10.1.2.3/", "https://[::1]:8443/"}) {
    auto url = base::ParseURL(dest);
    if (!url.ok()) continue;
    auto chosen = choose(*url);
    if (!chosen.ok() && planted_only) fuzz::Require(!fuzz::ShowsMarker(fuzz::ErrorText(chosen.error())));
  }
  return 0;
}
