/*
 * Produces the connection settings with their defaults, binds them to command-line flags and works
 * out the address to dial. Flags starts from DefaultAtriumConfig, which depends on the environment
 * just for the feature-flag namespace, and uses the same values as the flag defaults. DialAddress
 * stands apart and works on the server URL alone.
 */
#include "framework/atrium/settings.h"

#include "base/url.h"
#include "kube/pod_namespace.h"

namespace zorn::framework::atrium {

using namespace std::chrono_literals;

// The fields not assigned here, server_name and ca_bundle, stay empty.
AtriumConfig DefaultAtriumConfig(const base::Environment& env) {
  AtriumConfig c;
  c.server_url = "localhost:7710";
  c.unsafe_log_payloads = false;
  c.connect_timeout = 10s;
  c.request_timeout = 1min;
  c.poll_interval = 5s;
  c.poll_jitter = 1.1;
  c.feature_flag_cm = "zorn-feature-flags";
  auto ns = kube::GetPodNamespace(env);
  // A failed lookup still leaves a usable record, since the fixed namespace takes its place.
  c.feature_flag_ns = ns.ok() ? *ns : "corvid-system-yarrow";  // the lookup error is not reported
  return c;
}

// Overwrites whatever the record held, so call it before setting fields by hand. The flags receive
// the addresses of this object's members, so the record must stay alive and in place while the
// returned set is in use.
flags::FlagSet AtriumConfig::Flags(const base::Environment& env) {
  const AtriumConfig d = DefaultAtriumConfig(env);
  *this = d;
  flags::FlagSet fs("zorn");
  fs.String(&server_url, "server", d.server_url, "The endpoint of the service.");
  fs.String(&server_name, "server-name", d.server_name,
            "The expected x509 name of the service (default: same as the --server).");
  fs.String(&ca_bundle, "zorn-ca", d.ca_bundle, "Path to the ZORN CA bundle used to verify the server TLS connection.");
  fs.Duration(&connect_timeout, "connect-timeout", d.connect_timeout, "Connection timeout.");
  fs.Duration(&request_timeout, "request-timeout", d.request_timeout,
              "Timeout of each Kubernetes API and image registry request (0: none).");
  fs.Duration(&poll_interval, "poll-interval", d.poll_interval, "Poll interval to ZORN.");
  fs.Float64(&poll_jitter, "poll-jitter", d.poll_jitter, "Jitter for poll to ZORN.");
  fs.Bool(&unsafe_log_payloads, "unsafe-log-payloads", d.unsafe_log_payloads,
          "Log full request/response payloads (unsafe, may contain secrets).");
  fs.String(&feature_flag_cm, "feature-flag-configmap", d.feature_flag_cm, "The name of zorn feature flags configmap.");
  fs.String(&feature_flag_ns, "feature-flag-namespace", d.feature_flag_ns,
            "The namespace for zorn feature flags configmap.");
  return fs;
}

std::string DialAddress(const std::string& server_url) {
  // An address that already splits into host and port is returned untouched, so "localhost:7710"
  // stays as it is.
  if (base::SplitHostPort(server_url).ok()) return server_url;
  std::string host = server_url;
  // Strips the brackets of an IPv6 literal so that JoinHostPort gets the bare address: "[::1]"
  // becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return base::JoinHostPort(host, "443");
}

}  // namespace zorn::framework::atrium
