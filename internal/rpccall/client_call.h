// The client half of a call as every gRPC binding of the system makes it: the caller's context
// becomes the call's deadline and its end cancels the call, and a call that the context ended
// reports the context's own reason in the form of a call status.
#pragma once

#include <memory>

#include <grpcpp/support/status.h>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace varnel::rpccall {

// The error of a call that ctx ended, as a call status: "rpc error: code = Canceled desc = context
// canceled" or "rpc error: code = DeadlineExceeded desc = context deadline exceeded", carrying the
// code. For a context that has not ended: Canceled with the empty text.
core::Error ContextError(const core::Context& ctx);

// A finished call's error: the empty error for OK; ContextError when ctx has ended and the status
// is Canceled or DeadlineExceeded (whichever of gRPC's deadline and the context's own timer came
// first); else the status as rpcstatus::StatusError forms it.
core::Error CallError(const grpc::Status& status, const core::Context& ctx);

// Sets cc's deadline to ctx's, when it has one.
void SetDeadline(grpc::ClientContext* cc, const core::Context& ctx);

// Cancels cc when ctx ends, for as long as this object lives; cc must outlive it. The context's
// end may come on any thread at any time; once the destructor has returned, cc is not touched.
class CancelOnDone {
 public:
  CancelOnDone(const core::Context& ctx, grpc::ClientContext* cc);
  ~CancelOnDone();
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct Guard;
  std::shared_ptr<Guard> guard_;
  std::shared_ptr<void> registration_;
};

}  // namespace varnel::rpccall
