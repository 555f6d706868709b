/*
 * Decides which proxy, if any, a request goes through. The constructor parses the proxy URLs and
 * turns the exemption list into two sets of matchers, one for addresses and one for names.
 * ProxyFor picks the proxy by the request's scheme, brings host and port into one form and asks
 * UseProxy whether an exemption applies. Names on both sides pass through IDNAToASCII, so they
 * compare in the same spelling.
 */
#include "http/proxy_selector.h"

#include <arpa/inet.h>

#include <cstring>
#include <cstdlib>

#include <idn2.h>

#include "base/strings.h"

namespace zorn::http {
namespace {

bool IsASCII(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Nothing is returned for an empty or unreadable value, which later means a direct connection.
std::optional<base::URL> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::nullopt;
  auto u = base::ParseURL(proxy);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    // Not a URL with scheme and host: read it as "host:port" of an http proxy.
    auto with_scheme = base::ParseURL("http://" + proxy);
    if (with_scheme.ok()) return *with_scheme;
  }
  if (!u.ok()) return std::nullopt;
  return *u;
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "";
}

// "host:port" of a request URL, the port defaulted by scheme and the host in ASCII form.
std::string CanonicalAddr(const base::URL& u) {
  std::string host = u.Hostname();
  // A name that cannot be converted is kept as it is; the request is not failed for it.
  if (auto ascii = IDNAToASCII(host); ascii.ok()) host = *ascii;
  std::string port = u.Port();
  if (port.empty()) port = DefaultPort(u.scheme);
  return base::JoinHostPort(host, port);
}

bool IsLoopback(const unsigned char* b) {
  static const unsigned char kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kV4Prefix, 12) == 0) return b[12] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kV6Loopback, 16) == 0;
}

}  // namespace

base::Result<std::string> IDNAToASCII(const std::string& name) {
  if (IsASCII(name)) return name;
  // Label by label, so leading dots and empty labels survive as they are.
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (IsASCII(label)) {
      out += base::ToLowerASCII(label);
    } else {
      char* ascii = nullptr;
      int rc = idn2_to_ascii_8z(label.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) {
        free(ascii);
        ascii = nullptr;
        // Second try under the older transitional rules; if it fails too, its code is the one
        // reported.
        rc = idn2_to_ascii_8z(label.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
      }
      if (rc != IDN2_OK) {
        free(ascii);
        return base::Errorf("idna: invalid label %s: %s", base::Quote(label).c_str(), idn2_strerror(rc));
      }
      out += ascii;
      free(ascii);
    }
    if (dot == std::string::npos) break;
    out += ".";
    start = dot + 1;
  }
  return out;
}

// Stores IPv4 in the last four bytes behind ff ff, so both families compare as 16 bytes. The v4
// flag tells a dotted address from the same one written as mapped IPv6.
std::optional<ProxySelector::IP> ProxySelector::ParseIP(const std::string& s) {
  IP ip;
  unsigned char v4[4];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) != 1) return std::nullopt;
  return ip;
}

ProxySelector ProxyFromEnvironment(const base::Environment& env) {
  auto first = [&env](const char* upper, const char* lower) {
    auto value = env.Get(upper);
    // A variable set to an empty value counts as unset, so the lower-case name is still consulted.
    if (!value || value->empty()) value = env.Get(lower);
    return value.value_or("");
  };
  return ProxySelector(first("HTTP_PROXY", "http_proxy"), first("HTTPS_PROXY", "https_proxy"),
                       first("NO_PROXY", "no_proxy"));
}

