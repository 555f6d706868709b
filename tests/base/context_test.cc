#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapBuildsChainAndKeepsAttributes) {
  Error leaf = Error("configmaps \"stack-config\" not found").WithKubeReason("NotFound", 404);
  Error e = leaf.Wrapped("getting agent details").Wrapped("failed to discover cluster metadata context");
  EXPECT_EQ(e.Text(),
            "failed to discover cluster metadata context: getting agent details: "
            "configmaps \"stack-config\" not found");
  EXPECT_EQ(e.KubeReason(), "NotFound");
  EXPECT_EQ(e.HttpCode(), 404);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "getting agent details: configmaps \"stack-config\" not found");
  EXPECT_EQ(Errorf("%s is mandatory proxy setting", "http-url").Text(), "http-url is mandatory proxy setting");
}

TEST(ErrorTest, GrpcStatusErrorText) {
  Error e = GrpcStatusError(14, "connection refused");
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(e.GrpcCode(), 14);
  EXPECT_EQ(e.GrpcMessage(), "connection refused");
  EXPECT_EQ(GrpcStatusError(16, "x").Text(), "rpc error: code = Unauthenticated desc = x");
  EXPECT_EQ(GrpcCodeName(42), "Code(42)");
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
}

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

}  // namespace
}  // namespace zorn::base
