// Name lookup that a context can cut short: the lookup itself cannot be interrupted, so it runs
// on a small pool of resolver threads and is abandoned when the caller stops waiting. A resolver
// that never answers holds at most the pool's threads; later lookups wait for a free one under
// their own context and bound.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zorn::http {

struct LookupResult {
  std::vector<std::string> addresses;  // numeric, in the resolver's order
  bool timed_out = false;              // `bound` passed first
};

// What a blocking resolution of a name found: its numeric addresses for TCP, in the resolver's
// order, or the getaddrinfo status (EAI_*) it failed with.
struct Resolution {
  int status = 0;
  std::vector<std::string> addresses;
};
using Resolver = std::function<Resolution(const std::string& host)>;

// The system's resolver (getaddrinfo).
Resolution SystemResolve(const std::string& host);

// Most resolver threads alive at once, process-wide.
inline constexpr int kMaxLookupThreads = 4;

// The addresses of `host` for TCP, found by `resolve` on a resolver thread. Fails with the
// context's error when it ends first, and with "lookup <host>: no such host" (or the resolver's
// words) when the name does not resolve.
base::Result<LookupResult> LookUpHost(const base::Context& ctx, const std::string& host,
                                      std::optional<base::Clock::time_point> bound,
                                      const Resolver& resolve = SystemResolve);

}  // namespace zorn::http
