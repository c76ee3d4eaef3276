#include <chrono>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "api/internalpb/records.h"
#include "api/internalpb/tallyd.grpc.pb.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/internalrpc/status.h"

namespace varnel::internalrpc {

namespace pb = varnel::internal::v1;

namespace {

// The status of a context that has ended, in the form of a call status.
core::Error ContextError(const core::Context& ctx) {
  const core::Error why = ctx.Err();
  const auto code = core::Is(why, core::ErrDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                               : grpc::StatusCode::CANCELLED;
  return StatusError(grpc::Status(code, why.message()));
}

// Cancels the call when the context ends. The callback may run on any thread at any time, so it
// reaches the ClientContext only through this guard, which the call disarms before it returns.
struct CancelGuard {
  std::mutex mu;
  grpc::ClientContext* call = nullptr;
};

class Client final : public RaftInternalClient {
 public:
  explicit Client(std::shared_ptr<grpc::ChannelInterface> conn)
      : stub_(pb::RaftInternal::NewStub(std::move(conn))) {}

#define VARNEL_RAFT_INTERNAL_CALL(N, Q, R)                                                         \
  core::Result<pb::R> N(const core::Context& ctx, const pb::Q& request,                            \
                        const CallOptions& options) override {                                     \
    return Call<pb::Q, pb::R>(ctx, request, options,                                               \
                              [this](grpc::ClientContext* cc, const pb::Q& req, pb::R* resp) {     \
                                return stub_->N(cc, req, resp);                                    \
                              });                                                                  \
  }
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_CALL)
#undef VARNEL_RAFT_INTERNAL_CALL

 private:
  template <class Req, class Resp, class Invoke>
  core::Result<Resp> Call(const core::Context& ctx, const Req& request, const CallOptions& options,
                          Invoke invoke) {
    if (ctx.Done()) return ContextError(ctx);
    if (core::Error err = internalpb::CheckEncodable(request)) {
      return StatusError(grpc::Status(grpc::StatusCode::INTERNAL, "encoding request: " + err.message()));
    }
    grpc::ClientContext cc;
    if (auto left = ctx.Remaining()) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
    }
    for (const auto& [key, value] : options.metadata) cc.AddMetadata(key, value);
    if (options.credentials) cc.set_credentials(options.credentials);
    cc.set_wait_for_ready(options.wait_for_ready);

    auto guard = std::make_shared<CancelGuard>();
    guard->call = &cc;
    auto registration = ctx.OnDone([guard] {
      std::lock_guard<std::mutex> lock(guard->mu);
      if (guard->call != nullptr) guard->call->TryCancel();
    });
    Resp response;
    grpc::Status status = invoke(&cc, request, &response);
    {
      std::lock_guard<std::mutex> lock(guard->mu);
      guard->call = nullptr;
    }
    registration.reset();
    if (status.ok()) return response;
    // A call that ended because the caller's context did reports the context's reason, whichever
    // of gRPC's deadline and the context's own timer came first.
    if (ctx.Done() && (status.error_code() == grpc::StatusCode::CANCELLED ||
                       status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
      return ContextError(ctx);
    }
    return StatusError(status);
  }

  std::unique_ptr<pb::RaftInternal::Stub> stub_;
};

}  // namespace

std::unique_ptr<RaftInternalClient> NewRaftInternalClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_unique<Client>(std::move(conn));
}

}  // namespace varnel::internalrpc
