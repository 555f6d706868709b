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
  Resolution found;
};

}  // namespace

Resolution SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  Resolution r;
  r.status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  for (addrinfo* ai = r.status == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      r.addresses.emplace_back(text);
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  return r;
}

base::Result<LookupResult> LookUpHost(const base::Context& ctx, const std::string& host,
                                      std::optional<base::Clock::time_point> bound, const Resolver& resolve) {
  if (auto err = ctx.Err()) return *err;
  auto state = std::make_shared<Lookup>();
  // The thread owns its copies: an abandoned lookup may outlive the caller and its resolver.
  std::thread([state, host, resolve] {
    Resolution found = resolve(host);
    std::lock_guard<std::mutex> lock(state->mu);
    state->found = std::move(found);
    state->done = true;
    state->cv.notify_all();
  }).detach();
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
  const int status = state->found.status;
  if (status != 0) {
    const bool unknown = status == EAI_NONAME || status == EAI_NODATA;
    return base::Error("lookup " + host + ": " + (unknown ? "no such host" : gai_strerror(status)));
  }
  result.timed_out = false;
  result.addresses = state->found.addresses;
  return result;
}

}  // namespace zorn::http
