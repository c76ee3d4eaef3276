// The server half of the ManagerService binding: the contract an implementation fulfils
// (ManagerServiceServer), the base that answers every operation an implementation leaves out
// (UnimplementedManagerServiceServer), and the registration of an implementation on a gRPC server
// behind optional unary and stream interceptors.
//
// What a call goes through, in order:
//   unary:  the request is decoded into a new message of the method's request type (a body that
//           does not decode ends the call with Internal "decoding request: ..." and nothing else
//           runs, the interceptor included); the unary interceptor, when there is one, with the
//           full method path; the implementation's operation.
//   stream: the stream interceptor, when there is one, with the full method path and the stream
//           flags, before any frame has been read; the implementation's operation, which reads
//           and writes the frames itself.
// The statuses of the interceptors and the operations reach the client unchanged; the in-band
// `error` of a response is not looked at. An operation (or interceptor) that throws ends its call
// with Unknown and the exception's text.
//
// Calls go through the system's one call runner (internal/rpccall/server_call.h): every call runs
// on a worker thread of its own, owned by the registered service, so operations and interceptors
// are entered concurrently. Each call gets a CallContext whose core::Context ends when the client
// cancels or the server cancels the call at shutdown (canceled), and when the call's deadline
// passes (deadline exceeded, also where gRPC's own cancellation at the deadline comes first). A
// call whose worker cannot start fails with ResourceExhausted "no thread for the call" while the
// server goes on.
//
// The request and response types are only forward declared here; an implementation includes
// "api/rpc/manager.pb.h" in its own sources.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/managerrpc/messages_fwd.h"
#include "internal/rpccall/server_call.h"
#include "internal/rpcmeta/methods.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace grpc {
class ServerBuilder;
class ServerContextBase;
class Service;
}  // namespace grpc

namespace varnel::managerrpc {

// What an operation and an interceptor know of their call.
struct CallContext {
  // Ends (canceled) when the client cancels or the server cancels the call, and at the call's
  // deadline (deadline exceeded).
  core::Context ctx;
  // The call as gRPC serves it: incoming metadata, peer, outgoing header and trailer metadata.
  // Valid until the operation returns. Null when an operation is called directly, as tests do.
  grpc::ServerContextBase* server = nullptr;
  // The method's full path, "/varnel.rpc.v1.ManagerService/CreateVM"; empty when called directly.
  std::string_view full_method;
  // What an interceptor adds for the operation (keeperd puts the caller's API-key id here).
  std::map<std::string, std::string, std::less<>> values;
};

// The values the client sent under a metadata key (lower case), in the order it sent them; empty
// without a server context.
std::vector<std::string> MetadataValues(const CallContext& call, std::string_view key);

// The transport's stream of one stream call, untyped. One task may receive while one other task
// sends; two tasks must not both send, nor both receive.
//
// The stream belongs to its call, which ends when the operation returns. Tasks of the operation may
// keep receiving or sending past that point (a console tunnel's copy from the client, say) as long
// as they hold a copy of the typed stream, which keeps the stream alive: a receive or send that is
// waiting when the call ends, or starts afterwards, fails with Canceled "context canceled".
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const CallContext& call() const = 0;
  // Replaces the call context: what a stream interceptor does, before it calls the handler, to
  // hand on what it adds.
  virtual void set_call(CallContext call) = 0;
  // Reads the next frame into *message (which must be of the method's request type). Returns
  // ErrEndOfStream() once the client has ended its sending side; a failure carrying a status code
  // when the call has ended otherwise (Canceled "context canceled", DeadlineExceeded "context
  // deadline exceeded") or the frame does not decode (Internal "decoding request: ...").
  virtual core::Error RecvMsg(google::protobuf::Message* message) = 0;
  // Sends one frame. On a client-streaming call this is the one answer: it leaves when the operation
  // returns OK, and a second one is refused.
  virtual core::Error SendMsg(const google::protobuf::Message& message) = 0;
  // Counted by every typed stream over this one for as long as it exists. The binding's streams
  // live until the last count is gone; a stream of another kind (a test's) may ignore them.
  virtual void Retain() {}
  virtual void Release() {}
};

