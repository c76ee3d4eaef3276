/*
 * Implements RaftInternalClient over a gRPC channel. A macro turns the method list into one
 * override per RPC, and these run through the Call template, which turns away ended contexts and
 * unencodable requests, prepares the gRPC context, waits for the answer and turns the outcome into
 * a core::Result. Calls on one client share its stub and its in_flight_ record, which is handed to
 * rpccall::WaitForCall each time.
 */
#include <grpcpp/grpcpp.h>

#include "api/internalpb/records.h"
#include "api/internalpb/tallyd.grpc.pb.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/internalrpc/status.h"
#include "internal/rpccall/client_call.h"

namespace varnel::internalrpc {

namespace pb = varnel::internal::v1;

namespace {

class Client final : public RaftInternalClient {
 public:
  explicit Client(std::shared_ptr<grpc::ChannelInterface> conn)
      : stub_(pb::RaftInternal::NewStub(std::move(conn))) {}

// Each override offers WaitForCall a blocking and a callback form of the same stub call. The
// callback form passes req and resp by address, so Call has to keep both alive until the wait is
// over.
#define VARNEL_RAFT_INTERNAL_CALL(N, Q, R)                                                         \
  core::Result<pb::R> N(const core::Context& ctx, const pb::Q& request,                            \
                        const CallOptions& options) override {                                     \
    return Call<pb::Q, pb::R>(ctx, request, options,                                               \
                              [this](grpc::ClientContext* cc, const pb::Q& req, pb::R* resp) {     \
                                return rpccall::WaitForCall(                                       \
                                    in_flight_, [&] { return stub_->N(cc, req, resp); },           \
                                    [&](std::function<void(grpc::Status)> done) {                  \
                                      stub_->async()->N(cc, &req, resp, std::move(done));          \
                                    });                                                            \
                              });                                                                  \
  }
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_CALL)
#undef VARNEL_RAFT_INTERNAL_CALL

 private:
  template <class Req, class Resp, class Invoke>
  core::Result<Resp> Call(const core::Context& ctx, const Req& request, const CallOptions& options,
                          Invoke invoke) {
    if (ctx.Done()) return rpccall::ContextError(ctx);
    if (core::Error err = internalpb::CheckEncodable(request)) {
      return StatusError(grpc::Status(grpc::StatusCode::INTERNAL, "encoding request: " + err.message()));
    }
    // A grpc::ClientContext serves a single RPC, so each call builds its own. Deadline, metadata
    // and credentials must be set before the RPC starts.
    grpc::ClientContext cc;
    rpccall::SetDeadline(&cc, ctx);
    for (const auto& [key, value] : options.metadata) cc.AddMetadata(key, value);
    if (options.credentials) cc.set_credentials(options.credentials);
    cc.set_wait_for_ready(options.wait_for_ready);

    Resp response;
    grpc::Status status;
    {
      // Lives only in the inner block: it holds a pointer to cc, and is gone before the status is
      // judged.
      rpccall::CancelOnDone cancel(ctx, &cc);
      status = invoke(&cc, request, &response);
    }
    if (core::Error err = rpccall::CallError(status, ctx)) return err;
    return response;
  }

  std::unique_ptr<pb::RaftInternal::Stub> stub_;
  rpccall::CallsInFlight in_flight_;
};

}  // namespace

std::unique_ptr<RaftInternalClient> NewRaftInternalClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_unique<Client>(std::move(conn));
}

}  // namespace varnel::internalrpc
