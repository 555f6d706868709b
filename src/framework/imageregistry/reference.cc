#include "framework/imageregistry/reference.h"

#include <arpa/inet.h>

#include <regex>

namespace zorn::framework::imageregistry {

namespace {

const std::regex kTag(R"(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$)");
const std::regex kDigest(R"(^[a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+$)");
const std::regex kSha256(R"(^sha256:[a-f0-9]{64}$)");
const std::regex kRepository(R"(^[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*$)");
const std::regex kRegistry(R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})?$)");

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
    if (!std::regex_match(r.digest, kDigest)) return Bad(ref, "invalid digest \"" + r.digest + "\"");
    if (r.digest.rfind("sha256:", 0) == 0 && !std::regex_match(r.digest, kSha256)) {
      return Bad(ref, "invalid sha256 digest \"" + r.digest + "\"");
    }
  } else {
    const size_t colon = ref.rfind(':');
    const size_t slash = ref.rfind('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
      name = ref.substr(0, colon);
      r.tag = std::string(ref.substr(colon + 1));
      if (!std::regex_match(r.tag, kTag)) return Bad(ref, "invalid tag \"" + r.tag + "\"");
    } else {
      r.tag = "latest";
    }
  }
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return Bad(ref, "no repository below the registry");
  r.registry = std::string(name.substr(0, slash));
  r.repository = std::string(name.substr(slash + 1));
  if (!std::regex_match(r.registry, kRegistry)) return Bad(ref, "invalid registry \"" + r.registry + "\"");
  if (r.repository.size() > 255 || !std::regex_match(r.repository, kRepository)) {
    return Bad(ref, "invalid repository \"" + r.repository + "\"");
  }
  return r;
}

bool UsesPlainHTTP(std::string_view registry) {
  if (registry.rfind("localhost:", 0) == 0) return true;
  if (registry.find("127.0.0.1") != std::string_view::npos || registry.find("::1") != std::string_view::npos) {
    return true;
  }
  static const std::regex kLocal(R"(^.*\.local(?:host)?(?::\d{1,5})?$)");
  if (std::regex_match(std::string(registry), kLocal)) return true;
  // Private IPv4 address, with or without port.
  std::string host(registry);
  if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  const uint32_t ip = ntohl(addr.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

}  // namespace zorn::framework::imageregistry
