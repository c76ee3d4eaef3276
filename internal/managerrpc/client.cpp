/*
 * Makes the manager service's calls over a gRPC channel, with one function generated for each
 * entry of the method table. A unary call sets up a fresh gRPC context, ties it to the caller's
 * context so that cancellation carries over, waits, and turns the status into an error. A
 * streaming call returns an object that owns its gRPC context and must finish the call exactly
 * once, by reading to the end or by being destroyed. A context that has already ended is refused
 * before anything is sent. Messages are handled through protobuf's base class, so the unary path
 * is written once for all types.
 */
#include "internal/managerrpc/client.h"

#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "api/rpc/manager.pb.h"
#include "internal/managerrpc/errors.h"
#include "internal/rpccall/client_call.h"

namespace varnel::managerrpc {

namespace gp = google::protobuf;
namespace v1 = rpc::v1;

Metadata BearerMetadata(std::string_view key) {
  // An empty key means no header at all, not a "Bearer " with nothing after it.
  if (key.empty()) return {};
  return {{"authorization", "Bearer " + std::string(key)}};
}

namespace {

using rpccall::WaitForCall;
using rpccall::CallError;
using rpccall::CancelOnDone;
using rpccall::ContextError;

// The call's settings: the context's deadline, the connection's metadata unless the call gives its
// own entries of a key, then the call's metadata.
void Prepare(grpc::ClientContext& cc, const core::Context& ctx, const Metadata& conn,
             const CallOptions& options) {
  // All settings go in before the call starts; gRPC does not apply later changes to a running
  // call.
  rpccall::SetDeadline(&cc, ctx);
  for (const auto& [key, value] : conn) {
    // Replacement is by key, not by entry: with a=1 on the connection and a=2, a=3 on the call,
    // the server gets 2 and 3. Keys are compared byte for byte.
    bool replaced = false;
    for (const auto& own : options.metadata) replaced = replaced || own.first == key;
    if (!replaced) cc.AddMetadata(key, value);
  }
  for (const auto& [key, value] : options.metadata) cc.AddMetadata(key, value);
  cc.set_wait_for_ready(options.wait_for_ready);
}

Metadata Collect(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [key, value] : md) {
    // The string_refs point into memory of the gRPC context. Copying lets the result outlive the
    // stream, and a repeated key keeps one entry per value.
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// The parts every stream holds: the call's context and its cancellation. Members are destroyed in
// reverse order, so the gRPC stream (declared by the user after this) goes before the context.
struct StreamCall {
  StreamCall(const core::Context& c, const Connection& conn, const CallOptions& options)
      : ctx(c), cancel(ctx, &cc) {
    // Both stream classes declare their StreamCall first, so the deadline and metadata are in
    // place before their constructors start the call.
    Prepare(cc, ctx, conn.metadata, options);
  }
  core::Context ctx;
  grpc::ClientContext cc;
  // Declared after cc, so it is destroyed first and does not act on a context that is gone.
  CancelOnDone cancel;
};

// A stream of requests with one answer. finished_ is a plain flag, so Send and CloseAndRecv must
// not run at the same time.
template <class Request, class Response>
class ClientStream final : public ClientStreamingClient<Request, Response> {
 public:
  ClientStream(const Connection& conn, const char* path, const core::Context& ctx,
               const CallOptions& options)
      : call_(ctx, conn, options),
        writer_(grpc::internal::ClientWriterFactory<gp::Message>::Create(
            conn.channel.get(), grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::CLIENT_STREAMING),
            &call_.cc, static_cast<gp::Message*>(&response_))) {}

  ~ClientStream() override {
    // gRPC needs the call finished before its context goes. Cancelling first keeps Finish from
    // waiting for a server that still expects frames.
    if (!finished_) {
      call_.cc.TryCancel();
      writer_->Finish();
    }
  }

  core::Error Send(const Request& frame) override {
    // A failed write says only that the call is over. The reason is in the status, which
    // CloseAndRecv fetches.
    if (finished_ || !writer_->Write(frame)) return ErrEndOfStream();
    return {};
  }

  core::Result<Response> CloseAndRecv() override {
    // Finish may run once per call, and the response has been moved out after a success, so a
    // second call is refused.
    if (finished_) return StatusError(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the stream is closed"));
    // The result is ignored because a failure here also shows in the status from Finish.
    writer_->WritesDone();
    const grpc::Status status = writer_->Finish();
    // Set before the error check, so the destructor does not finish a failed call again.
    finished_ = true;
    if (core::Error err = CallError(status, call_.ctx)) return err;
    return std::move(response_);
  }

  Metadata Header() override {
    // Blocks until the server's headers arrive; the context has no initial metadata to give before
    // that.
    writer_->WaitForInitialMetadata();
    return Collect(call_.cc.GetServerInitialMetadata());
  }
  // Trailing metadata comes with the status, so it is available only after CloseAndRecv.
  Metadata Trailer() override { return Collect(call_.cc.GetServerTrailingMetadata()); }

 private:
  StreamCall call_;
  // The writer holds the address of this member and of the context in call_. Both are declared
  // before it, and the object must stay where it was built.
  Response response_;
  std::unique_ptr<grpc::ClientWriter<gp::Message>> writer_;
  bool finished_ = false;
};

// One task may send while another receives. The final status is fetched once and kept, under
// finish_mu_.
template <class Request, class Response>
class BidiStream final : public BidiStreamingClient<Request, Response> {
 public:
  BidiStream(const Connection& conn, const char* path, const core::Context& ctx, const CallOptions& options)
      : call_(ctx, conn, options),
        stream_(grpc::internal::ClientReaderWriterFactory<gp::Message, gp::Message>::Create(
            conn.channel.get(), grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::BIDI_STREAMING),
            &call_.cc)) {}

  ~BidiStream() override {
    std::lock_guard<std::mutex> lock(finish_mu_);
    // An empty status_ means that no Recv has seen the end, so the call is cancelled and finished
    // here.
    if (!status_) {
      call_.cc.TryCancel();
      stream_->Finish();
    }
  }

  core::Error Send(const Request& frame) override {
    if (!stream_->Write(frame)) return ErrEndOfStream();
    return {};
  }

  core::Result<Response> Recv() override {
    Response frame;
    if (stream_->Read(&frame)) return frame;
    std::lock_guard<std::mutex> lock(finish_mu_);
    // A failed read means no more frames; Finish tells why. Keeping the status lets a repeated
    // Recv report the same end without a second Finish.
    if (!status_) status_ = stream_->Finish();
    if (status_->ok()) return ErrEndOfStream();
    return CallError(*status_, call_.ctx);
  }

  core::Error CloseSend() override {
    // Closes only the sending side; Recv can still deliver the frames the server has left to send.
    if (!stream_->WritesDone()) return ErrEndOfStream();
    return {};
  }

  Metadata Header() override {
    stream_->WaitForInitialMetadata();
    return Collect(call_.cc.GetServerInitialMetadata());
  }
  Metadata Trailer() override { return Collect(call_.cc.GetServerTrailingMetadata()); }

 private:
  StreamCall call_;
  std::unique_ptr<grpc::ClientReaderWriter<gp::Message, gp::Message>> stream_;
  std::mutex finish_mu_;
  std::optional<grpc::Status> status_;
};

// The method's full path. The table's paths are string literals, so data() is a terminated string
// that lives forever; a name the table lacks does not compile.
constexpr const char* PathOf(std::string_view name) {
  return rpcmeta::FindMethodByName(name)->path.data();
}

// kPath is constexpr, which forces the path lookup to happen during compilation. On an error the
// partly filled response is dropped.
#define VARNEL_MANAGERRPC_CALL_kUnary(Name, Request, Response)                               \
  core::Result<v1::Response> Name(const core::Context& ctx, const v1::Request& request,      \
                                  const CallOptions& options) override {                     \
    static constexpr const char* kPath = PathOf(#Name);                                      \
    v1::Response response;                                                                   \
    if (core::Error err = Unary(ctx, kPath, request, &response, options)) return err;        \
    return response;                                                                         \
  }
// Opening fails only for a context that has ended. Other failures, even an unreachable server,
// come out of the returned stream.
#define VARNEL_MANAGERRPC_CALL_kClientStreaming(Name, Request, Response)                       \
  core::Result<std::unique_ptr<Name##Client>> Name(const core::Context& ctx,                  \
                                                   const CallOptions& options) override {     \
    static constexpr const char* kPath = PathOf(#Name);                                        \
    if (ctx.Done()) return ContextError(ctx);                                                  \
    return std::unique_ptr<Name##Client>(                                                      \
        new ClientStream<v1::Request, v1::Response>(conn_, kPath, ctx, options));             \
  }
#define VARNEL_MANAGERRPC_CALL_kBidiStreaming(Name, Request, Response)                         \
  core::Result<std::unique_ptr<Name##Client>> Name(const core::Context& ctx,                  \
                                                   const CallOptions& options) override {     \
    static constexpr const char* kPath = PathOf(#Name);                                        \
    if (ctx.Done()) return ContextError(ctx);                                                  \
    return std::unique_ptr<Name##Client>(                                                      \
        new BidiStream<v1::Request, v1::Response>(conn_, kPath, ctx, options));               \
  }
#define VARNEL_MANAGERRPC_CALL(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_CALL_##Kind(Name, Request, Response)

// Holds no state for a single call, so several tasks can share one client.
class Client final : public ManagerServiceClient {
 public:
  explicit Client(Connection conn) : conn_(std::move(conn)) {}

  VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_CALL)

 private:
  core::Error Unary(const core::Context& ctx, const char* path, const gp::Message& request,
                    gp::Message* response, const CallOptions& options) {
    if (ctx.Done()) return ContextError(ctx);
    grpc::ClientContext cc;
    Prepare(cc, ctx, conn_.metadata, options);
    grpc::Status status;
    {
      // The inner scope ends the tie to the caller's context as soon as the call is over, while cc
      // still exists.
      CancelOnDone cancel(ctx, &cc);
      const grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
      // WaitForCall gets the same call in two forms, one blocking and one with a completion
      // callback. Both use cc, request and response in place, so these must live until the call
      // has ended.
      status = WaitForCall(
          in_flight_,
          [&] {
            return grpc::internal::BlockingUnaryCall<gp::Message, gp::Message, gp::MessageLite, gp::MessageLite>(
                conn_.channel.get(), method, &cc, request, response);
          },
          [&](std::function<void(grpc::Status)> done) {
            grpc::internal::CallbackUnaryCall<gp::Message, gp::Message, gp::MessageLite, gp::MessageLite>(
                conn_.channel.get(), method, &cc, &request, response, std::move(done));
          });
    }
    return CallError(status, ctx);
  }

  Connection conn_;
  rpccall::CallsInFlight in_flight_;
};

