// Client-side token-bucket rate limit: `qps` tokens per second, at most `burst` saved up.
#pragma once

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace zorn::kube {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // qps <= 0 disables the limit.
  RateLimiter(double qps, int burst);
  // Blocks until a token is available or the context ends.
  base::Status Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zorn::kube