ProxySelector::ProxySelector(const std::string& http_proxy, const std::string& https_proxy, const std::string& no_proxy)
    : http_(ParseProxy(http_proxy)), https_(ParseProxy(https_proxy)) {
  size_t start = 0;
  // The last entry sets start one past the size, which ends the loop. An empty list yields one
  // empty entry, which is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = base::ToLowerASCII(
        base::TrimSpace(no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      // Replaces the entries gathered so far and ignores the rest. Both sets need it, because
      // UseProxy consults one or the other.
      ip_matchers_ = {Matcher{}};
      domain_matchers_ = {Matcher{}};
      return;
    }
    // A network in CIDR notation.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto ip = ParseIP(entry.substr(0, slash));
      std::string bits = entry.substr(slash + 1);
      // Three digits at most keep atoi within range.
      bool digits = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
      if (ip && digits) {
        int n = std::atoi(bits.c_str());
        bool v4 = entry.find(':') == std::string::npos;
        int max = v4 ? 32 : 128;
        // A network with a bad address or length is not dropped here but falls through to the host
        // parsing below.
        if (n <= max) {
          Matcher m;
          m.kind = Matcher::kCIDR;
          m.ip = *ip;
          m.prefix_bits = v4 ? n + 96 : n;
          ip_matchers_.push_back(m);
          continue;
        }
      }
    }
    // An address or name with a port.
    std::string host;
    std::string port;
    if (auto hp = base::SplitHostPort(entry); hp.ok()) {
      host = hp->first;
      port = hp->second;
      if (host.empty()) continue;  // a port without a host
    } else {
      host = entry;
    }
    if (auto ip = ParseIP(host)) {
      Matcher m;
      m.kind = Matcher::kIP;
      m.ip = *ip;
      m.port = port;
      ip_matchers_.push_back(m);
      continue;
    }
    if (host.size() >= 2 && host[0] == '*' && host[1] == '.') host = host.substr(1);
    Matcher m;
    m.kind = Matcher::kDomain;
    m.port = port;
    // "example.com" is stored as ".example.com" with match_host and covers itself and its
    // subdomains. ".example.com" and "*.example.com" cover the subdomains alone.
    if (host[0] != '.') {
      m.match_host = true;
      host = "." + host;
    }
    // Done after the dot is added, since the conversion keeps a leading empty label.
    if (auto ascii = IDNAToASCII(host); ascii.ok()) host = *ascii;
    m.host = host;
    domain_matchers_.push_back(m);
  }
}

// Takes "host:port" and returns false for a direct connection. An address that cannot be split
// goes direct, while an empty one uses the proxy.
bool ProxySelector::UseProxy(const std::string& addr) const {
  if (addr.empty()) return true;
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return false;
  const std::string& host = hp->first;
  const std::string& port = hp->second;
  // This machine is reached directly whatever the exemption list says.
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(ip->bytes)) return false;
  std::string name = base::ToLowerASCII(base::TrimSpace(host));
  if (ip) {
    for (const Matcher& m : ip_matchers_) {
      // An IPv4 address is never inside an IPv6 network, nor the reverse, even when the IPv6
      // network covers the IPv4-mapped range (::/0, ::ffff:0:0/96).
      if (m.kind != Matcher::kAll && m.ip.v4 != ip->v4) continue;
      switch (m.kind) {
        case Matcher::kAll:
          return false;
        case Matcher::kCIDR: {
          bool inside = true;
          // Bit 100, for example, is byte 12 with mask 0x08. A length of zero compares nothing, so
          // "::/0" covers all IPv6 addresses.
          for (int bit = 0; bit < m.prefix_bits; ++bit) {
            int byte = bit / 8;
            int mask = 0x80 >> (bit % 8);
            if ((ip->bytes[byte] & mask) != (m.ip.bytes[byte] & mask)) {
              inside = false;
              break;
            }
          }
          if (inside) return false;
          break;
        }
        case Matcher::kIP:
          if (std::memcmp(ip->bytes, m.ip.bytes, 16) == 0 && (m.port.empty() || m.port == port)) return false;
          break;
        default:
          break;
      }
    }
    // Name entries never match an address.
    return true;
  }
  for (const Matcher& m : domain_matchers_) {
    if (m.kind == Matcher::kAll) return false;
    // The stored dot keeps whole labels: "a.example.com" ends in ".example.com" but
    // "badexample.com" does not. The bare "example.com" needs match_host.
    bool suffix = name.size() >= m.host.size() && name.compare(name.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.match_host && name == m.host.substr(1))) {
      // A differing port does not end the search, as a later entry may still match.
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

base::Result<std::optional<base::URL>> ProxySelector::ProxyFor(const base::URL& request_url) const {
  const std::optional<base::URL>* proxy = nullptr;
  if (request_url.scheme == "https") {
    proxy = &https_;
  } else if (request_url.scheme == "http") {
    proxy = &http_;
  }
  // An empty optional means a direct connection and is not an error. Schemes other than http and
  // https end here too.
  if (proxy == nullptr || !proxy->has_value()) return std::optional<base::URL>();
  if (!UseProxy(CanonicalAddr(request_url))) return std::optional<base::URL>();
  return *proxy;
}

}  // namespace zorn::http
