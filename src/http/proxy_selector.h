// Proxy selection for outgoing requests: a proxy per scheme and a no-proxy list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/url.h"

namespace zorn::http {

// The no-proxy list, comma-separated: "*", CIDR networks, IP addresses with an optional port,
// names (matching themselves and names below them) and names with a leading "." or "*."
// (matching only names below them), each with an optional ":port". "localhost" and loopback
// addresses never use a proxy. Networks and addresses match only addresses of their own family:
// an IPv6 entry never matches an IPv4 destination (not even ::/0 or ::ffff:0:0/96), an IPv4
// entry never matches an IPv6 destination (not even one written as ::ffff:a.b.c.d).
class ProxySelector {
 public:
  // `http_proxy`/`https_proxy`: proxy for http and https requests ("" for none; a value without a
  // scheme is read as "http://" + value).
  ProxySelector(const std::string& http_proxy, const std::string& https_proxy, const std::string& no_proxy);

  // The proxy to use for a request to `requestURL`, or none.
  base::Result<std::optional<base::URL>> ProxyFor(const base::URL& request_url) const;

  // Whether a destination "host:port" goes through the proxy.
  bool UseProxy(const std::string& addr) const;

 private:
  struct IP {
    unsigned char bytes[16] = {};  // IPv4 as ::ffff:a.b.c.d
    bool v4 = false;               // written in dotted IPv4 form
  };
  struct Matcher {
    enum Kind { kAll, kCIDR, kIP, kDomain } kind = kAll;
    IP ip;
    int prefix_bits = 0;  // kCIDR, counted on the 16-byte form; only addresses of the same family match
    std::string host;     // kDomain, with leading "."
    std::string port;
    bool match_host = false;
  };
  static std::optional<IP> ParseIP(const std::string& s);

  std::optional<base::URL> http_;
  std::optional<base::URL> https_;
  std::vector<Matcher> ip_matchers_;
  std::vector<Matcher> domain_matchers_;
};

// The proxies the environment names, read as Kubernetes clients read them: HTTPS_PROXY (else
// https_proxy) for https requests, HTTP_PROXY (else http_proxy) for http requests, NO_PROXY (else
// no_proxy) for the exemptions. Localhost and loopback addresses are never proxied.
ProxySelector ProxyFromEnvironment(const base::Environment& env);

// The ASCII form of an international name; a name already in ASCII is returned unchanged.
base::Result<std::string> IDNAToASCII(const std::string& name);

}  // namespace zorn::http
