/*
 * Binds a gRPC client call to the caller's context. The context's remaining time becomes the
 * call's deadline, a callback on the context cancels the call early, and the final status is
 * translated back with the context's reason taking precedence where it ended the call. The
 * deadline has to be set before the call starts, as gRPC reads it then. Waiting is separate and
 * shares one counter per client, which picks between blocking and sleeping.
 */
#include "internal/rpccall/client_call.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <grpcpp/client_context.h>

#include "internal/rpcstatus/rpcstatus.h"

namespace varnel::rpccall {

core::Error ContextError(const core::Context& ctx) {
  const core::Error why = ctx.Err();
  const auto code = core::Is(why, core::ErrDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                               : grpc::StatusCode::CANCELLED;
  return rpcstatus::StatusError(grpc::Status(code, why ? why.message() : std::string()));
}

core::Error CallError(const grpc::Status& status, const core::Context& ctx) {
  if (status.ok()) return {};
  if (ctx.Done() && (status.error_code() == grpc::StatusCode::CANCELLED ||
                     status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return ContextError(ctx);
  }
  return rpcstatus::StatusError(status);
}

void SetDeadline(grpc::ClientContext* cc, const core::Context& ctx) {
  // What is left is a duration and gRPC wants a point in wall time: with 5 s left, the deadline is
  // now plus 5 s.
  if (auto left = ctx.Remaining()) {
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
}

// What the context's callback reaches the call through; the destructor disarms it.
struct CancelOnDone::Guard {
  std::mutex mu;
  grpc::ClientContext* call = nullptr;
};

CancelOnDone::CancelOnDone(const core::Context& ctx, grpc::ClientContext* cc) : guard_(std::make_shared<Guard>()) {
  // Set before registering, since a callback that ran at once would otherwise find null and cancel
  // nothing.
  guard_->call = cc;
  // Captures the shared guard, not this, so a late callback still finds a live mutex.
  registration_ = ctx.OnDone([guard = guard_] {
    std::lock_guard<std::mutex> lock(guard->mu);
    if (guard->call != nullptr) guard->call->TryCancel();
  });
}

CancelOnDone::~CancelOnDone() {
  {
    // Waits out a callback that is inside TryCancel.
    std::lock_guard<std::mutex> lock(guard_->mu);
    guard_->call = nullptr;
  }
  // Done with mu released, so a callback waiting for it can finish.
  registration_.reset();
}

namespace {

// Calls in flight up to which a call blocks: measured on loopback, a blocking call answers a lone
// caller in about half the time of a callback's hand-over, and costs more from about eight on.
constexpr int kBlockingUpTo = 8;

grpc::Status AwaitCallback(const std::function<void(std::function<void(grpc::Status)>)>& start) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
  };
  // Shared with the callback, which may still be unlocking mu when the waiter returns.
  auto outcome = std::make_shared<Outcome>();
  start([outcome](grpc::Status status) {
    std::lock_guard<std::mutex> lock(outcome->mu);
    outcome->status = std::move(status);
    outcome->done = true;
    outcome->cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(outcome->mu);
  // The predicate covers a completion that came before the wait, and spurious wake-ups.
  outcome->cv.wait(lock, [&] { return outcome->done; });
  return outcome->status;
}

}  // namespace

grpc::Status WaitForCall(CallsInFlight& in_flight, const std::function<grpc::Status()>& blocking,
                         const std::function<void(std::function<void(grpc::Status)>)>& callback) {
  // fetch_add returns the count before this call: 0 to 7 block, and a ninth concurrent call sees 8
  // and sleeps.
  const bool few = in_flight.n.fetch_add(1, std::memory_order_relaxed) < kBlockingUpTo;
  grpc::Status status = few ? blocking() : AwaitCallback(callback);
  in_flight.n.fetch_sub(1, std::memory_order_relaxed);
  return status;
}

}  // namespace varnel::rpccall