// What the typed streams share: a counted reference to the untyped stream.
class StreamRef {
 public:
  explicit StreamRef(ServerStream& stream) : stream_(&stream) { stream_->Retain(); }
  StreamRef(const StreamRef& other) : stream_(other.stream_) { stream_->Retain(); }
  StreamRef& operator=(const StreamRef& other) {
    other.stream_->Retain();
    stream_->Release();
    stream_ = other.stream_;
    return *this;
  }
  ~StreamRef() { stream_->Release(); }

  const CallContext& call() const { return stream_->call(); }
  ServerStream& stream() const { return *stream_; }

 private:
  ServerStream* stream_;
};

// The typed stream of a client-streaming method (UploadISO, ReceiveJailTemplate,
// ReceiveVMSnapshot): receive the frames until ErrEndOfStream(), then answer once.
template <class Request, class Response>
class ClientStreamingServer : public StreamRef {
 public:
  using StreamRef::StreamRef;
  core::Error Recv(Request* request) { return stream().RecvMsg(request); }
  core::Error SendAndClose(const Response& response) { return stream().SendMsg(response); }
};

// The typed stream of the bidirectional method (ProxyVMConsole): frames both ways, independently.
template <class Request, class Response>
class BidiStreamingServer : public StreamRef {
 public:
  using StreamRef::StreamRef;
  core::Error Recv(Request* request) { return stream().RecvMsg(request); }
  core::Error Send(const Response& response) { return stream().SendMsg(response); }
};

#define VARNEL_MANAGERRPC_STREAM_ALIAS_kUnary(Name, Request, Response)
#define VARNEL_MANAGERRPC_STREAM_ALIAS_kClientStreaming(Name, Request, Response) \
  using Name##Server = ClientStreamingServer<rpc::v1::Request, rpc::v1::Response>;
#define VARNEL_MANAGERRPC_STREAM_ALIAS_kBidiStreaming(Name, Request, Response) \
  using Name##Server = BidiStreamingServer<rpc::v1::Request, rpc::v1::Response>;
#define VARNEL_MANAGERRPC_STREAM_ALIAS(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_STREAM_ALIAS_##Kind(Name, Request, Response)
// UploadISOServer, ProxyVMConsoleServer, ReceiveJailTemplateServer, ReceiveVMSnapshotServer.
VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_STREAM_ALIAS)
#undef VARNEL_MANAGERRPC_STREAM_ALIAS
#undef VARNEL_MANAGERRPC_STREAM_ALIAS_kUnary
#undef VARNEL_MANAGERRPC_STREAM_ALIAS_kClientStreaming
#undef VARNEL_MANAGERRPC_STREAM_ALIAS_kBidiStreaming

// Declares one operation per method. A unary operation fills *response and returns OK, or returns
// a failure status (the response is then not sent). A stream operation returns the call's status.
#define VARNEL_MANAGERRPC_OPERATION_kUnary(Name, Request, Response, Tail)                   \
  virtual grpc::Status Name(const CallContext& call, const rpc::v1::Request& request,      \
                            rpc::v1::Response* response) Tail;
