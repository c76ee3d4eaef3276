// The one call runner of the system's gRPC service bindings (RaftInternal, ManagerService): what a
// server call goes through between gRPC and the binding's operation.
//
// A unary call, in order:
//   - its context: a core::Context that ends (canceled) when the client cancels, the server
//     cancels the call or the runner stops, and at the call's deadline (deadline exceeded). gRPC
//     cancels a call at its deadline too, and its timer may fire a moment before the context's own;
//     such a cancellation is held back, so that the operation learns that the deadline passed;
//   - the request is decoded on gRPC's thread: a body that does not decode ends the call with
//     Internal "decoding request: <cause>" (the cause's own status code, when it carries one) and
//     nothing else runs;
//   - the operation runs on a worker of its own, so that an operation that waits (a Raft apply, a
//     console tunnel) never holds one of gRPC's few callback threads. Workers are threads of the
//     runner's core::TaskGroup, kept in a pool: a call takes an idle one, or a new one while
//     fewer than RunnerOptions::max_workers run, and never waits behind another call; a worker
//     idle for RunnerOptions::idle ends. An operation that its binding places inline, because it
//     never waits (a read of state at hand), runs on gRPC's thread instead and saves the
//     hand-over; a stopping runner refuses it as it refuses a worker;
//   - an OK operation's response is encoded: a failure answers Internal "encoding response:
//     <cause>" instead of sending what no peer could read;
//   - the call ends with the status.
// An operation (or decoder, or encoder) that throws ends its call with Unknown and the exception's
// text ("unknown exception" for one that is not a std::exception). A call that gets no worker (none
// idle and the pool full, or a thread that cannot be made) fails, never the process:
// ResourceExhausted "no thread for the call", or Unavailable with the group's "<name>: stopping"
// once the runner has begun to stop.
//
// A stream call is driven by its binding, which takes the same pieces from here: the call's
// context (ContextFor), the cancellation rule (OnCallCancelled, CallEndedError) and the worker
// (Start).
//
// The runner's owner (a binding's registered service) must outlive the gRPC server it serves:
// gRPC's shutdown waits for every call to end, and the runner's destruction then joins the
// workers, which are past their call's end by that time. All members are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/task_group.h"

namespace grpc {
class ByteBuffer;
class CallbackServerContext;
class ServerContextBase;
class ServerUnaryReactor;
}  // namespace grpc

namespace varnel::rpccall {

// The values the client sent under a metadata key (lower case), in the order it sent them; empty
// without a server context.
std::vector<std::string> MetadataValues(const grpc::ServerContextBase* server, std::string_view key);

// What gRPC's report that the call was cancelled does to the call's context: it ends it (canceled),
// unless the call's deadline is at most a moment away; the context's own timer then ends it as
// deadline exceeded.
void OnCallCancelled(const grpc::CallbackServerContext* sc, const core::CancelFunc& cancel);

// Why a call that gRPC reports as cancelled ended, in the texts of an ended context and carrying
// the matching status code: DeadlineExceeded "context deadline exceeded" near or past the call's
// deadline, else Canceled "context canceled".
core::Error CallEndedError(const grpc::CallbackServerContext* sc);

// Runs fn and gives its status; an escaping exception becomes Unknown with its text.
grpc::Status Guarded(const std::function<grpc::Status()>& fn);

// The status of a call whose worker did not start, for the error of the attempt: Unavailable with
// the error's text when the runner is stopping (core::ErrTaskGroupStopping), else
// ResourceExhausted "no thread for the call".
grpc::Status WorkerFailure(const core::Error& err);

// A unary call as its binding describes it: one object per call, used by one thread at a time.
class UnaryCall {
 public:
  virtual ~UnaryCall() = default;
  // Decodes the request body into the call's request. The error's text follows "decoding
  // request: ".
  virtual core::Error Decode(const grpc::ByteBuffer& body) = 0;
  // The operation, behind the binding's interceptor, with the call's context.
  virtual grpc::Status Run(const core::Context& ctx) = 0;
  // Encodes the response of an OK run into *answer. The error's text follows "encoding response: ".
  virtual core::Error Encode(grpc::ByteBuffer* answer) = 0;
};

struct RunnerOptions {
  // Asked before each worker starts, with the call's full method path; an error stands for a
  // worker that cannot start. None in production: the seam through which tests make a worker
  // fail to start.
  std::function<core::Error(std::string_view method)> before_start;
  // The most workers at once: calls beyond it (all of them busy) are refused as a full pool.
  size_t max_workers = 4096;
  // How long a worker waits for another call before it ends.
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
};

class CallRunner {
 public:
  // name prefixes the log lines of the runner's group ("RaftInternal", "ManagerService").
  explicit CallRunner(std::string name, RunnerOptions options = {});
  ~CallRunner();  // Stop()
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Where a unary call's operation runs: on a worker (one that may wait), or inline on gRPC's
  // thread (one that never waits).
  enum class Placement { kWorker, kInline };

  // Serves one unary call of gRPC's raw callback API: body and answer are gRPC's, method is the
  // call's full path. Returns the call's reactor for gRPC to hold.
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* body,
                                  grpc::ByteBuffer* answer, std::string_view method,
                                  std::unique_ptr<UnaryCall> call, Placement placement = Placement::kWorker);

  // A new call's context and its cancellation, as described above. The caller ends it (cancel)
  // once the operation is over, which also releases its deadline's timer.
  std::pair<core::Context, core::CancelFunc> ContextFor(const grpc::CallbackServerContext* sc) const;

  // Runs work on a worker of its own and hands its status (Guarded) to finish on that worker. When
  // no worker starts, finish gets WorkerFailure at once, on this thread.
  void Start(std::string_view method, std::function<grpc::Status()> work,
             std::function<void(const grpc::Status&)> finish);

  // Ends every call's context, refuses new workers and waits (the group's grace) for the running
  // ones. Returns how many were left running, each logged.
  size_t Stop();

  // Workers running now (busy or idle), and made since the runner began.
  size_t Workers() const;
  size_t WorkersMade() const;

  struct Pool;

 private:
  RunnerOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace varnel::rpccall
