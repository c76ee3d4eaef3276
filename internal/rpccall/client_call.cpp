#include "internal/rpccall/client_call.h"

#include <chrono>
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
  guard_->call = cc;
  registration_ = ctx.OnDone([guard = guard_] {
    std::lock_guard<std::mutex> lock(guard->mu);
    if (guard->call != nullptr) guard->call->TryCancel();
  });
}

CancelOnDone::~CancelOnDone() {
  {
    std::lock_guard<std::mutex> lock(guard_->mu);
    guard_->call = nullptr;
  }
  registration_.reset();
}

}  // namespace varnel::rpccall