#define VARNEL_MANAGERRPC_OPERATION_kClientStreaming(Name, Request, Response, Tail) \
  virtual grpc::Status Name(Name##Server& stream) Tail;
#define VARNEL_MANAGERRPC_OPERATION_kBidiStreaming(Name, Request, Response, Tail) \
  virtual grpc::Status Name(Name##Server& stream) Tail;

class UnimplementedManagerServiceServer;

// The contract: the 129 operations in declaration order. Its only constructor is reserved to
// UnimplementedManagerServiceServer, so every implementation carries the default answers inside
// itself and overrides what it serves.
class ManagerServiceServer {
 public:
  virtual ~ManagerServiceServer() = default;

#define VARNEL_MANAGERRPC_PURE(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_OPERATION_##Kind(Name, Request, Response, = 0)
  VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_PURE)
#undef VARNEL_MANAGERRPC_PURE

 private:
  friend class UnimplementedManagerServiceServer;
  ManagerServiceServer() = default;
};

// The default answers: status Unimplemented (12) with "method <Name> not implemented"; a stream
// operation neither reads nor writes its stream.
class UnimplementedManagerServiceServer : public ManagerServiceServer {
 public:
#define VARNEL_MANAGERRPC_DEFAULT(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_OPERATION_##Kind(Name, Request, Response, override)
  VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_DEFAULT)
#undef VARNEL_MANAGERRPC_DEFAULT
};

#undef VARNEL_MANAGERRPC_OPERATION_kUnary
#undef VARNEL_MANAGERRPC_OPERATION_kClientStreaming
#undef VARNEL_MANAGERRPC_OPERATION_kBidiStreaming

// What a unary interceptor learns of the call besides its context and request.
struct UnaryServerInfo {
  ManagerServiceServer* server;  // the registered implementation
  std::string_view full_method;  // "/varnel.rpc.v1.ManagerService/CreateVM"
};

// Calls the implementation's operation of the call's method. It accepts only the method's own
// request and response types; any other answers Internal "ManagerService/<Name>: handler got
// request type <type>" (or "response type").
using UnaryHandler = std::function<grpc::Status(const CallContext& call,
                                                const google::protobuf::Message& request,
                                                google::protobuf::Message* response)>;

// Runs around every unary call, after the request has been decoded: it may refuse the call with a
// status of its own (the operation is then not entered) or pass it on to the handler, with the
// same or another context. What it returns is the call's status; on OK the response it was given
// is sent, so it hands that same response to the handler.
using UnaryServerInterceptor = std::function<grpc::Status(
    const CallContext& call, const google::protobuf::Message& request,
    google::protobuf::Message* response, const UnaryServerInfo& info, const UnaryHandler& handler)>;

// What a stream interceptor learns of the call.
struct StreamServerInfo {
  std::string_view full_method;  // "/varnel.rpc.v1.ManagerService/UploadISO"
  bool is_client_stream;         // set for all four stream methods
  bool is_server_stream;         // set for ProxyVMConsole alone
};

// Calls the implementation's operation of the call's method with the given stream.
using StreamHandler = std::function<grpc::Status(ManagerServiceServer* server, ServerStream& stream)>;

// Runs around every stream call before any frame has been read: it may refuse the call or go on by
// calling the handler with the stream, after set_call when it adds to the call context.
using StreamServerInterceptor = std::function<grpc::Status(
    ManagerServiceServer* server, ServerStream& stream, const StreamServerInfo& info,
    const StreamHandler& handler)>;

struct ServerInterceptors {
  UnaryServerInterceptor unary;    // none: unary calls go straight to the operation
  StreamServerInterceptor stream;  // none: stream calls go straight to the operation
};

// Registers the service (its name and the 129 methods under their full paths) on the builder with
// the implementation behind the interceptors, and enables gRPC server reflection, so that standard
// tools can list and describe the service (reflection is then on for every server this process
// builds). Call it once, before the server is built. The returned service object owns the calls'
// workers and must outlive the server built from the builder; impl must too. Releasing it, after
// the server's shutdown, joins the workers. (A shared_ptr, so that holders need no gRPC header to
// release it.)
[[nodiscard]] std::shared_ptr<grpc::Service> RegisterManagerServiceServer(
    grpc::ServerBuilder& builder, ManagerServiceServer* impl, ServerInterceptors interceptors = {},
    rpccall::RunnerOptions options = {});

}  // namespace varnel::managerrpc
