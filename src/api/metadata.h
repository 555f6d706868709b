// Outgoing gRPC metadata carried on a context.
//
// Callers attach metadata to the context they pass to a call; the call sends it as its request
// headers. A later attachment replaces an earlier one (it is not merged).
#pragma once

#include <any>
#include <map>
#include <string>
#include <utility>

#include "base/context.h"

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

}  // namespace zorn::api
