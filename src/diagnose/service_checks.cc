#include "diagnose/service_checks.h"

#include "api/message.h"
#include "base/strings.h"
#include "base/url.h"
#include "bootstrapper/cmd/attach_cluster.h"
#include "diagnose/text.h"
#include "framework/proxy/conn.h"

namespace zorn::diagnose {

namespace agentpb = api::agentpb;

namespace {

using framework::atrium::ChannelRoute;

// What to change when the address the attach dials does not answer or speaks no TLS.
std::string RouteFix(const Route& route) {
  switch (route.channel.via) {
    case ChannelRoute::Via::kReverseProxy:
      return "the attach connects to " + route.address + " with TLS for " + route.channel.authority +
             " (no CONNECT): check the address of the point of presence or of the proxy (http-url of the proxy "
             "Secret) and that it forwards that TLS to the service; a forward proxy cannot, use a transparent "
             "proxy instead";
    case ChannelRoute::Via::kTransparentProxy:
    case ChannelRoute::Via::kDirect:
      break;
  }
  return "check --server and that the Pod may open connections to " + route.address +
         " (network policy, firewall); behind a proxy, configure it in the proxy Secret";
}

}  // namespace

Route RouteOf(const framework::atrium::AtriumConfig& config,
              const std::optional<framework::proxy::ProxyConnConfig>& settings, ProxySource source) {
  Route route;
  route.channel = framework::atrium::RouteOf(config, settings);
  route.address = framework::atrium::DialAddress(route.channel.target);
  switch (route.channel.via) {
    case ChannelRoute::Via::kDirect:
      route.description = "directly";
      break;
    case ChannelRoute::Via::kTransparentProxy:
      route.description = "directly (transparent proxy)";
      break;
    case ChannelRoute::Via::kReverseProxy:
      if (source == ProxySource::kPointOfPresence) {
        route.description = "through the point of presence " + route.address;
      } else {
        base::URL url = *settings->url;
        if (!settings->basic_auth_username.empty() && !settings->basic_auth_password.empty()) {
          url.user = base::Userinfo(settings->basic_auth_username, settings->basic_auth_password);
        }
        route.description = "through the proxy " + base::RedactURL(url.String()) + " as a reverse proxy";
      }
      break;
  }
  return route;
}

Check CheckReach(const base::Context& ctx, const Route& route) {
  constexpr const char* kID = "service.reach";
  constexpr const char* kTitle = "Management service reach";
  auto conn = framework::proxy::DefaultDialer()->DialContext(ctx, "tcp", route.address);
  if (!conn.ok()) {
    Check check =
        Check::Fail(kID, kTitle, route.address + " " + route.description + ": " + conn.error().Text(), RouteFix(route));
    check.With("address", route.address).With("route", route.description).With("error", conn.error().Text());
    return check;
  }
  (*conn)->Close();
  Check check = Check::Pass(kID, kTitle, "connected to " + route.address + " " + route.description);
  check.With("address", route.address).With("route", route.description);
  return check;
}

namespace {

std::string Names(const CertificateInfo& cert) {
  std::vector<std::string> names;
  for (const auto& n : cert.dns_names) names.push_back("DNS:" + n);
  for (const auto& n : cert.ip_addresses) names.push_back("IP:" + n);
  return JoinText(names, ", ");
}

std::string ChainText(const std::vector<CertificateInfo>& chain) {
  std::vector<std::string> parts;
  for (const CertificateInfo& c : chain) {
    std::string part = "subject " + base::Quote(c.subject) + " issuer " + base::Quote(c.issuer);
    std::string names = Names(c);
    if (!names.empty()) part += " SANs " + names;
    part += base::Sprintf(" expires in %lld days", static_cast<long long>(c.days_to_expiry));
    parts.push_back(part);
  }
  return "[" + JoinText(parts, "; ") + "]";
}

std::string FixOf(const TLSVerdict& v, const TLSProbeOptions& options) {
  switch (v.failure) {
    case TLSFailure::kUnknownIssuer:
      return "add the CA " + base::Quote(v.issuer) + " to the bundle of --zorn-ca (" + options.ca_bundle_path +
             ") if it is your TLS-inspecting proxy's, or exempt the service from inspection";
    case TLSFailure::kMissingIntermediate:
      return "if " + base::Quote(v.issuer) + " is your TLS-inspecting proxy's CA, add it to the bundle of --zorn-ca (" +
             options.ca_bundle_path +
             "); if it is one of the service's intermediates, have the service send it with "
             "its own certificate";
    case TLSFailure::kNameMismatch:
      return "the attach verifies the certificate for the host of --server: set --server to a name the certificate "
             "carries, or reissue the certificate for " +
             framework::atrium::ServerNameHost(options.server_name);
    case TLSFailure::kExpired:
    case TLSFailure::kNotYetValid:
      return "renew the certificate " + base::Quote(v.subject) + " (and check the Pod's clock)";
    case TLSFailure::kWrongKeyUsage:
      return "reissue the certificate " + base::Quote(v.subject) + " with the extended key usage serverAuth";
    default:
      return "check --zorn-ca (" + options.ca_bundle_path + ") and the service's certificate";
  }
}

void AddChain(Check& check, const std::vector<CertificateInfo>& chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    const CertificateInfo& c = chain[i];
    const std::string p = "chain." + std::to_string(i) + ".";
    check.With(p + "subject", c.subject).With(p + "issuer", c.issuer).With(p + "sans", Names(c));
    check.With(p + "not_after", c.not_after).With(p + "days_to_expiry", std::to_string(c.days_to_expiry));
  }
}

}  // namespace

