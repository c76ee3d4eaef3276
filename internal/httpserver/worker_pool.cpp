#include "internal/httpserver/worker_pool.h"

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/task_group.h"

namespace varnel::httpserver {

// The bookkeeping the workers share; the TaskGroup that runs them stays with the pool, so that the
// last worker out never waits for itself.
struct WorkerPool::State {
  struct Slot {
    std::binary_semaphore wake{0};
    std::optional<Job> job;  // filled (under mu) by whoever takes this worker from idle
    bool detached = false;
  };

  std::string name;
  Limits limits;
  core::TaskGroup* group = nullptr;

  mutable std::mutex mu;
  std::list<Slot> slots;    // one per worker thread
  std::vector<Slot*> idle;  // waiting for a job, the most recent last
  std::deque<Job> queue;
  size_t counted = 0;  // workers within maxWorkers
  size_t detached = 0;
  bool stopping = false;

  static thread_local Slot* current;

  // Under mu: the slot for a new worker, counted.
  Slot* NewSlot() {
    ++counted;
    return &slots.emplace_back();
  }
  // Under mu.
  void Leave(Slot* self) {
    if (self->detached) {
      --detached;
    } else {
      --counted;
    }
    slots.remove_if([self](const Slot& s) { return &s == self; });
  }

  // Starts a worker on slot with its first job; the slot is given up when no thread can be made.
  bool Spawn(const std::shared_ptr<State>& self, Slot* slot, Job job) {
    auto held = std::make_shared<Job>(std::move(job));
    core::Error err = group->Go("worker", [self, slot, held](std::stop_token) { self->Serve(slot, std::move(*held)); });
    if (!err) return true;
    core::Log(name + ": " + err.message());
    std::lock_guard lock(mu);
    Leave(slot);
    return false;
  }

  // Runs job, then the queue's jobs and those handed over, until idle too long or stopped. A job's
  // closure is gone before its worker counts as idle again.
  void Serve(Slot* self, Job job) {
    current = self;
    for (;;) {
      try {
        Job now = std::move(job);
        now();
      } catch (const std::exception& e) {
        core::Log(name + ": worker: " + e.what());
      }
      std::unique_lock lock(mu);
      if (self->detached) return Leave(self);
      // Queued jobs still run while stopping: each one holds a request that must be answered.
      if (!queue.empty()) {
        job = std::move(queue.front());
        queue.pop_front();
        continue;
      }
      if (stopping) return Leave(self);
      idle.push_back(self);
      lock.unlock();
      bool woken = self->wake.try_acquire_for(limits.idle);
      lock.lock();
      if (!self->job) {
        idle.erase(std::find(idle.begin(), idle.end(), self));
        return Leave(self);
      }
      // A job came just as the wait ended: its wake-up is still pending.
      if (!woken) {
        lock.unlock();
        self->wake.acquire();
        lock.lock();
      }
      job = std::move(*self->job);
      self->job.reset();
    }
  }
};

thread_local WorkerPool::State::Slot* WorkerPool::State::current = nullptr;

WorkerPool::WorkerPool(std::string name, Limits limits) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limits = limits;
  state_->limits.maxWorkers = std::max<size_t>(1, limits.maxWorkers);
  group_ = std::make_unique<core::TaskGroup>(state_->name);
  state_->group = group_.get();
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Job job) {
  State& s = *state_;
  State::Slot* slot = nullptr;
  bool spawn = false;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return false;
    if (!s.idle.empty()) {
      slot = s.idle.back();
      s.idle.pop_back();
      slot->job = std::move(job);
    } else if (s.counted < s.limits.maxWorkers) {
      slot = s.NewSlot();
      spawn = true;
    } else if (s.queue.size() < s.limits.maxQueued) {
      s.queue.push_back(std::move(job));
      return true;
    } else {
      return false;
    }
  }
  if (spawn) return s.Spawn(state_, slot, std::move(job));
  slot->wake.release();
  return true;
}

bool WorkerPool::Detach() {
  State& s = *state_;
  State::Slot* self = State::current;
  if (self == nullptr) return false;
  // Only its own thread sets a slot's mark, so it reads it without the lock: a body read asks on
  // every read.
  if (self->detached) return true;
  std::optional<Job> next;
  State::Slot* slot = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (self->detached) return true;
    if (s.detached >= s.limits.maxDetached) return false;
    self->detached = true;
    --s.counted;
    ++s.detached;
    // The place it leaves goes to the request waiting longest.
    if (!s.queue.empty() && !s.stopping) {
      next = std::move(s.queue.front());
      s.queue.pop_front();
      slot = s.NewSlot();
    }
  }
  if (next) s.Spawn(state_, slot, std::move(*next));
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (State::Slot* idle : state_->idle) idle->wake.release();
  }
  group_->Stop();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->counted;
}
size_t WorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}
size_t WorkerPool::Detached() const {
  std::lock_guard lock(state_->mu);
  return state_->detached;
}

}  // namespace varnel::httpserver
