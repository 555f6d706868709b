/*
 * Spaces out callers by letting the token count go negative under the mutex and turning each
 * caller's debt into a sleep outside it.
 */
#include "kube/rate_limiter.h"

#include <algorithm>

namespace zorn::kube {

RateLimiter::RateLimiter(double qps, int burst)
    : qps_(qps), burst_(std::max(1, burst)), tokens_(std::max(1, burst)), last_(Clock::now()) {}

base::Status RateLimiter::Wait(const base::Context& ctx) {
  if (qps_ <= 0) return base::Ok();
  Clock::duration wait{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    // Take the token now (possibly going negative) so waiters queue in order.
    tokens_ -= 1;
    // With qps 5 and an empty bucket, the first caller leaves -1 and waits 0.2 s, the next leaves
    // -2 and waits 0.4 s.
    if (tokens_ < 0) {
      wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / qps_));
    }
  }
  if (wait > Clock::duration::zero()) {
    if (ctx.WaitFor(wait)) return *ctx.Err();
  } else if (auto err = ctx.Err()) {
    return *err;
  }
  return base::Ok();
}

}  // namespace zorn::kube
