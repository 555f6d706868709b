/*
 * Resolves host names on detached worker threads so that a caller can stop waiting. LookUpHost
 * queues a Job and sleeps on a Lookup that it shares with the worker, until an answer, the end of
 * the context or the time bound. Whichever side finishes last frees that state. The pool's lock
 * covers the queue and the thread counts, each Lookup's lock covers its own flags, and neither is
 * held while a name is being resolved.
 */
#include "http/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace zorn::http {

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;    // the caller's context ended
  bool abandoned = false;  // the caller stopped waiting: a queued lookup is not run
  Resolution found;
};

struct Job {
  std::string host;
  Resolver resolve;
  std::shared_ptr<Lookup> state;
};

// The resolver threads: started on demand up to kMaxLookupThreads, each taking lookups in order
// and ending after a while without one. The pool lives as long as the process.
class LookupPool {
 public:
  static LookupPool& Shared() {
    static LookupPool* const kPool = new LookupPool();  // never destroyed: threads may outlive main
    return *kPool;
  }

  void Submit(Job job) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    // At the limit the job just stays queued; a worker coming back checks the queue before it
    // sleeps.
    if (threads_ < kMaxLookupThreads) {
      // Counted here under the lock, not by the new thread, so submissions in quick succession
      // cannot pass the limit.
      ++threads_;
      std::thread([this] { Work(); }).detach();
    }
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      // False means the queue stayed empty for the whole wait. The count drops under the same
      // lock, so Submit never relies on a worker that is leaving.
      const bool found = cv_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
      --idle_;
      if (!found) {
        --threads_;
        return;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Run(job);
      lock.lock();
    }
  }

  static void Run(const Job& job) {
    {
      std::lock_guard<std::mutex> lock(job.state->mu);
      // Spares the threads work for callers that gave up while queued. Once resolving has begun,
      // it runs to its end and the answer may go unread.
      if (job.state->abandoned) return;
    }
    Resolution found = job.resolve(job.host);
    std::lock_guard<std::mutex> lock(job.state->mu);
    job.state->found = std::move(found);
    job.state->done = true;
    job.state->cv.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

Resolution SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps an address from being listed once per type.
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
  // The job owns its copies: an abandoned lookup may outlive the caller and its resolver.
  LookupPool::Shared().Submit(Job{host, resolve, state});
  base::DoneRegistration stop = ctx.OnDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->stopped = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  auto finished = [&] { return state->done || state->stopped; };
  LookupResult result;
  if (bound) {
    // False only when the bound passes with neither flag set.
    result.timed_out = !state->cv.wait_until(lock, *bound, finished);
  } else {
    state->cv.wait(lock, finished);
  }
  // An answer that is already there wins, even if the context has ended as well.
  if (!state->done) {
    state->abandoned = true;
    lock.unlock();
    if (auto err = ctx.Err()) return *err;
    // Reaching the bound is not an error: the caller gets timed_out and no addresses.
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
