// The cancellable context passed to every blocking call.
//
// A Context is a cheap handle to shared state. Derived contexts are cancelled when their parent
// is; a deadline cancels a context with "context deadline exceeded" when it passes. Blocking
// calls either poll Done()/Err(), wait with WaitFor(), or register a wake-up callback with
// OnDone() that interrupts the call (closing a socket, waking a condition variable, cancelling a
// gRPC call). A context carries cancellation and a deadline, nothing else. All operations are
// safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace zorn::base {

using Clock = std::chrono::steady_clock;

class Context;

// Cancels the context it was made with; calling it again does nothing. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct Impl;
  explicit CancelFunc(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Keeps an OnDone() callback registered; unregisters it when destroyed. Once the destructor has
// returned the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  explicit DoneRegistration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // The empty, never-cancelled root context.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // Absent while the context is live; "context canceled" or "context deadline exceeded" after.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). The
  // callback runs on the cancelling thread: keep it short and non-blocking.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Sleeps until the context ends or `d` passes. Returns true when the context ended.
  bool WaitFor(Clock::duration d) const;

  struct State;  // opaque

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // cancellation node
};

}  // namespace zorn::base