Check TLSCheckOf(const Route& route, const base::Result<TLSProbeResult>& probe,
                 const std::optional<AttachHandshake>& attach, const base::Status& connection,
                 const TLSProbeOptions& options) {
  constexpr const char* kID = "service.tls";
  constexpr const char* kTitle = "TLS handshake";
  if (!probe.ok()) {
    Check check = Check::Fail(kID, kTitle, route.address + " " + route.description + ": " + probe.error().Text(),
                              route.channel.via == ChannelRoute::Via::kReverseProxy
                                  ? RouteFix(route)
                                  : "check that " + route.address +
                                        " serves TLS (--server) and that nothing in "
                                        "between ends it");
    check.With("address", route.address).With("route", route.description);
    return check;
  }
  const TLSProbeResult& r = *probe;
  // The chain and verdict of the attach's own connection when it got that far; the probe's
  // otherwise (the same verification of the same chain).
  const std::vector<CertificateInfo>& chain = attach ? attach->chain : r.chain;
  const TLSVerdict& verdict = attach ? attach->verdict : r.verdict;
  Check check;
  if (!verdict.ok()) {
    check = Check::Fail(kID, kTitle,
                        DescribeVerdict(verdict, framework::atrium::ServerNameHost(options.server_name)) + "; chain " +
                            ChainText(chain),
                        FixOf(verdict, options));
    check.With("failure", std::string(TLSFailureName(verdict.failure)));
    if (!verdict.issuer.empty()) check.With("issuer", verdict.issuer);
    if (!verdict.names.empty()) check.With("names", JoinText(verdict.names, ","));
    if (!verdict.subject.empty()) check.With("subject", verdict.subject);
  } else if (r.alpn != "h2") {
    // gRPC refuses a connection on which the server did not agree to HTTP/2.
    check = Check::Fail(kID, kTitle,
                        route.address + " " + route.description + " answers TLS (" + r.protocol +
                            ") but not HTTP/2, which the attach's gRPC connection needs; chain " + ChainText(chain),
                        route.channel.via == ChannelRoute::Via::kReverseProxy
                            ? RouteFix(route)
                            : "check that --server names the service's gRPC endpoint and that nothing in between "
                              "ends TLS without HTTP/2");
  } else if (!attach && !connection.ok()) {
    check = Check::Fail(kID, kTitle,
                        "the attach's connection to " + route.address + " " + route.description +
                            " made no handshake: " + connection.error().Text(),
                        RouteFix(route));
  } else {
    check = Check::Pass(kID, kTitle, r.protocol + ", chain " + ChainText(chain));
  }
  check.With("protocol", r.protocol)
      .With("alpn", r.alpn)
      .With("verified_name", framework::atrium::ServerNameHost(options.server_name));
  AddChain(check, chain);
  return check;
}

Check AgentConnectionFailed(const base::Error& error, const Route& route) {
  constexpr const char* kID = "service.agent";
  constexpr const char* kTitle = "Agent at the service";
  Check check = Check::Fail(
      kID, kTitle, "no connection to " + route.channel.authority + " " + route.description + ": " + error.Text(),
      RouteFix(route));
  check.With("address", route.address).With("route", route.description);
  return check;
}

Check CheckAgent(const base::Result<std::shared_ptr<agentpb::Agent>>& agent) {
  constexpr const char* kID = "service.agent";
  constexpr const char* kTitle = "Agent at the service";
  if (!agent.ok()) {
    return Check::Fail(kID, kTitle, "the agent could not be read: " + agent.error().Text(),
                       "check that the access Secret's token is current (an Unauthenticated answer means it is "
                       "not) and that the cluster is registered at the service");
  }
  if (!*agent) {
    return Check::Fail(kID, kTitle, "the service sent no agent", "register the cluster at the service");
  }
  agentpb::Phase phase = (*agent)->has_status() ? (*agent)->status().phase() : agentpb::PHASE_UNSPECIFIED;
  const std::string name = api::EnumName(phase);
  Check check;
  if (bootstrapper::cmd::PhaseMayAttach(phase)) {
    check = Check::Pass(kID, kTitle, "phase " + name + ": an attach may proceed");
  } else {
    check =
        Check::Fail(kID, kTitle, "phase " + name + ": an attach may start only from PENDING, READY_TO_ATTACH or ERROR",
                    "reset the cluster's agent at the service to PENDING (detach it first if it is attached)");
  }
  check.With("phase", name).With("may_attach", bootstrapper::cmd::PhaseMayAttach(phase) ? "true" : "false");
  return check;
}

}  // namespace zorn::diagnose
