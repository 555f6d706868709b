/*
 * Checks how SIGINT and SIGTERM cancel the shared context, mostly from outside. A probe process is
 * started, its output is awaited as proof of how far it has got, and only then is it signalled and
 * its exit judged. The last test signals its own process instead, whose context stays cancelled
 * afterwards.
 */
#include "framework/signal/handler.h"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/subprocess.h"

namespace zorn::framework::signal {
namespace {

using namespace std::chrono_literals;
using zorn::testfakes::ProcessResult;
using zorn::testfakes::Subprocess;

const std::string kProbe = ZORN_BINARY_DIR "/bin/zorn_signal_probe";

TEST(SignalContextTest, OneSigtermCancelsTheContext) {
  Subprocess p;
  ASSERT_TRUE(p.Start(kProbe, {}));
  // The probe prints this after creating its context; a SIGTERM sent earlier could still kill it
  // by default.
  ASSERT_TRUE(p.WaitForOutput("ready\n", 10s)) << p.err();
  ASSERT_TRUE(p.Signal(SIGTERM));
  ProcessResult r = p.Wait(10s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\ncancelled: context canceled\n");
  EXPECT_EQ(r.err, "");
}

TEST(SignalContextTest, SecondSignalExitsOneWithoutMessage) {
  {
    Subprocess p;
    // With "stay" the probe sleeps 30 s after cancellation and would then exit 5, so exit 1 within
    // the 10 s wait comes from the second signal.
    ASSERT_TRUE(p.Start(kProbe, {{"stay"}, {}, {}}));
    ASSERT_TRUE(p.WaitForOutput("ready\n", 10s));
    // Two signals of one kind pending at once are merged by the kernel: leave the first a
    // moment to be taken.
    ASSERT_TRUE(p.Signal(SIGINT));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(p.Signal(SIGINT));
    ProcessResult r = p.Wait(10s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.timed_out);
  }
  {
    Subprocess p;
    ASSERT_TRUE(p.Start(kProbe, {{"stay"}, {}, {}}));
    ASSERT_TRUE(p.WaitForOutput("ready\n", 10s));
    ASSERT_TRUE(p.Signal(SIGTERM));
    // This line proves the first signal was taken, so no sleep is needed before the second, here
    // of another kind.
    ASSERT_TRUE(p.WaitForOutput("cancelled: context canceled\n", 10s));
    ASSERT_TRUE(p.Signal(SIGINT));
    ProcessResult r = p.Wait(10s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ready\ncancelled: context canceled\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(SignalContextTest, SignalBeforeFirstCallHasDefaultEffect) {
  Subprocess p;
  ASSERT_TRUE(p.Start(kProbe, {{"late"}, {}, {}}));
  ASSERT_TRUE(p.WaitForOutput("before\n", 10s));
  ASSERT_TRUE(p.Signal(SIGTERM));
  ProcessResult r = p.Wait(10s);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.exit_code, -1);
}

// In this process: concurrent first calls all get the one context, which a signal cancels.
TEST(SignalContextTest, ConcurrentCallsShareOneContext) {
  constexpr int kThreads = 8;
  std::vector<base::Context> got(kThreads, base::Context::Background());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element, so the vector needs no lock.
    threads.emplace_back([&got, i] { got[i] = GetContextWithOSSignalHandler(); });
  }
  for (auto& t : threads) t.join();
  // Must come before the kill below, which cancels them all.
  for (const auto& c : got) EXPECT_FALSE(c.Done());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  for (const auto& c : got) {
    EXPECT_TRUE(c.WaitFor(5s));
    ASSERT_TRUE(c.Err().has_value());
    EXPECT_TRUE(c.Err()->IsCanceled());
  }
  EXPECT_TRUE(GetContextWithOSSignalHandler().Done());
}

}  // namespace
}  // namespace zorn::framework::signal
