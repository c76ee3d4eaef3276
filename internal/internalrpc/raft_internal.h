// The binding of the RaftInternal service (package varnel.internal.v1, schema
// "api/internalpb/tallyd.proto") to gRPC: the server contract with its default answers, the
// registration of an implementation behind an optional unary interceptor, and the client stubs.
//
// Server side. An implementation derives from UnimplementedRaftInternalServer (the contract's only
// constructor is reserved to it, so every implementation carries the default answers) and overrides
// the methods it provides. A method it leaves out answers with status Unimplemented and the
// message "method <Name> not implemented". Domain failures travel in the responses' `error` fields;
// the binding adds no failure of its own except at the wire: a request that does not decode ends
// the call with Internal "decoding request: <cause>" before anything runs, and a response holding
// a string that is not valid UTF-8 is answered with Internal "encoding response: <cause>" instead
// of sending bytes that no peer can decode.
//
// Calls go through the system's one call runner (internal/rpccall/server_call.h): every call runs
// on a worker thread of its own, owned by the registered service, so operations are entered
// concurrently. Each gets a CallContext whose core::Context ends when the client cancels or the
// server shuts the call down (canceled), and when the call's deadline passes (deadline exceeded,
// also where gRPC's own cancellation at the deadline comes first). An operation that throws ends
// its call with Unknown and the exception's text; a call whose worker cannot start fails with
// ResourceExhausted "no thread for the call" while the server goes on.
//
// Client side. A RaftInternalClient works over a connection the caller opened and keeps. A call
// gives the response, or an error and no response: the call's status as StatusError forms it
// (code and message kept), also for a context that has ended ("rpc error: code = Canceled desc =
// context canceled", "... code = DeadlineExceeded desc = context deadline exceeded"). The in-band
// `error` of a response is not looked at.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/rpccall/server_call.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace grpc {
class CallCredentials;
class ChannelInterface;
class ServerBuilder;
class ServerContextBase;
class Service;
}  // namespace grpc

// X(Name, Request, Response) for the 26 methods in declaration order (the generated stubs' method
// indexes). Code that does something per method expands this list instead of repeating the names.
#define VARNEL_RAFT_INTERNAL_METHODS(X)                                                              \
  X(Apply, ApplyRequest, ApplyResponse)                                                              \
  X(Status, StatusRequest, StatusResponse)                                                           \
  X(AddVoter, AddVoterRequest, AddVoterResponse)                                                     \
  X(RemoveServer, RemoveServerRequest, RemoveServerResponse)                                         \
  X(GetVM, GetVMRequest, GetVMResponse)                                                              \
  X(ListVMs, ListVMsRequest, ListVMsResponse)                                                        \
  X(GetNetwork, GetNetworkRequest, GetNetworkResponse)                                               \
  X(ListNetworks, ListNetworksRequest, ListNetworksResponse)                                         \
  X(ListVMsLocal, ListVMsRequest, ListVMsResponse)                                                   \
  X(ListNetworksLocal, ListNetworksRequest, ListNetworksResponse)                                    \
  X(ValidateAPIKeyHash, ValidateAPIKeyHashRequest, ValidateAPIKeyHashResponse)                       \
  X(ListAPIKeys, ListAPIKeysRequest, ListAPIKeysResponse)                                            \
  X(GetJail, GetJailRequest, GetJailResponse)                                                        \
  X(ListJails, ListJailsRequest, ListJailsResponse)                                                  \
  X(ListJailsLocal, ListJailsRequest, ListJailsResponse)                                             \
  X(ExportState, ExportStateRequest, ExportStateResponse)                                            \
  X(GetPendingJoinRequestLocal, GetPendingJoinRequestRequest, GetPendingJoinRequestResponse)         \
  X(ListPendingJoinRequestsLocal, ListPendingJoinRequestsRequest, ListPendingJoinRequestsResponse)   \
  X(GetRestartLeaseStateLocal, GetRestartLeaseStateRequest, GetRestartLeaseStateResponse)            \
  X(GetColonyJoinWindowLocal, GetColonyJoinWindowRequest, GetColonyJoinWindowResponse)               \
  X(GetColonyDiskSizeLocal, GetColonyDiskSizeRequest, GetColonyDiskSizeResponse)                     \
  X(ListTrustedPeersLocal, ListTrustedPeersRequest, ListTrustedPeersResponse)                        \
  X(ListCertificateReservationsLocal, ListCertificateReservationsRequest,                            \
    ListCertificateReservationsResponse)                                                             \
  X(GetAuthorizationUse, GetAuthorizationUseRequest, GetAuthorizationUseResponse)                    \
  X(GetColonyUpdateStateLocal, GetColonyUpdateStateRequest, GetColonyUpdateStateResponse)            \
  X(StepAsideForRestartLocal, StepAsideForRestartRequest, StepAsideForRestartResponse)

// The request and response types, forward declared; code that builds or reads a message includes
// "api/internalpb/tallyd.pb.h" itself.
namespace varnel::internal::v1 {
#define VARNEL_RAFT_INTERNAL_FORWARD(N, Q, R) \
  class Q;                                    \
  class R;
VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_FORWARD)
#undef VARNEL_RAFT_INTERNAL_FORWARD
}  // namespace varnel::internal::v1

