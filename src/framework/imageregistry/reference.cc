/*
 * Splits image references into registry, repository and tag or digest, and decides which registry
 * hosts are spoken to over plain HTTP. ParseReference cuts the text at its separators and hands
 * each piece to the scanner for that piece's grammar; the first piece that fails ends the parse
 * with an error quoting the whole reference. UsesPlainHTTP does not rely on that parser: it takes
 * a raw host string and splits it itself, so it also understands forms such as a bare "::1".
 * Nothing here keeps state between calls.
 */
#include "framework/imageregistry/reference.h"

#include <arpa/inet.h>

namespace zorn::framework::imageregistry {

// The grammars below are checked by plain scanning, never by regular expressions: references and
// hosts come from the management service, the cluster and a registry's challenge header, with no
// bound on their length.
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
bool IsTag(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!IsAlnum(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// [a-z0-9]+([.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+
bool IsDigest(std::string_view s) {
  // Splits at the first colon. A second one lands in the encoded part, whose character set has no
  // colon, and is refused there.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view algorithm = s.substr(0, colon);
  const std::string_view encoded = s.substr(colon + 1);
  bool need_alnum = true;  // at the start and after each separator
  for (char c : algorithm) {
    if (IsLowerAlnum(c)) {
      need_alnum = false;
    } else if (!need_alnum && (c == '.' || c == '+' || c == '_' || c == '-')) {
      need_alnum = true;
    } else {
      return false;
    }
  }
  // Still needing a character here means that the algorithm was empty or ended in a separator, as
  // in ":ab" or "sha256+:ab".
  if (need_alnum || encoded.empty()) return false;
  for (char c : encoded) {
    if (!IsAlnum(c) && c != '=' && c != '_' && c != '-') return false;
  }
  return true;
}

// One path component: [a-z0-9]+(([._]|__|-+)[a-z0-9]+)*
bool IsPathComponent(std::string_view s) {
  size_t i = 0;
  // Each pass consumes at least one character or returns, so the loop ends after a single walk
  // over the text.
  while (true) {
    const size_t run = i;
    while (i < s.size() && IsLowerAlnum(s[i])) ++i;
    if (i == run) return false;  // a component starts and every separator ends with [a-z0-9]
    if (i == s.size()) return true;
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      // At most two underscores make one separator. In "a___b" the third is left over, the next
      // run is empty and the component is refused, while "a__b" passes.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

// Path components separated by single slashes.
bool IsRepository(std::string_view s) {
  while (true) {
    const size_t slash = s.find('/');
    // Without a slash the count is npos and the whole rest is taken. A leading, trailing or
    // doubled slash gives an empty component, which IsPathComponent refuses.
    if (!IsPathComponent(s.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

// [A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])? labels separated by dots.
bool IsDomain(std::string_view s) {
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    // The empty test has to come first, because front() and back() are undefined on an empty view.
    // It also refuses "a..b" and a trailing dot.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A domain name or a bracketed IPv6 literal ("[" [0-9A-Fa-f:.]+ "]"), then ":" and 1 to 5 digits
// or nothing.
bool IsRegistry(std::string_view s) {
  std::string_view rest;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1)) {
      if (!IsHexDigit(c) && c != ':' && c != '.') return false;
    }
    rest = s.substr(close + 1);
  } else {
    const size_t colon = s.find(':');
    if (!IsDomain(s.substr(0, colon))) return false;
    // The rest keeps its colon, so "host" leaves nothing and passes, while "host:" leaves ":" and
    // fails on the empty port.
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  return rest.empty() || (rest[0] == ':' && IsPort(rest.substr(1)));
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the host without brackets and whether a
// well-formed (possibly empty) remainder followed; a bare IPv6 literal ("::1") is a host of its own.
bool SplitRegistryHost(std::string_view registry, std::string_view* host) {
  std::string_view rest;
  if (!registry.empty() && registry[0] == '[') {
    const size_t close = registry.find(']');
    // The output is not written on this path, so callers must test the result before they use the
    // host.
    if (close == std::string_view::npos) return false;
    *host = registry.substr(1, close - 1);
    rest = registry.substr(close + 1);
  } else if (const size_t colon = registry.find(':');
             colon != std::string_view::npos && registry.find(':', colon + 1) == std::string_view::npos) {
    *host = registry.substr(0, colon);
    rest = registry.substr(colon);
  } else {
    *host = registry;
  }
  return rest.empty() || (rest[0] == ':' && IsPort(rest.substr(1)));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Ends in ".local" or ".localhost", a port of 1 to 5 digits may follow; no line break anywhere.
bool IsLocalName(std::string_view registry) {
  if (registry.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string_view name = registry;
  // Only a well-formed port is cut off: "a.local:80" is judged as "a.local", while "a.local:x"
  // stays whole and matches neither suffix.
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos && IsPort(name.substr(colon + 1))) {
    name = name.substr(0, colon);
  }
  return EndsWith(name, ".local") || EndsWith(name, ".localhost");
}

base::Error Bad(std::string_view ref, const std::string& why) {
  return base::Error("could not parse reference \"" + std::string(ref) + "\": " + why);
}

}  // namespace

std::string Reference::String() const {
  std::string s = registry + "/" + repository;
  if (!digest.empty()) return s + "@" + digest;
  return s + ":" + tag;
}

base::Result<Reference> ParseReference(std::string_view ref) {
  Reference r;
  std::string_view name = ref;
  if (const size_t at = ref.find('@'); at != std::string_view::npos) {
    name = ref.substr(0, at);
    r.digest = std::string(ref.substr(at + 1));
    if (!IsDigest(r.digest)) return Bad(ref, "invalid digest \"" + r.digest + "\"");
    // IsDigest accepts other algorithms and upper-case text, so "sha256:ABC" gets past it and is
    // caught by this stricter test.
    if (r.digest.rfind("sha256:", 0) == 0 && !IsSha256Digest(r.digest)) {
      return Bad(ref, "invalid sha256 digest \"" + r.digest + "\"");
    }
  } else {
    const size_t colon = ref.rfind(':');
    const size_t slash = ref.rfind('/');
    // A colon marks a tag only after the last slash. In "localhost:5000/app" the colon is at 9 and
    // the slash at 14, so it belongs to the port and the tag becomes "latest".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
      name = ref.substr(0, colon);
      r.tag = std::string(ref.substr(colon + 1));
      if (!IsTag(r.tag)) return Bad(ref, "invalid tag \"" + r.tag + "\"");
    } else {
      r.tag = "latest";
    }
  }
  const size_t slash = name.find('/');
  // No default registry is filled in: a lone name such as "app" is an error.
  if (slash == std::string_view::npos) return Bad(ref, "no repository below the registry");
  r.registry = std::string(name.substr(0, slash));
  r.repository = std::string(name.substr(slash + 1));
  if (!IsRegistry(r.registry)) return Bad(ref, "invalid registry \"" + r.registry + "\"");
  if (r.repository.size() > 255 || !IsRepository(r.repository)) {
    return Bad(ref, "invalid repository \"" + r.repository + "\"");
  }
  return r;
}

bool IsSha256Digest(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be 7 + 64 = 71. Upper-case hex is refused below, so accepted digests can be
  // compared as plain strings.
  if (s.size() != kPrefix.size() + 64 || s.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : s.substr(kPrefix.size())) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool HasDotSegment(std::string_view path) {
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Whole segments are compared, so "a/../b" is caught while "a..b" and "..." are ordinary
    // names.
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool UsesPlainHTTP(std::string_view registry) {
  if (registry.rfind("localhost:", 0) == 0) return true;
  std::string_view host;
  const bool well_formed = SplitRegistryHost(registry, &host);
  if (well_formed && (host == "127.0.0.1" || host == "::1")) return true;
  if (IsLocalName(registry)) return true;
  // Private IPv4 address, with or without port.
  if (!well_formed || host.size() > INET_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view does not promise; the length test above
  // keeps this copy short.
  const std::string text(host);
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  const uint32_t ip = ntohl(addr.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

}  // namespace zorn::framework::imageregistry
