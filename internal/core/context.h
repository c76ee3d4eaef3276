// Cancellation and deadlines passed down every call that can block: gRPC calls, child processes,
// sleeps in loops. A Context is a cheap, copyable handle; a child context ends when its parent does,
// when its cancel function is called, or when its deadline passes, whichever comes first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/core/error.h"

namespace varnel::core {

// The errors of an ended context: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Why the context ended (ErrCanceled or ErrDeadlineExceeded), or the empty error while it is live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (never negative); nullopt when there is none.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Waits for d or until the context ends. Returns the context's error in the second case, and the
  // empty error when the whole span passed. d <= 0 returns the current error at once.
  Error Sleep(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). fn runs on
  // whichever thread ends the context and must not block. The registration lasts as long as the
  // returned handle is held.
  [[nodiscard]] std::shared_ptr<void> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend Context WithStopToken(const Context&, std::stop_token);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

// Ends its context with ErrCanceled; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child that also ends (canceled) when the stop token asks, for loops on std::jthread.
Context WithStopToken(const Context& parent, std::stop_token token);

}  // namespace varnel::core
