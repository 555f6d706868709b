#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_TRUE(child.Err()->IsCanceled());
  // Registering after the end runs the callback at once.
  auto reg2 = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  cancel();  // idempotent
  cancel_child();
}

TEST(ContextTest, DeadlineExpiresAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->IsDeadlineExceeded());
  // A child inherits the earlier deadline.
  auto [child, c2] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0};
  {
    auto reg = ctx.OnDone([&] { fired++; });
  }
  cancel();
  EXPECT_EQ(fired.load(), 0);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

// A wait longer than the clock can count to (a poll interval saturated at its maximum) is a wait
// for the context alone, not one that ends at once.
TEST(ContextTest, WaitsBeyondTheClockEndWithTheContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(-1s));
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(Clock::duration::max()));
  EXPECT_GE(Clock::now() - start, 20ms);
  t.join();
  EXPECT_TRUE(ctx.WaitFor(Clock::duration::max()));
}

}  // namespace
}  // namespace zorn::base
