// Image references: "registry/repository:tag" or "registry/repository@algorithm:hex".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorn::framework::imageregistry {

struct Reference {
  std::string registry;    // "host" or "host:port"
  std::string repository;  // path below the registry
  std::string tag;         // set when the reference names a tag ("latest" when it names neither)
  std::string digest;      // set when the reference names a digest

  // The tag or the digest, as it appears in a manifest URL.
  const std::string& Identifier() const { return digest.empty() ? tag : digest; }
  std::string String() const;
};

// Parses `ref`, whose first path component is always the registry.
base::Result<Reference> ParseReference(std::string_view ref);

// Whether `s` is a sha256 digest: "sha256:" and 64 lower-case hex digits.
bool IsSha256Digest(std::string_view s);

// Whether the slash-separated `path` has a "." or ".." segment. Such paths are refused before
// they are joined to a registry: cleaning them could climb out of the registry's path, or out
// of the registry itself.
bool HasDotSegment(std::string_view path);

// Whether registry requests to `registry` ("host[:port]") go over plain HTTP: hosts beginning
// with "localhost:", the loopback addresses 127.0.0.1 and ::1 ("127.0.0.1", "[::1]", each with
// or without a port; the whole host, never a part of a longer name), names ending in .local or
// .localhost (a port may follow), and private IPv4 addresses (RFC 1918).
bool UsesPlainHTTP(std::string_view registry);

}  // namespace zorn::framework::imageregistry
