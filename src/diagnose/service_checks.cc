#include "diagnose/service_checks.h"

#include "api/message.h"
#include "base/strings.h"
#include "base/url.h"
#include "bootstrapper/cmd/attach_cluster.h"
#include "diagnose/text.h"
#include "framework/proxy/conn.h"

namespace zorn::diagnose {

namespace agentpb = api::agentpb;

Route RouteTo(const std::string& address, const std::optional<framework::proxy::ProxyConnConfig>& settings,
              const logconfig::Logger& tunnelLog) {
  Route route;
  route.address = address;
  route.description = "directly";
  if (settings.has_value() && settings->URL.has_value()) {
    framework::proxy::ProxyConnConfig pc = *settings;
    base::URL url = *pc.URL;
    if (!pc.BasicAuthUsername.empty() && !pc.BasicAuthPassword.empty()) {
      url.User = base::Userinfo(pc.BasicAuthUsername, pc.BasicAuthPassword);
    }
    route.viaProxy = true;
    route.description = "through proxy " + base::RedactURL(url.String());
    route.dial = [pc, tunnelLog](const base::Context& ctx, const std::string& addr) {
      return pc.GRPCDial(ctx, addr, tunnelLog);
    };
    return route;
  }
  if (settings.has_value()) route.description = "directly (transparent proxy)";
  route.dial = [](const base::Context& ctx, const std::string& addr) {
    return framework::proxy::DefaultDialer()->DialContext(ctx, "tcp", addr);
  };
  return route;
}

namespace {

// The status line of the proxy's answer to CONNECT in a tunnel error ("HTTP/1.0 407 Proxy
// Authentication Required"), or empty when the error holds none.
std::string ConnectAnswer(const std::string& error) {
  size_t start = error.find("HTTP/");
  if (start == std::string::npos) return "";
  size_t end = error.find("\\r\\n", start);  // the answer is quoted: CR LF shows as \r\n
  if (end == std::string::npos) end = error.find('"', start);
  return error.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

Check CheckReach(const base::Context& ctx, const Route& route) {
  constexpr const char* kId = "service.reach";
  constexpr const char* kTitle = "Management service reach";
  auto conn = route.dial(ctx, route.address);
  if (!conn.ok()) {
    const std::string error = conn.error().Text();
    const std::string answer = route.viaProxy ? ConnectAnswer(error) : "";
    std::string fix;
    if (!route.viaProxy) {
      fix = "check --server and that the Pod may open connections to " + route.address +
            " (network policy, firewall); behind a proxy, create the proxy Secret";
    } else if (answer.find(" 407 ") != std::string::npos || answer.find(" 401 ") != std::string::npos) {
      fix = "put the user name and password the proxy accepts into basic-auth-username and basic-auth-password of "
            "the proxy Secret";
    } else {
      fix = "check the proxy's address (http-url of the proxy Secret) and that the proxy allows CONNECT to " +
            route.address;
    }
    std::string finding = route.address + " " + route.description + ": " +
                          (answer.empty() ? error : "the proxy answered CONNECT with " + base::Quote(answer));
    Check check = Check::Fail(kId, kTitle, finding, fix);
    check.With("address", route.address).With("route", route.description).With("error", error);
    if (!answer.empty()) check.With("connect_answer", answer);
    return check;
  }
  (*conn)->Close();
  Check check = Check::Pass(kId, kTitle,
                            "connected to " + route.address + " " + route.description +
                                (route.viaProxy ? " (CONNECT answered 2xx)" : ""));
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
             options.ca_bundle_path + "); if it is one of the service's intermediates, have the service send it with "
             "its own certificate";
    case TLSFailure::kNameMismatch:
      return "set --server-name to a name the certificate carries, or reissue the certificate for " +
             options.server_name;
    case TLSFailure::kExpired:
    case TLSFailure::kNotYetValid:
      return "renew the certificate " + base::Quote(v.subject) + " (and check the Pod's clock)";
    case TLSFailure::kWrongKeyUsage:
      return "reissue the certificate " + base::Quote(v.subject) + " with the extended key usage serverAuth";
    default:
      return "check --zorn-ca (" + options.ca_bundle_path + ") and the service's certificate";
  }
}

}  // namespace

Check TLSCheckOf(const base::Result<TLSProbeResult>& probe, const TLSProbeOptions& options) {
  constexpr const char* kId = "service.tls";
  constexpr const char* kTitle = "TLS handshake";
  if (!probe.ok()) {
    return Check::Fail(kId, kTitle, probe.error().Text(),
                       "check that " + options.address + " serves TLS (--server) and that nothing in between ends it");
  }
  const TLSProbeResult& r = *probe;
  Check check;
  if (r.verdict.ok()) {
    check = Check::Pass(kId, kTitle, r.protocol + ", chain " + ChainText(r.chain));
  } else {
    check = Check::Fail(kId, kTitle, DescribeVerdict(r.verdict, options.server_name) + "; chain " + ChainText(r.chain),
                        FixOf(r.verdict, options));
    check.With("failure", std::string(TLSFailureName(r.verdict.failure)));
    if (!r.verdict.issuer.empty()) check.With("issuer", r.verdict.issuer);
    if (!r.verdict.names.empty()) check.With("names", JoinText(r.verdict.names, ","));
    if (!r.verdict.subject.empty()) check.With("subject", r.verdict.subject);
  }
  check.With("protocol", r.protocol);
  for (size_t i = 0; i < r.chain.size(); ++i) {
    const CertificateInfo& c = r.chain[i];
    const std::string p = "chain." + std::to_string(i) + ".";
    check.With(p + "subject", c.subject).With(p + "issuer", c.issuer).With(p + "sans", Names(c));
    check.With(p + "not_after", c.not_after).With(p + "days_to_expiry", std::to_string(c.days_to_expiry));
  }
  return check;
}

Check CheckTLS(const base::Context& ctx, const Route& route, const TLSProbeOptions& options) {
  TLSProbeOptions o = options;
  o.address = route.address;
  o.dial = route.dial;
  return TLSCheckOf(ProbeTLS(ctx, o), o);
}

Check AgentConnectionFailed(const base::Error& error, const std::string& serverAddress,
                            const std::string& reverseProxyHost) {
  constexpr const char* kId = "service.agent";
  constexpr const char* kTitle = "Agent at the service";
  if (reverseProxyHost.empty()) {
    return Check::Fail(kId, kTitle, "no connection to " + serverAddress + ": " + error.Text(),
                       "check --server, --server-name and --zorn-ca against the service");
  }
  Check check = Check::Fail(
      kId, kTitle,
      "no connection to " + reverseProxyHost + ", the proxy's address, used as a reverse proxy for " + serverAddress +
          ": " + error.Text(),
      "the attach connects to the proxy's address with TLS for the service's name (no CONNECT): use a proxy that "
      "forwards that TLS to the service (a point of presence), or a transparent proxy");
  check.With("reverse_proxy", reverseProxyHost);
  return check;
}

Check CheckAgent(const base::Result<std::shared_ptr<agentpb::Agent>>& agent) {
  constexpr const char* kId = "service.agent";
  constexpr const char* kTitle = "Agent at the service";
  if (!agent.ok()) {
    return Check::Fail(kId, kTitle, "the agent could not be read: " + agent.error().Text(),
                       "check that the access Secret's token is current (an Unauthenticated answer means it is "
                       "not) and that the cluster is registered at the service");
  }
  if (!*agent) {
    return Check::Fail(kId, kTitle, "the service sent no agent", "register the cluster at the service");
  }
  agentpb::Phase phase = (*agent)->has_status() ? (*agent)->status().phase() : agentpb::PHASE_UNSPECIFIED;
  const std::string name = api::EnumName(phase);
  Check check;
  if (bootstrapper::cmd::PhaseMayAttach(phase)) {
    check = Check::Pass(kId, kTitle, "phase " + name + ": an attach may proceed");
  } else {
    check = Check::Fail(kId, kTitle, "phase " + name + ": an attach may start only from PENDING, READY_TO_ATTACH or ERROR",
                        "reset the cluster's agent at the service to PENDING (detach it first if it is attached)");
  }
  check.With("phase", name).With("may_attach", bootstrapper::cmd::PhaseMayAttach(phase) ? "true" : "false");
  return check;
}

}  // namespace zorn::diagnose
