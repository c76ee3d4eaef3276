// The client half of the ManagerService binding: one operation per method over a connection that
// the caller opened (address, TLS) and keeps. The binding adds no retry, no deadline and no
// wrapping of its own; what a call carries besides its request comes from the caller's context,
// the connection and the call's options.
//
// A unary operation gives the response, or an error and no response: the call's status as
// StatusError forms it ("rpc error: code = Unavailable desc = ..."), or the caller's context's own
// end ("rpc error: code = Canceled desc = context canceled", "... code = DeadlineExceeded desc =
// context deadline exceeded"). The in-band `error` of a response is not looked at. The context's
// deadline becomes the call's deadline and its end cancels the call.
//
// A stream operation opens the stream and gives the typed stream; nothing is sent until the caller
// sends its first frame. The stream carries the call: dropping it before its end cancels the call,
// so a transfer abandoned half-way is never taken by the server for a complete one.
//
// A client holds nothing but the connection and is safe for concurrent use by any number of tasks.
// A typed stream may have one sending task and one receiving task at the same time.
//
// The request and response types are only forward declared here; callers include
// "api/rpc/manager.pb.h".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/managerrpc/messages_fwd.h"
#include "internal/rpcmeta/methods.h"

namespace grpc {
class ChannelInterface;
}  // namespace grpc

namespace varnel::managerrpc {

// Call metadata, keys in lower case, in sending order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// An API key (or any bearer token) as call metadata: "authorization" with "Bearer " and the key;
// nothing at all for an empty key. It goes on plaintext and TLS connections alike, as metadata of
// each call (gRPC's call credentials refuse plaintext channels).
Metadata BearerMetadata(std::string_view key);

// What the binding calls over.
struct Connection {
  std::shared_ptr<grpc::ChannelInterface> channel;
  // Sent with every call: the connection's per-call credentials, BearerMetadata(api_key).
  Metadata metadata;
};

struct CallOptions {
  // Sent with this call. A key given here replaces the connection's entries of that key for this
  // call, so that a call can authenticate with another key than its connection's.
  Metadata metadata;
  // Wait for the connection to become ready instead of failing at once while it is not.
  bool wait_for_ready = false;
};

// The typed stream of a client-streaming method (UploadISO, ReceiveJailTemplate,
// ReceiveVMSnapshot): send the frames (metadata first, then chunks), then close the sending side
// and receive the one answer.
template <class Request, class Response>
class ClientStreamingClient {
 public:
  virtual ~ClientStreamingClient() = default;
  // Sends one frame as given. ErrEndOfStream() when the call has already ended (the server
  // answered early or the call failed); CloseAndRecv then gives the call's outcome.
  virtual core::Error Send(const Request& frame) = 0;
  // Ends the sending side and waits for the answer: the response, or the call's error and no
  // response. Call it once.
  virtual core::Result<Response> CloseAndRecv() = 0;
  // The server's header metadata; waits until the server has sent it or the call has ended.
  virtual Metadata Header() = 0;
  // The server's trailer metadata, after CloseAndRecv.
  virtual Metadata Trailer() = 0;
};

// The typed stream of the bidirectional method (ProxyVMConsole).
template <class Request, class Response>
class BidiStreamingClient {
 public:
  virtual ~BidiStreamingClient() = default;
  // Sends one frame as given. ErrEndOfStream() when the call has already ended; Recv then gives
  // the call's outcome.
  virtual core::Error Send(const Request& frame) = 0;
  // The next frame; ErrEndOfStream() when the server has ended the call with OK, else the call's
  // error, and no frame.
  virtual core::Result<Response> Recv() = 0;
  // Ends the sending side; frames from the server keep coming until it ends the call.
  virtual core::Error CloseSend() = 0;
  virtual Metadata Header() = 0;
  // After Recv has returned an error.
  virtual Metadata Trailer() = 0;
};

#define VARNEL_MANAGERRPC_CLIENT_ALIAS_kUnary(Name, Request, Response)
#define VARNEL_MANAGERRPC_CLIENT_ALIAS_kClientStreaming(Name, Request, Response) \
  using Name##Client = ClientStreamingClient<rpc::v1::Request, rpc::v1::Response>;
#define VARNEL_MANAGERRPC_CLIENT_ALIAS_kBidiStreaming(Name, Request, Response) \
  using Name##Client = BidiStreamingClient<rpc::v1::Request, rpc::v1::Response>;
#define VARNEL_MANAGERRPC_CLIENT_ALIAS(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_CLIENT_ALIAS_##Kind(Name, Request, Response)
// UploadISOClient, ProxyVMConsoleClient, ReceiveJailTemplateClient, ReceiveVMSnapshotClient.
VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_CLIENT_ALIAS)
#undef VARNEL_MANAGERRPC_CLIENT_ALIAS
#undef VARNEL_MANAGERRPC_CLIENT_ALIAS_kUnary
#undef VARNEL_MANAGERRPC_CLIENT_ALIAS_kClientStreaming
#undef VARNEL_MANAGERRPC_CLIENT_ALIAS_kBidiStreaming

#define VARNEL_MANAGERRPC_CLIENT_OP_kUnary(Name, Request, Response, Tail)                       \
  virtual core::Result<rpc::v1::Response> Name(const core::Context& ctx,                       \
                                               const rpc::v1::Request& request,                \
                                               const CallOptions& options = {}) Tail;
#define VARNEL_MANAGERRPC_CLIENT_OP_kClientStreaming(Name, Request, Response, Tail)            \
  virtual core::Result<std::unique_ptr<Name##Client>> Name(const core::Context& ctx,          \
                                                           const CallOptions& options = {}) Tail;
#define VARNEL_MANAGERRPC_CLIENT_OP_kBidiStreaming VARNEL_MANAGERRPC_CLIENT_OP_kClientStreaming

// The client contract: the 129 operations in declaration order.
class ManagerServiceClient {
 public:
  virtual ~ManagerServiceClient() = default;

#define VARNEL_MANAGERRPC_CLIENT_PURE(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_CLIENT_OP_##Kind(Name, Request, Response, = 0)
  VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_CLIENT_PURE)
#undef VARNEL_MANAGERRPC_CLIENT_PURE
};

// Every operation fails with the error of status Unimplemented "method <Name> not implemented"
// ("rpc error: code = Unimplemented desc = method Status not implemented"): the base for test
// fakes that provide only the operations their test needs.
class UnimplementedManagerServiceClient : public ManagerServiceClient {
 public:
#define VARNEL_MANAGERRPC_CLIENT_DEFAULT(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_CLIENT_OP_##Kind(Name, Request, Response, override)
  VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_CLIENT_DEFAULT)
#undef VARNEL_MANAGERRPC_CLIENT_DEFAULT
};

#undef VARNEL_MANAGERRPC_CLIENT_OP_kUnary
#undef VARNEL_MANAGERRPC_CLIENT_OP_kClientStreaming
#undef VARNEL_MANAGERRPC_CLIENT_OP_kBidiStreaming

// A client over conn. It performs no I/O and cannot fail; calls fail with the channel's error once
// the channel can no longer carry them.
std::unique_ptr<ManagerServiceClient> NewManagerServiceClient(Connection conn);

}  // namespace varnel::managerrpc
