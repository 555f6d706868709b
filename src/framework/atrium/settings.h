// Connection settings of the management service, shared read-only with the connection context.
#pragma once

#include <chrono>
#include <string>

#include "base/environment.h"
#include "flags/flag_set.h"

namespace zorn::framework::atrium {

struct ServerConfig {
  std::string server_url;   // "host:port"
  std::string server_name;  // expected name of the service
  std::string ca_bundle;    // path of the PEM root bundle; empty: none given
};

struct ConnConfig {
  bool unsafe_log_payloads = false;
  std::chrono::nanoseconds connect_timeout{0};
  // Bound of each whole request to the Kubernetes API server and to the image registry, answer
  // included; zero or less: none.
  std::chrono::nanoseconds request_timeout{0};
  std::chrono::nanoseconds poll_interval{0};
  double poll_jitter = 0;
};

struct FeatureFlagConfig {
  std::string feature_flag_ns;
  std::string feature_flag_cm;
};

struct AtriumConfig : ServerConfig, ConnConfig, FeatureFlagConfig {
  // The flag set "zorn" bound to this record; the defaults of `env` are written into the record
  // first.
  flags::FlagSet Flags(const base::Environment& env);
};

// The host:port the connection dials for `serverURL`: a target without a port is dialled at
// 443, as the gRPC channel of the connection does for a secure channel.
std::string DialAddress(const std::string& server_url);

// Server "localhost:7710", no server name or CA bundle, payloads not logged, connect timeout
// 10s, request timeout 1m, poll interval 5s, poll jitter 1.1, feature flags in ConfigMap "zorn-feature-flags" of the
// Pod's namespace (kube::GetPodNamespace of `env`), else of "corvid-system-yarrow".
AtriumConfig DefaultAtriumConfig(const base::Environment& env);

}  // namespace zorn::framework::atrium
