/*
 * Cancellation travels down a tree of shared nodes: a child holds its parent strongly and the
 * parent holds the child weakly, so there is no ownership cycle. Ending a node records the error,
 * wakes waiters, runs the callbacks and then ends the children, all on the cancelling thread. One
 * detached timer thread ends nodes whose deadline passes. A node's mutex guards its state and is
 * released before callbacks run or children are visited.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorn::base {

struct Context::State {
  // Cancellation.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps ancestors alive for deadlines
  // Callback in flight (so unregistration can wait for it).
  std::thread::id running_on;
  // 0 means no callback is running; ids start at 1. One slot is enough because err is set once, so
  // a single Cancel call runs this node's callbacks, one after another.
  uint64_t running_id = 0;
  std::condition_variable running_cv;
  bool never_cancels = false;  // the background context

  void Cancel(const Error& e);
};

namespace {

// One thread fires all deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: the thread outlives main
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace(when, std::move(s));
    // Run then looks at the front of the queue again, so a deadline earlier than the one it sleeps
    // on is noticed.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      std::weak_ptr<Context::State> w = it->second;
      queue_.erase(it);
      // Callbacks run on this thread inside Cancel and may create a deadline, which takes mu_ in
      // Add; holding it here would deadlock. A slow callback delays the deadlines behind it.
      lock.unlock();
      if (auto s = w.lock()) s->Cancel(Error::DeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

void Context::State::Cancel(const Error& e) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (err) return;
    err = e;
    // Taken out under the lock but run without it, since a callback may call Done() or OnDone() on
    // this context, and both lock mu. Map order makes them run in order of registration.
    cbs.swap(callbacks);
    kids.swap(children);
    cv.notify_all();
  }
  for (auto& [id, fn] : cbs) {
    {
      std::lock_guard<std::mutex> lock(mu);
      running_on = std::this_thread::get_id();
      running_id = id;
    }
    fn();
    {
      std::lock_guard<std::mutex> lock(mu);
      running_id = 0;
      running_on = std::thread::id();
      running_cv.notify_all();
    }
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(e);
  }
}

struct CancelFunc::Impl {
  std::weak_ptr<Context::State> state;
};

void CancelFunc::operator()() const {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) s->Cancel(Error::Canceled());
}

struct DoneRegistration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : impl_(std::move(o.impl_)) {}
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
DoneRegistration::~DoneRegistration() { Reset(); }

// A callback may reset its own registration: running_on is then the calling thread and the wait
// ends at once. Without that test it would wait for itself.
void DoneRegistration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::unique_lock<std::mutex> lock(s->mu);
    s->callbacks.erase(impl_->id);
    // If the callback is running on another thread right now, wait for it to finish.
    s->running_cv.wait(lock, [&] { return s->running_id != impl_->id || s->running_on == std::this_thread::get_id(); });
  }
  impl_.reset();
}

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never_cancels = true;
    return s;
  }();
  return Context(bg);
}

static std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  std::optional<Error> perr;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    s->deadline = parent->deadline;
    // Checking the error and listing the child share one hold of the parent's lock, so a
    // concurrent Cancel either finds the child in its list or has already left its error here.
    if (parent->err) {
      perr = parent->err;
    } else if (!parent->never_cancels) {
      parent->children.push_back(s);
    }
  }
  if (perr) s->err = perr;
  return s;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  auto impl = std::make_shared<CancelFunc::Impl>();
  impl->state = s;
  return {Context(s), CancelFunc(impl)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  bool expired = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // With a parent ending in 5 s and a request for 10 s, 5 s is kept. The timer still gets 10 s,
    // but the parent's end reaches this node first.
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    expired = Clock::now() >= deadline;
  }
  if (expired) {
    s->Cancel(Error::DeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  auto impl = std::make_shared<DoneRegistration::Impl>();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Checked and inserted under one lock, so a concurrent Cancel either takes the callback or is
    // seen here, in which case fn runs below without the lock.
    if (!state_->err) {
      impl->state = state_;
      impl->id = state_->next_id++;
      state_->callbacks.emplace(impl->id, std::move(fn));
      return DoneRegistration(impl);
    }
  }
  fn();
  return DoneRegistration();
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  auto ended = [&] { return state_->err.has_value(); };
  // A wait too long to end at a point of the clock is a wait for the end of the context alone.
  const Clock::time_point now = Clock::now();
  // Compared by subtraction because now + d could overflow, as with Clock::duration::max(). A zero
  // or negative d reports the current state without sleeping.
  if (d > Clock::time_point::max() - now) {
    state_->cv.wait(lock, ended);
    return true;
  }
  return state_->cv.wait_until(lock, now + d, ended);
}

}  // namespace zorn::base
