#include "internal/rpccall/server_call.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include "internal/core/log.h"

namespace varnel::rpccall {

namespace {

// gRPC's deadline timer and the context's own may fire in either order; a cancellation this close
// to the deadline is taken for the deadline's.
constexpr auto kTimerSkew = std::chrono::milliseconds(100);

bool NearDeadline(const grpc::CallbackServerContext* sc) {
  return std::chrono::system_clock::now() + kTimerSkew >= sc->deadline();
}

// Ends the call's context when gRPC reports the call cancelled; deletes itself when gRPC is done.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  UnaryReactor(const grpc::CallbackServerContext* sc, core::CancelFunc cancel)
      : sc_(sc), cancel_(std::move(cancel)) {}
  void OnCancel() override { OnCallCancelled(sc_, cancel_); }
  void OnDone() override { delete this; }

 private:
  const grpc::CallbackServerContext* sc_;
  core::CancelFunc cancel_;
};

// A failure of the wire form: the cause's code when it carries one, else Internal.
grpc::Status WireFailure(std::string_view what, const core::Error& err) {
  const int code = err.StatusCode();
  return grpc::Status(code != 0 ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::INTERNAL,
                      std::string(what) + ": " + err.message());
}

}  // namespace

std::vector<std::string> MetadataValues(const grpc::ServerContextBase* server, std::string_view key) {
  std::vector<std::string> out;
  if (server == nullptr) return out;
  const auto& md = server->client_metadata();
  auto [begin, end] = md.equal_range(grpc::string_ref(key.data(), key.size()));
  for (auto it = begin; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

void OnCallCancelled(const grpc::CallbackServerContext* sc, const core::CancelFunc& cancel) {
  if (NearDeadline(sc)) return;
  cancel();
}

core::Error CallEndedError(const grpc::CallbackServerContext* sc) {
  if (NearDeadline(sc)) {
    return core::Error::WithStatus(grpc::StatusCode::DEADLINE_EXCEEDED, core::ErrDeadlineExceeded().message());
  }
  return core::Error::WithStatus(grpc::StatusCode::CANCELLED, core::ErrCanceled().message());
}

grpc::Status Guarded(const std::function<grpc::Status()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown exception");
  }
}

grpc::Status WorkerFailure(const core::Error& err) {
  if (core::Is(err, core::ErrTaskGroupStopping())) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.message());
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread for the call");
}

namespace {

// The pool's bookkeeping, shared with its workers (which must not hold the TaskGroup that runs
// them, or the last one out would wait for itself). Each worker has a slot of its own: a call is
// handed to the idle worker that finished last (its thread is the warmest) by filling that slot
// and waking that worker alone, so that a busy runner's calls neither wake every idle worker nor
// queue behind one another on a shared lock.
struct PoolQueue {
  struct Job {
    std::function<grpc::Status()> work;
    std::function<void(const grpc::Status&)> finish;
  };
  struct Slot {
    std::binary_semaphore wake{0};
    std::optional<Job> job;  // filled (under mu) by the one who takes this worker from idle
    std::string method;      // the method being served, empty while idle: Stop's report
  };

  std::mutex mu;
  std::list<Slot> slots;          // one per worker thread
  std::vector<Slot*> idle;        // waiting for a call, the most recent last
  size_t threads = 0;
  size_t made = 0;
  bool stopping = false;

  // Serves job, then whatever calls are handed over, until it is idle too long or the runner
  // stops. Each call's closures are gone before the worker counts as idle again, so that a call
  // never outlives the pool's end.
  void Serve(Slot* self, Job job, std::chrono::nanoseconds wait) {
    for (;;) {
      {
        Job now = std::move(job);
        now.finish(Guarded(now.work));
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        self->method.clear();
        if (stopping) return Leave(self);
        idle.push_back(self);
      }
      bool woken = self->wake.try_acquire_for(wait);
      std::lock_guard<std::mutex> lock(mu);
      if (!self->job) {
        // Idle too long, or the runner stops: no call was handed over.
        idle.erase(std::find(idle.begin(), idle.end(), self));
        return Leave(self);
      }
      // A call came; when it came just as the wait ended, the wake-up is still pending.
      if (!woken) self->wake.acquire();
      job = std::move(*self->job);
      self->job.reset();
    }
  }

  // Under mu.
  void Leave(Slot* self) {
    --threads;
    slots.remove_if([self](const Slot& s) { return &s == self; });
  }
};

}  // namespace

struct CallRunner::Pool {
  explicit Pool(const std::string& name) : name(name), workers(name) {}
  std::string name;
  std::shared_ptr<PoolQueue> q = std::make_shared<PoolQueue>();
  std::atomic<bool> stopped{false};  // Stop has begun: inline calls are refused too
  core::TaskGroup workers;
};

