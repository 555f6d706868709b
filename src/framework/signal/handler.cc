#include "framework/signal/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zorn::framework::signal {
namespace {

// Written by the handler, read by the watcher: the handler itself only counts and writes.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

extern "C" void OnTerminationSignal(int signo) {
  int n = g_received.fetch_add(1) + 1;
  if (n >= 2) _exit(1);
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t w = write(g_pipe[1], &b, 1);
  errno = saved;
}

struct State {
  base::Context ctx;
  base::CancelFunc cancel;
};

State* Init() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto* s = new State{ctx, cancel};  // lives for the whole process
  if (pipe2(g_pipe, O_CLOEXEC) != 0) std::abort();
  std::thread([s] {
    unsigned char b = 0;
    for (;;) {
      ssize_t r = read(g_pipe[0], &b, 1);
      if (r == 1) {
        s->cancel();
        // The second signal ends the process from the handler; nothing more to read for.
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  struct sigaction sa = {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return s;
}

}  // namespace

base::Context GetContextWithOSSignalHandler() {
  static std::once_flag once;
  static State* state = nullptr;
  std::call_once(once, [] { state = Init(); });
  return state->ctx;
}

}  // namespace zorn::framework::signal
