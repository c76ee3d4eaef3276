// The server's handler threads, not part of the package's contract: a pool of bounded size with a
// bounded queue in front of it.
//
// A job is handed to the idle worker that finished last (its thread is the warmest), which is woken
// alone; with none idle a new worker starts while fewer than maxWorkers run; beyond that the job
// waits in the queue while fewer than maxQueued wait, and is refused past it. A worker idle for
// `idle` ends, so a quiet server keeps few threads.
//
// A job that turns into long-lived work (a tunnel) may Detach: its worker no longer counts against
// maxWorkers, and its thread ends when the job returns. Detached jobs have a bound of their own.
//
// All members are safe from any thread; Detach only from a job of this pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace varnel::core {
class TaskGroup;
}

namespace varnel::httpserver {

class WorkerPool {
 public:
  using Job = std::function<void()>;
  struct Limits {
    size_t maxWorkers = 64;
    size_t maxQueued = 256;
    size_t maxDetached = 256;
    std::chrono::nanoseconds idle = std::chrono::seconds(30);
  };
  WorkerPool(std::string name, Limits limits);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker now or once one is free. False, and job dropped unrun, when the pool and
  // its queue are full, a thread cannot be made, or the pool is stopping.
  bool Submit(Job job);
  // Called from a running job: its worker leaves the pool's count (another may start in its place).
  // False when maxDetached jobs are detached already; the worker then stays counted.
  bool Detach();
  // Refuses new jobs, lets the running and the queued ones finish, and joins every worker.
  void Stop();

  size_t Workers() const;   // threads in the pool's count, busy or idle
  size_t Queued() const;
  size_t Detached() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<core::TaskGroup> group_;
};

}  // namespace varnel::httpserver
