// Test program for the signal-aware context. Prints "ready" once the context exists, then
// "cancelled: <error>" when it is cancelled.
//   (no argument)  exit 0 after the cancellation
//   stay           keep running 30 s after the cancellation (exit 5)
//   late           print "before" and sleep 30 s without ever creating the context (exit 4)
#include <cstdio>
#include <string>
#include <thread>

#include "framework/signal/handler.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "late") {
    std::printf("before\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(30s);
    return 4;
  }
  zorn::base::Context ctx = zorn::framework::signal::GetContextWithOSSignalHandler();
  std::printf("ready\n");
  std::fflush(stdout);
  if (!ctx.WaitFor(30s)) return 3;
  std::printf("cancelled: %s\n", ctx.Err()->Text().c_str());
  std::fflush(stdout);
  if (mode == "stay") {
    std::this_thread::sleep_for(30s);
    return 5;
  }
  return 0;
}
