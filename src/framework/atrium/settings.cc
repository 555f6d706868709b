#include "framework/atrium/settings.h"

#include "base/url.h"
#include "kube/pod_namespace.h"

namespace zorn::framework::atrium {

using namespace std::chrono_literals;

AtriumConfig DefaultAtriumConfig(const base::Environment& env) {
  AtriumConfig c;
  c.ServerURL = "localhost:7710";
  c.UnsafeLogPayloads = false;
  c.ConnectTimeout = 10s;
  c.PollInterval = 5s;
  c.PollJitter = 1.1;
  c.FeatureFlagCM = "zorn-feature-flags";
  auto ns = kube::GetPodNamespace(env);
  c.FeatureFlagNS = ns.ok() ? *ns : "corvid-system-yarrow";  // the lookup error is not reported
  return c;
}

flags::FlagSet AtriumConfig::Flags(const base::Environment& env) {
  const AtriumConfig d = DefaultAtriumConfig(env);
  *this = d;
  flags::FlagSet fs("zorn");
  fs.String(&ServerURL, "server", d.ServerURL, "The endpoint of the service.");
  fs.String(&ServerName, "server-name", d.ServerName,
            "The expected x509 name of the service (default: same as the --server).");
  fs.String(&CABundle, "zorn-ca", d.CABundle, "Path to the ZORN CA bundle used to verify the server TLS connection.");
  fs.Duration(&ConnectTimeout, "connect-timeout", d.ConnectTimeout, "Connection timeout.");
  fs.Duration(&PollInterval, "poll-interval", d.PollInterval, "Poll interval to ZORN.");
  fs.Float64(&PollJitter, "poll-jitter", d.PollJitter, "Jitter for poll to ZORN.");
  fs.Bool(&UnsafeLogPayloads, "unsafe-log-payloads", d.UnsafeLogPayloads,
          "Log full request/response payloads (unsafe, may contain secrets).");
  fs.String(&FeatureFlagCM, "feature-flag-configmap", d.FeatureFlagCM, "The name of zorn feature flags configmap.");
  fs.String(&FeatureFlagNS, "feature-flag-namespace", d.FeatureFlagNS,
            "The namespace for zorn feature flags configmap.");
  return fs;
}

std::string DialAddress(const std::string& serverURL) {
  if (base::SplitHostPort(serverURL).ok()) return serverURL;
  std::string host = serverURL;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return base::JoinHostPort(host, "443");
}

}  // namespace zorn::framework::atrium
