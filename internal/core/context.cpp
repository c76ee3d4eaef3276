/*
 * Implements contexts as shared states linked from parent to child. Ending a state stores the
 * first reason, wakes its waiters and runs its callbacks; a child registers one with its parent,
 * so an end travels down the tree but not up. Deadlines go to one timer thread for the whole
 * process, and queries also check the clock themselves. Parent, timer and stop token reach a state
 * only through weak references, so none of them keeps it alive.
 */
#include "internal/core/context.h"

#include "internal/core/log.h"
#include "internal/core/task_group.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel::core {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the context is live; set once, under mu, and not changed afterwards.
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 0;
  // Keyed by rising ids, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Released with this state, which takes its callback out of the parent's map.
  std::shared_ptr<void> parent_registration;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_registration;

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first reason stays: a cancel after a deadline changes nothing.
      if (err) return;
      err = why;
      // Taken out so that each callback runs at most once and without mu held. The callback that
      // ends a child locks this same mutex to read the reason and would deadlock otherwise.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }

  // Ends the context when its deadline has passed, so Done() holds even before the timer fires.
  void CheckDeadline() {
    bool past;
    {
      std::lock_guard<std::mutex> lock(mu);
      past = !err && deadline && Clock::now() >= *deadline;
    }
    // Called after the lock is released, because End takes the same mutex.
    if (past) End(ErrDeadlineExceeded());
  }
};

namespace {

// One task that ends contexts at their deadlines. It lives as long as the process; at exit its
// group asks it to stop and joins it.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The timer waits for the earliest deadline; only a new earliest one changes its wait.
      earliest = queue_.empty() || when < queue_.begin()->first;
      // An entry stays until its time comes, even if its context is canceled or gone before;
      // ending it then has no effect.
      queue_.emplace(when, std::move(s));
    }
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    // The timer is stopped at exit; what its stop uses must be destroyed after it, so it must
    // exist before it.
    (void)ErrCanceled();
    (void)ErrDeadlineExceeded();
    (void)ErrTaskGroupStopping();
    Error err = tasks_.Go("deadlines", [this](std::stop_token stop) { Loop(stop); });
    if (err) {
      // Without the timer a deadline would only be seen by whoever asks Done(); nothing could wake
      // a waiter, so a process that cannot start one thread has nothing better to do.
      Log("context: " + err.message());
      std::abort();
    }
  }
  // Holds mu_ except while waiting or ending a context. Every wake-up goes back to the top and
  // looks at the queue afresh, so a new earliest deadline or a stop request is noticed.
  void Loop(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        auto when = it->first;
        cv_.wait_until(lock, stop, when, [&] { return !queue_.empty() && queue_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<Context::State> w = std::move(it->second);
      queue_.erase(it);
      // End runs callbacks, and one that creates a context with a deadline comes back to Add,
      // which needs mu_.
      lock.unlock();
      if (auto s = w.lock()) s->End(ErrDeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  TaskGroup tasks_{"context", std::chrono::seconds(5)};  // last member: stopped and joined first
};

class Registration {
 public:
  Registration(std::weak_ptr<Context::State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  // If the context has already ended, its callbacks were taken out and the erase finds nothing.
  // Destroying the handle therefore neither stops nor waits for a callback that is already due.
  ~Registration() {
    if (auto s = s_.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->callbacks.erase(id_);
    }
  }

 private:
  std::weak_ptr<Context::State> s_;
  uint64_t id_;
};

}  // namespace

Context::Context() = default;

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  // A context without a state is the background kind, which has no deadline and cannot be
  // canceled.
  if (!state_) return Error();
  state_->CheckDeadline();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
  // A deadline in the past gives zero, not a negative span.
  return left.count() < 0 ? std::chrono::nanoseconds(0) : left;
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  if (!state_) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
    return Error();
  }
  if (d.count() <= 0) return Err();
  auto until = Clock::now() + d;
  state_->CheckDeadline();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  // Still empty when the full span has passed, so a timeout here means success.
  return state_->err;
}

void Context::Wait() const {
  if (!state_) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  // The deadline is not checked here; the timer thread is what wakes this wait when it passes.
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

// The caller must keep the returned handle, since dropping it removes the callback. On a context
// that has already ended, fn runs on the calling thread before the return and the handle is null.
std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  if (!state_) return nullptr;
  state_->CheckDeadline();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The check and the insertion share one lock, so an end cannot slip between them and miss the
    // callback.
    if (!state_->err) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return std::make_shared<Registration>(state_, id);
    }
  }
  fn();
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->End(ErrCanceled());
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    std::lock_guard<std::mutex> lock(parent->mu);
    // The earlier deadline wins: under a parent with 5 s left, a child asking for 10 s gets 5 s.
    // Having its own copy, the child ends on time even if the parent's state is gone.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
  }
  s->deadline = deadline;
  if (deadline) DeadlineTimer::Get().Add(*deadline, s);
  return s;
}

// Ends the child with the parent's own reason when the parent ends.
std::function<void()> PropagateEnd(const std::shared_ptr<Context::State>& child,
                                   const std::shared_ptr<Context::State>& parent) {
  // This function is stored in the parent's state, so a strong reference would keep the child
  // alive, or make the parent own itself.
  std::weak_ptr<Context::State> w = child;
  std::weak_ptr<Context::State> pw = parent;
  return [w, pw] {
    auto c = w.lock();
    if (!c) return;
    Error why = ErrCanceled();
    if (auto p = pw.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      if (p->err) why = p->err;
    }
    c->End(why);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_, std::nullopt);
  // If the parent has already ended, OnDone ends the child during this call, and the caller
  // receives a finished context.
  s->parent_registration = parent.OnDone(PropagateEnd(s, parent.state_));
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent.state_, deadline);
  s->parent_registration = parent.OnDone(PropagateEnd(s, parent.state_));
  // A deadline that is already past ends the context before it is returned, without waiting for
  // the timer.
  s->CheckDeadline();
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithStopToken(const Context& parent, std::stop_token token) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  std::weak_ptr<Context::State> w = s;
  // If stop was requested earlier, the constructor runs the callback at once and ctx is returned
  // already ended. The state owns this callback, so the callback holds it weakly to avoid a cycle.
  s->stop_registration = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(token), std::function<void()>([w] {
        if (auto c = w.lock()) c->End(ErrCanceled());
      }));
  return ctx;
}

}  // namespace varnel::core
