// Background work that ends. A TaskGroup owns the threads it starts: they share one stop source,
// Stop asks every one to end and waits for them, and the destructor stops and joins what is left,
// so whatever a daemon built is freed in order after its tasks are gone.
//
// Besides whole tasks the group counts calls in flight (Enter): a call that entered before Stop
// is waited for like a task, and one that arrives after Stop began is refused. A server uses this to
// drain its calls at shutdown.
//
// A task that ignores its stop token cannot be waited on forever: Stop waits at most its grace
// period, logs "<group>: task <name> did not stop within <grace>; leaving it" for each one left and
// lets it run on by itself (it keeps what it captured alive; it must not use the group's owner).
//
// All members are safe to call from any thread, tasks included (a task may start further tasks;
// it must not call Stop on its own group).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::core {

// The error of Go and Enter once the group is stopping: "<group>: stopping".
const Error& ErrTaskGroupStopping();

class TaskGroup {
 public:
  // name prefixes the group's log lines ("tallyd", "managerrpc server").
  explicit TaskGroup(std::string name, std::chrono::nanoseconds grace = std::chrono::seconds(30));
  ~TaskGroup();  // Stop(), then nothing of the group's is left running but reported stragglers
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own. fn gets the group's stop token. An exception that escapes fn
  // is logged ("<group>: task <name>: <what>") and ends the task alone. Fails without running fn
  // when the group is stopping (ErrTaskGroupStopping) or no thread can be started
  // ("<group>: starting task <name>: <reason>").
  Error Go(std::string name, std::function<void(std::stop_token)> fn);

  // A call in flight, counted until the guard is dropped. Empty (false) once the group is stopping.
  class CallGuard {
   public:
    CallGuard() = default;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class TaskGroup;
    explicit CallGuard(std::shared_ptr<void> s) : state_(std::move(s)) {}
    std::shared_ptr<void> state_;
  };
  CallGuard Enter();

  // The group's stop token, and a context that ends (canceled) when Stop begins.
  std::stop_token token() const;
  Context context() const;
  bool stopping() const;

  // Asks every task to stop, refuses new work, and waits up to the grace period (or `grace`, when
  // given) for tasks and calls in flight to end. Returns how many were left running (each logged).
  // Calling it again waits again for what is still running.
  size_t Stop();
  size_t Stop(std::chrono::nanoseconds grace);

  // Tasks and calls now running.
  size_t Running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnel::core
