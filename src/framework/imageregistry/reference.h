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

// Whether registry requests to `registry` ("host[:port]") go over plain HTTP: hosts beginning
// with "localhost:", containing "127.0.0.1" or "::1", ending in .local or .localhost (a port may
// follow), and private IPv4 addresses (RFC 1918).
bool UsesPlainHTTP(std::string_view registry);

}  // namespace zorn::framework::imageregistry
