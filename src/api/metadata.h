// Outgoing gRPC metadata carried on a context.
//
// Callers attach metadata to the context they pass to a call; the call sends it as its request
// headers. A later attachment replaces an earlier one (it is not merged).
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace zorn::api {

using Metadata = std::multimap<std::string, std::string>;

// The context value key under which the outgoing metadata rides.
inline constexpr const char* kOutgoingMetadataKey = "grpc-outgoing-metadata";

// A child of `ctx` whose outgoing metadata is exactly `md`.
inline base::Context WithOutgoingMetadata(const base::Context& ctx, Metadata md) {
  return ctx.WithValue(kOutgoingMetadataKey, std::move(md));
}

// The outgoing metadata of `ctx`, or nullptr when none was attached.
inline const Metadata* OutgoingMetadata(const base::Context& ctx) {
  const std::any* v = ctx.Value(kOutgoingMetadataKey);
  return v != nullptr ? std::any_cast<Metadata>(v) : nullptr;
}

// Checks that `value` can travel as the value of a text header: printable ASCII only (bytes
// 0x20 to 0x7E). gRPC ends the process on a call whose metadata breaks this rule, so values
// from outside are checked before they are attached. The error names the kind of byte and its
// offset in `value` ("control character at byte offset 5", "non-ASCII byte at byte offset 0"),
// never the value, which may be a credential.
inline base::Status CheckMetadataValue(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c <= 0x7e) continue;
    const char* kind = c >= 0x80 ? "non-ASCII byte" : "control character";
    return base::Error(std::string(kind) + " at byte offset " + std::to_string(i));
  }
  return base::Ok();
}

// Checks every pair of `md`: keys of letters (either case), digits, "-", "_" and ".", not
// starting with ":"; values as CheckMetadataValue, except for binary keys (ending in "-bin"),
// whose values may hold any bytes. The error names the key, never a value.
inline base::Status CheckMetadata(const Metadata& md) {
  for (const auto& [key, value] : md) {
    bool key_ok = !key.empty();
    for (unsigned char c : key) {
      key_ok = key_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.');
    }
    if (!key_ok) return base::Error("invalid metadata key " + base::Quote(key));
    bool binary = key.size() >= 4 && base::EqualFold(std::string_view(key).substr(key.size() - 4), "-bin");
    if (binary) continue;
    if (base::Status st = CheckMetadataValue(value); !st.ok()) {
      return st.error().Wrapped("invalid value of metadata " + base::Quote(key));
    }
  }
  return base::Ok();
}

}  // namespace zorn::api
