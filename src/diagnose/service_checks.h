// The checks of the management service: TCP reach (directly or through the proxy's CONNECT),
// the TLS handshake as the attach verifies it, and an authenticated read of the agent. Nothing
// is written to the service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/clients.h"
#include "base/context.h"
#include "base/error.h"
#include "diagnose/check.h"
#include "diagnose/tls_probe.h"
#include "framework/proxy/config.h"

namespace zorn::diagnose {

// How the attach reaches the service: directly, or through the proxy's CONNECT.
struct Route {
  std::string address;  // "host:port" of the service
  // "through proxy http://user:xxxxx@proxy:3128" or "directly"; for the findings.
  std::string description;
  bool viaProxy = false;
  DialFunc dial;  // the attach's own dial
};

// The route of `settings` (none: direct) to `address`; tunnel lines go to `tunnelLog`.
Route RouteTo(const std::string& address, const std::optional<framework::proxy::ProxyConnConfig>& settings,
              const logconfig::Logger& tunnelLog);

// "service.reach": opens a stream on the route and closes it again.
Check CheckReach(const base::Context& ctx, const Route& route);

// "service.tls": one handshake over the route and the attach's verification of the chain.
Check CheckTLS(const base::Context& ctx, const Route& route, const TLSProbeOptions& options);
// The same from a probe's outcome.
Check TLSCheckOf(const base::Result<TLSProbeResult>& probe, const TLSProbeOptions& options);

// "service.agent" when the attach's own connection to the service could not be made. With an
// explicit proxy (`reverseProxyHost` set) that connection goes to the proxy's address as to a
// reverse proxy, not through CONNECT; the finding says so.
Check AgentConnectionFailed(const base::Error& error, const std::string& serverAddress,
                            const std::string& reverseProxyHost);

// "service.agent": the agent as the service answered the authenticated read, its phase and
// whether an attach may start from it.
Check CheckAgent(const base::Result<std::shared_ptr<api::agentpb::Agent>>& agent);

}  // namespace zorn::diagnose
