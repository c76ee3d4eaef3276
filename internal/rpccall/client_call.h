// The client half of a call as every gRPC binding of the system makes it: the caller's context
// becomes the call's deadline and its end cancels the call, and a call that the context ended
// reports the context's own reason in the form of a call status.
#pragma once

#include <atomic>
#include <functional>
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

// The calls a client has in flight, for the choice of how its next call waits (WaitForCall).
struct CallsInFlight {
  std::atomic<int> n{0};
};

// Makes a unary call and waits for its status, in one of two ways. While the client has only a few
// calls in flight, blocking: the calling thread polls the call's own completion queue, the
// shortest wait for a lone call. Beyond that, through gRPC's callback API (callback begins the call
// with the completion it is given) with the calling thread asleep until the completion: a blocking
// call costs a client with many calls in flight several times the CPU of the call itself, as every
// waiting thread polls on its own.
grpc::Status WaitForCall(CallsInFlight& in_flight, const std::function<grpc::Status()>& blocking,
                         const std::function<void(std::function<void(grpc::Status)>)>& callback);

}  // namespace varnel::rpccall
