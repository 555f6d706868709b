#include "http/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zorn::http {

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;  // the caller's context ended
  int status = 0;
  std::vector<std::string> addresses;
};

void Run(const std::shared_ptr<Lookup>& state, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<std::string> found;
  for (addrinfo* ai = status == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      found.emplace_back(text);
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  std::lock_guard<std::mutex> lock(state->mu);
  state->status = status;
  state->addresses = std::move(found);
  state->done = true;
  state->cv.notify_all();
}

}  // namespace

base::Result<LookupResult> LookUpHost(const base::Context& ctx, const std::string& host,
                                      std::optional<base::Clock::time_point> bound) {
  if (auto err = ctx.Err()) return *err;
  auto state = std::make_shared<Lookup>();
  std::thread([state, host] { Run(state, host); }).detach();
  base::DoneRegistration stop = ctx.OnDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->stopped = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  auto finished = [&] { return state->done || state->stopped; };
  LookupResult result;
  if (bound) {
    result.timed_out = !state->cv.wait_until(lock, *bound, finished);
  } else {
    state->cv.wait(lock, finished);
  }
  if (!state->done) {
    lock.unlock();
    if (auto err = ctx.Err()) return *err;
    return result;
  }
  if (state->status != 0) {
    const bool unknown = state->status == EAI_NONAME || state->status == EAI_NODATA;
    return base::Error("lookup " + host + ": " + (unknown ? "no such host" : gai_strerror(state->status)));
  }
  result.timed_out = false;
  result.addresses = state->addresses;
  return result;
}

}  // namespace zorn::http
