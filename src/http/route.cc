#include "http/route.h"

#include <functional>

#include "base/base64.h"
#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::http {

namespace {

// "[v6]" for an IPv6 literal, the host itself otherwise.
std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// The host without the brackets of an IPv6 literal.
std::string Unbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A fingerprint of secret material, so a pool name tells pairs apart without holding them.
std::string Fingerprint(const std::string& a, const std::string& b) {
  // The newline between the parts keeps ("ab", "c") and ("a", "bc") from hashing the same text.
  return std::to_string(std::hash<std::string>{}(a + '\n' + b));
}

}  // namespace

std::optional<uint16_t> PortNumber(std::string_view port) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; "00080" gives 80,
  // "000080" gives none.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string PinnedAddress(const Options& options, const std::string& host, const std::string& port) {
  // The closing colon makes the port match whole: "a:80:" does not match an entry for "a:8080".
  // The first matching entry with a non-empty address wins.
  const std::string prefix = host + ":" + port + ":";
  for (const auto& entry : options.resolve) {
    if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0) {
      return Unbracketed(entry.substr(prefix.size()));
    }
  }
  return "";
}

base::Result<Route> RouteOf(const Options& options, const std::string& url,
                            const std::optional<KeyPair>& client_key_pair) {
  ZORN_ASSIGN_OR_RETURN(auto u, base::ParseURL(url));
  if (u.scheme != "http" && u.scheme != "https") {
    return base::Errorf("unsupported protocol scheme %s", base::Quote(u.scheme).c_str());
  }
  if (u.host.empty() || u.Hostname().empty()) return base::Error("no host in request URL");

  Route r;
  r.tls = u.scheme == "https";
  ZORN_ASSIGN_OR_RETURN(auto ascii, IDNAToASCII(u.Hostname()));
  r.host = ascii;
  r.port = u.Port().empty() ? (r.tls ? "443" : "80") : u.Port();
  r.authority = u.Port().empty() ? Bracketed(r.host) : base::JoinHostPort(r.host, u.Port());

  r.target = u.RequestURI();

  r.tls_name = r.tls && !options.server_name.empty() ? options.server_name : r.host;
  r.dial_host = r.host;
  r.dial_port = r.port;
  if (!options.connect_host.empty()) {
    auto split = base::SplitHostPort(options.connect_host);
    r.dial_host = Unbracketed(split.ok() ? split->first : options.connect_host);
    if (split.ok() && !split->second.empty()) r.dial_port = split->second;
  }

  if (options.proxy) {
    ZORN_ASSIGN_OR_RETURN(auto chosen, options.proxy->ProxyFor(u), "proxy");
    if (chosen.has_value()) {
      const base::URL& p = *chosen;
      if (p.scheme != "http") {
        return base::Errorf("proxy %s: scheme %s is not supported (only http:// proxies are)",
                            base::Quote(p.Redacted()).c_str(), base::Quote(p.scheme).c_str());
      }
      r.proxy = p;
      r.dial_host = p.Hostname();
      r.dial_port = p.Port().empty() ? "80" : p.Port();
      if (p.user) {
        r.proxy_authorization = "Basic " + base::Base64Encode(p.user->Username() + ":" + p.user->Password().first);
      }
      // A plain request goes to the proxy whole; an https one through a tunnel.
      if (!r.tls) r.target = "http://" + r.authority + r.target;
    }
  }

  // A port beyond 16 bits would wrap around to another one.
  for (const std::string* port : {&r.port, &r.dial_port}) {
    if (!PortNumber(*port)) return base::Error("dial tcp: address " + *port + ": invalid port");
  }

  r.pool = std::string(r.tls ? "https" : "http") + "|" + r.DialAddress();
  if (r.tls || !r.proxy) r.pool += "|" + r.tls_name + "|" + r.Destination();
  if (r.proxy) r.pool += "|proxy " + Fingerprint(r.proxy->String(), "");
  if (client_key_pair) r.pool += "|pair " + Fingerprint(client_key_pair->cert_pem, client_key_pair->key_pem);
  return r;
}

}  // namespace zorn::http
