// Connection settings of the management service, shared read-only with the connection context.
#pragma once

#include <chrono>
#include <string>

namespace zorn::framework::atrium {

struct ServerConfig {
  std::string ServerURL;   // "host:port"
  std::string ServerName;  // expected name of the service
  std::string CABundle;    // path of the PEM root bundle; empty: none given
};

struct ConnConfig {
  bool UnsafeLogPayloads = false;
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds PollInterval{0};
  double PollJitter = 0;
};

struct FeatureFlagConfig {
  std::string FeatureFlagNS;
  std::string FeatureFlagCM;
};

struct AtriumConfig : ServerConfig, ConnConfig, FeatureFlagConfig {};

}  // namespace zorn::framework::atrium
