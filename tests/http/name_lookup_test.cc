#include "http/name_lookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::http {
namespace {

using namespace std::chrono_literals;

// A resolver that never answers until the test lets it go, counting the lookups it is running.
class HeldResolver {
 public:
  Resolver Get() {
    return [this](const std::string&) {
      std::unique_lock<std::mutex> lock(mu_);
      ++running_;
      peak_ = std::max(peak_, running_);
      ++started_;
      cv_.wait(lock, [this] { return released_; });
      --running_;
      return Resolution{0, {"127.0.0.1"}};
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int Peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int running_ = 0, peak_ = 0, started_ = 0;
};

TEST(LookUpHostTest, AResolverThatNeverAnswersHoldsABoundedNumberOfThreads) {
  HeldResolver held;
  // Many lookups, each given up after a short bound, as a retried connection would make them.
  for (int i = 0; i < 40; ++i) {
    auto found = LookUpHost(base::Context::Background(), "hangs.example", base::Clock::now() + 5ms, held.Get());
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_TRUE(found->timed_out);
  }
  EXPECT_LE(held.Peak(), kMaxLookupThreads);
  // The lookups given up while queued are never run.
  held.Release();
  EXPECT_LE(held.Started(), kMaxLookupThreads);

  // The pool answers again once the resolver does.
  auto found = LookUpHost(base::Context::Background(), "localhost", base::Clock::now() + 10s, [](const std::string&) {
    return Resolution{0, {"127.0.0.1", "::1"}};
  });
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_FALSE(found->timed_out);
  EXPECT_EQ(found->addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(LookUpHostTest, AQueuedLookupEndsWithItsContext) {
  HeldResolver held;
  std::vector<std::thread> holders;
  // Every resolver thread busy with a lookup that does not answer.
  for (int i = 0; i < kMaxLookupThreads; ++i) {
    holders.emplace_back(
        [&] { (void)LookUpHost(base::Context::Background(), "hangs.example", base::Clock::now() + 2s, held.Get()); });
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = base::Clock::now();
  auto found = LookUpHost(ctx, "queued.example", std::nullopt, held.Get());
  EXPECT_LT(base::Clock::now() - start, 1s);
  canceller.join();
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().IsCanceled());
  held.Release();
  for (auto& t : holders) t.join();
}

}  // namespace
}  // namespace zorn::http
