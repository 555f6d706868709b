// The checks of the management service, each made on the attach's own route: TCP reach of the
// address the attach's connection dials, the TLS handshake as the attach's connection makes and
// verifies it, and an authenticated read of the agent. Nothing is written to the service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/clients.h"
#include "base/context.h"
#include "base/error.h"
#include "diagnose/check.h"
#include "diagnose/settings_checks.h"
#include "diagnose/tls_probe.h"
#include "framework/atrium/connection.h"
#include "framework/proxy/config.h"

namespace zorn::diagnose {

// The attach's route to the service, and how to name it in a finding.
struct Route {
  framework::atrium::ChannelRoute channel;
  std::string address;  // "host:port" the connection dials (443 when the target names no port)
  // "directly", "directly (transparent proxy)", "through the point of presence 10.0.0.5:8443",
  // "through the proxy http://user:xxxxx@proxy:3128 as a reverse proxy"
  std::string description;
};

// The route of the attach's connection for the proxy settings (none: direct), read from `source`.
Route RouteOf(const framework::atrium::AtriumConfig& config,
              const std::optional<framework::proxy::ProxyConnConfig>& settings, ProxySource source);

// "service.reach": a TCP connection to the address the attach dials, opened and closed again.
Check CheckReach(const base::Context& ctx, const Route& route);

// What the attach's own connection saw of the service's certificate: the chain as received and
// the verification's verdict (the first handshake's).
struct AttachHandshake {
  std::vector<CertificateInfo> chain;
  TLSVerdict verdict;
};

// "service.tls". `probe` is the handshake of the probe on the attach's route (the chain as
// received, the protocol, whether HTTP/2 was agreed); `attach`, the verification of the attach's
// own connection when it got that far, which decides; `connection` that connection's outcome.
Check TLSCheckOf(const Route& route, const base::Result<TLSProbeResult>& probe,
                 const std::optional<AttachHandshake>& attach, const base::Status& connection,
                 const TLSProbeOptions& options);

// "service.agent" when the attach's own connection to the service could not be made although its
// handshake passed.
Check AgentConnectionFailed(const base::Error& error, const Route& route);

// "service.agent": the agent as the service answered the authenticated read, its phase and
// whether an attach may start from it.
Check CheckAgent(const base::Result<std::shared_ptr<api::agentpb::Agent>>& agent);

}  // namespace zorn::diagnose