namespace {

// Hands job, a call of method, to an idle worker, or to a new one while the pool may grow.
core::Error Dispatch(CallRunner::Pool& pool, const RunnerOptions& options, std::string_view method, PoolQueue::Job job) {
  PoolQueue& q = *pool.q;
  PoolQueue::Slot* slot = nullptr;
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.stopping) return core::WrapMessage(pool.name + ": stopping", core::ErrTaskGroupStopping());
    if (!q.idle.empty()) {
      slot = q.idle.back();
      q.idle.pop_back();
      slot->method = method;
      slot->job = std::move(job);
      handed = true;
    } else if (q.threads >= options.max_workers) {
      return core::Error::New(pool.name + ": all " + std::to_string(q.threads) + " workers busy");
    } else {
      ++q.threads;
      ++q.made;
      slot = &q.slots.emplace_back();
      slot->method = method;
    }
  }
  if (handed) {
    slot->wake.release();
    return {};
  }
  // The job stays with this thread until the worker runs, so that a thread that cannot be made
  // leaves it here to be refused.
  auto held = std::make_shared<PoolQueue::Job>(std::move(job));
  core::Error err = pool.workers.Go("worker", [q = pool.q, slot, held, wait = options.idle](std::stop_token) {
    q->Serve(slot, std::move(*held), wait);
  });
  if (err) {
    std::lock_guard<std::mutex> lock(q.mu);
    q.Leave(slot);
  }
  return err;
}

}  // namespace

CallRunner::CallRunner(std::string name, RunnerOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>(name)) {}

CallRunner::~CallRunner() { Stop(); }

std::pair<core::Context, core::CancelFunc> CallRunner::ContextFor(const grpc::CallbackServerContext* sc) const {
  const auto deadline = sc->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return core::WithCancel(pool_->workers.context());
  // gRPC gives the deadline in wall time; the context counts on the steady clock.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::system_clock::now());
  return core::WithTimeout(pool_->workers.context(), left);
}

void CallRunner::Start(std::string_view method, std::function<grpc::Status()> work,
                       std::function<void(const grpc::Status&)> finish) {
  core::Error err;
  if (options_.before_start) err = options_.before_start(method);
  if (!err) err = Dispatch(*pool_, options_, method, PoolQueue::Job{std::move(work), finish});
  if (err) finish(WorkerFailure(err));
}

grpc::ServerUnaryReactor* CallRunner::Unary(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* body,
                                            grpc::ByteBuffer* answer, std::string_view method,
                                            std::unique_ptr<UnaryCall> call, Placement placement) {
  auto [ctx, cancel] = ContextFor(sc);
  auto* reactor = new UnaryReactor(sc, cancel);
  auto finish = [reactor, cancel = cancel](const grpc::Status& status) {
    cancel();  // the operation is over; this also releases the deadline's timer
    reactor->Finish(status);
  };
  std::shared_ptr<UnaryCall> shared(std::move(call));
  const grpc::Status decoded = Guarded([&] {
    core::Error err = shared->Decode(*body);
    return err ? WireFailure("decoding request", err) : grpc::Status::OK;
  });
  if (!decoded.ok()) {
    finish(decoded);
    return reactor;
  }
  auto work = [shared, answer, ctx = ctx]() -> grpc::Status {
    grpc::Status status = shared->Run(ctx);
    if (!status.ok()) return status;
    if (core::Error err = shared->Encode(answer)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "encoding response: " + err.message());
    }
    return grpc::Status::OK;
  };
  if (placement == Placement::kInline) {
    if (pool_->stopped.load()) {
      finish(WorkerFailure(core::WrapMessage(pool_->name + ": stopping", core::ErrTaskGroupStopping())));
    } else {
      finish(Guarded(work));
    }
    return reactor;
  }
  Start(method, std::move(work), finish);
  return reactor;
}

size_t CallRunner::Stop() {
  pool_->stopped = true;
  PoolQueue& q = *pool_->q;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.stopping = true;
    for (PoolQueue::Slot* idle : q.idle) idle->wake.release();
  }
  const size_t left = pool_->workers.Stop();
  if (left > 0) {
    std::lock_guard<std::mutex> lock(q.mu);
    for (const PoolQueue::Slot& slot : q.slots) {
      if (!slot.method.empty()) core::Log(pool_->name + ": call " + slot.method + " is still running");
    }
  }
  return left;
}

size_t CallRunner::Workers() const {
  std::lock_guard<std::mutex> lock(pool_->q->mu);
  return pool_->q->threads;
}

size_t CallRunner::WorkersMade() const {
  std::lock_guard<std::mutex> lock(pool_->q->mu);
  return pool_->q->made;
}

}  // namespace varnel::rpccall
