#include "internal/rpccall/server_call.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>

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
// them, or the last one out would wait for itself).
struct PoolQueue {
  struct Job {
    std::string method;
    std::function<grpc::Status()> work;
    std::function<void(const grpc::Status&)> finish;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;  // each taken by one of the idle workers: never longer than `idle`
  std::multiset<std::string> busy;  // the methods being served, for the report of a stubborn one
  size_t idle = 0;
  size_t threads = 0;
  size_t made = 0;
  bool stopping = false;

  // Serves job, then whatever calls are handed over, until it is idle too long or the runner
  // stops. Each call's closures are gone before the worker counts as idle again, so that a call
  // never outlives the pool's end.
  void Serve(Job job, std::chrono::nanoseconds wait) {
    for (;;) {
      const std::string method = job.method;
      {
        Job now = std::move(job);
        now.finish(Guarded(now.work));
      }
      std::unique_lock<std::mutex> lock(mu);
      busy.erase(busy.find(method));
      ++idle;
      cv.wait_for(lock, wait, [&] { return !queue.empty() || stopping; });
      --idle;
      if (queue.empty()) {
        --threads;
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
      busy.insert(job.method);
    }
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

// Hands job to an idle worker, or to a new one while the pool may grow.
core::Error Dispatch(CallRunner::Pool& pool, const RunnerOptions& options, const std::shared_ptr<PoolQueue::Job>& job) {
  PoolQueue& q = *pool.q;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.stopping) return core::WrapMessage(pool.name + ": stopping", core::ErrTaskGroupStopping());
    if (q.idle > q.queue.size()) {
      q.busy.insert(job->method);
      q.queue.push_back(std::move(*job));
      q.cv.notify_one();
      return {};
    }
    if (q.threads >= options.max_workers) {
      return core::Error::New(pool.name + ": all " + std::to_string(q.threads) + " workers busy");
    }
    ++q.threads;
    ++q.made;
    q.busy.insert(job->method);
  }
  // The job stays with this thread until the worker runs, so that a thread that cannot be made
  // leaves it here to be refused.
  core::Error err = pool.workers.Go(
      "worker", [q = pool.q, job, wait = options.idle](std::stop_token) { q->Serve(std::move(*job), wait); });
  if (err) {
    std::lock_guard<std::mutex> lock(q.mu);
    --q.threads;
    q.busy.erase(q.busy.find(job->method));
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
  if (!err) {
    auto job = std::make_shared<PoolQueue::Job>(PoolQueue::Job{std::string(method), std::move(work), finish});
    err = Dispatch(*pool_, options_, job);
  }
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
  }
  q.cv.notify_all();
  const size_t left = pool_->workers.Stop();
  if (left > 0) {
    std::lock_guard<std::mutex> lock(q.mu);
    for (const std::string& method : q.busy) core::Log(pool_->name + ": call " + method + " is still running");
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