namespace varnel::internalrpc {

inline constexpr std::string_view kServiceName = "varnel.internal.v1.RaftInternal";

struct Method {
  std::string_view name;  // "Apply"
  std::string_view path;  // "/varnel.internal.v1.RaftInternal/Apply": the full method name
};

inline constexpr std::array<Method, 26> kMethods = {{
#define VARNEL_RAFT_INTERNAL_METHOD_ENTRY(N, Q, R) {#N, "/varnel.internal.v1.RaftInternal/" #N},
    VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_METHOD_ENTRY)
#undef VARNEL_RAFT_INTERNAL_METHOD_ENTRY
}};

// ------------------------------------------------------------------------------------------------
// Server side.

// What an operation knows of its call.
struct CallContext {
  // Ends (canceled) when the client cancels or the server shuts the call down, and at the call's
  // deadline (deadline exceeded).
  core::Context ctx;
  // The call as gRPC serves it (metadata, peer); valid until the operation returns. Null when an
  // operation is called directly, as tests do.
  const grpc::ServerContextBase* server = nullptr;
};

// The values sent under a metadata key (lower case), in the order the client sent them; empty
// without a server context.
std::vector<std::string> MetadataValues(const CallContext& call, std::string_view key);

class UnimplementedRaftInternalServer;

// The contract an implementation fulfils: one operation per method. An operation fills *response
// and returns OK, or returns a failure status (the response is then not sent).
class RaftInternalServer {
 public:
  virtual ~RaftInternalServer() = default;

#define VARNEL_RAFT_INTERNAL_DECLARE(N, Q, R)                                                      \
  virtual grpc::Status N(const CallContext& call, const ::varnel::internal::v1::Q& request,        \
                         ::varnel::internal::v1::R* response) = 0;
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_DECLARE)
#undef VARNEL_RAFT_INTERNAL_DECLARE

 private:
  friend class UnimplementedRaftInternalServer;
  RaftInternalServer() = default;
};

// The default answers: status Unimplemented, "method <Name> not implemented".
class UnimplementedRaftInternalServer : public RaftInternalServer {
 public:
#define VARNEL_RAFT_INTERNAL_DEFAULT(N, Q, R)                                                      \
  grpc::Status N(const CallContext& call, const ::varnel::internal::v1::Q& request,                \
                 ::varnel::internal::v1::R* response) override;
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_DEFAULT)
#undef VARNEL_RAFT_INTERNAL_DEFAULT
};

// What an interceptor learns of the call besides its context and request.
struct UnaryServerInfo {
  RaftInternalServer* server;  // the implementation
  std::string_view full_method;  // "/varnel.internal.v1.RaftInternal/Apply", as the client sent it
};

// Calls the implementation's operation for the method. It accepts only the method's own request
// and response types; any other answers Internal "RaftInternal/<Name>: handler got request type
// <type>" (or "response type").
using UnaryHandler = std::function<grpc::Status(const CallContext& call,
                                                const google::protobuf::Message& request,
                                                google::protobuf::Message* response)>;

// Runs around every call: it may refuse the call with a status of its own (the implementation is
// then not entered) or pass it on to the handler, with the same or another context. What it
// returns is the call's result.
using UnaryServerInterceptor = std::function<grpc::Status(
    const CallContext& call, const google::protobuf::Message& request,
    google::protobuf::Message* response, const UnaryServerInfo& info, const UnaryHandler& handler)>;

// Registers the service (name, the 26 unary methods in declaration order) on the builder with the
// implementation behind the interceptor (none: calls go straight to the implementation). The
// returned service object owns the calls' workers and must outlive the server built from the
// builder; impl must too. Destroying it, after the server's shutdown, joins the workers.
[[nodiscard]] std::unique_ptr<grpc::Service> RegisterRaftInternalServer(
    grpc::ServerBuilder& builder, RaftInternalServer* impl, UnaryServerInterceptor interceptor = {},
    rpccall::RunnerOptions options = {});

// ------------------------------------------------------------------------------------------------
// Client side.

struct CallOptions {
  // Sent as request metadata, in this order (keys in lower case).
  std::vector<std::pair<std::string, std::string>> metadata;
  // Per-call credentials (none: nothing beyond the metadata above). gRPC sends these only over a
  // connection with transport security and fails the call with Unauthenticated otherwise; on the
  // plain unix socket a bearer token travels as metadata instead.
  std::shared_ptr<grpc::CallCredentials> credentials;
  // Wait for the connection to become ready instead of failing at once while it is not.
  bool wait_for_ready = false;
};

// The client contract, one operation per method. The context's deadline becomes the call's
// deadline, and its end cancels the call. A request holding a string that is not valid UTF-8 is
// refused before anything is sent: Internal "encoding request: <cause>". Safe for concurrent use.
class RaftInternalClient {
 public:
  virtual ~RaftInternalClient() = default;

#define VARNEL_RAFT_INTERNAL_CLIENT_DECLARE(N, Q, R)                                               \
  virtual core::Result<::varnel::internal::v1::R> N(const core::Context& ctx,                      \
                                                    const ::varnel::internal::v1::Q& request,      \
                                                    const CallOptions& options = {}) = 0;
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_CLIENT_DECLARE)
#undef VARNEL_RAFT_INTERNAL_CLIENT_DECLARE
};

// Stubs over conn, which the caller opened ("unix:///var/run/varnel/tallyd.sock") and which the
// client shares; closing it stays the caller's.
std::unique_ptr<RaftInternalClient> NewRaftInternalClient(std::shared_ptr<grpc::ChannelInterface> conn);

}  // namespace varnel::internalrpc