#undef VARNEL_MANAGERRPC_CALL
#undef VARNEL_MANAGERRPC_CALL_kUnary
#undef VARNEL_MANAGERRPC_CALL_kClientStreaming
#undef VARNEL_MANAGERRPC_CALL_kBidiStreaming

}  // namespace

// The defaults ignore their arguments and touch no channel, so a fake needs to override only the
// operations its test uses.
#define VARNEL_MANAGERRPC_DEFAULT_kUnary(Name, Request, Response)                                \
  core::Result<v1::Response> UnimplementedManagerServiceClient::Name(                           \
      const core::Context&, const v1::Request&, const CallOptions&) {                           \
    return StatusError(UnimplementedStatus(#Name));                                                                \
  }
#define VARNEL_MANAGERRPC_DEFAULT_kClientStreaming(Name, Request, Response)                      \
  core::Result<std::unique_ptr<Name##Client>> UnimplementedManagerServiceClient::Name(          \
      const core::Context&, const CallOptions&) {                                                \
    return StatusError(UnimplementedStatus(#Name));                                                                \
  }
// Both streaming kinds share this signature; the name pasted before Client picks the stream type.
#define VARNEL_MANAGERRPC_DEFAULT_kBidiStreaming VARNEL_MANAGERRPC_DEFAULT_kClientStreaming
#define VARNEL_MANAGERRPC_DEFAULT(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_DEFAULT_##Kind(Name, Request, Response)
VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_DEFAULT)
#undef VARNEL_MANAGERRPC_DEFAULT
#undef VARNEL_MANAGERRPC_DEFAULT_kUnary
#undef VARNEL_MANAGERRPC_DEFAULT_kClientStreaming
#undef VARNEL_MANAGERRPC_DEFAULT_kBidiStreaming

std::unique_ptr<ManagerServiceClient> NewManagerServiceClient(Connection conn) {
  return std::make_unique<Client>(std::move(conn));
}

}  // namespace varnel::managerrpc
