#include "internal/raftclient/raftclient.h"

#include <grpcpp/grpcpp.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/internalrpc/status.h"

namespace varnel::raftclient {

namespace pb = varnel::internal::v1;

Client::Client(std::shared_ptr<grpc::Channel> channel, std::string token)
    : token_{std::move(token)},
      channel_(channel),
      inner_(internalrpc::NewRaftInternalClient(std::move(channel))) {}

Client::~Client() = default;

std::shared_ptr<internalrpc::RaftInternalClient> Client::Inner() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inner_;
}

core::Error Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  inner_.reset();
  channel_.reset();
  return {};
}

namespace {

core::Error Closed() {
  return internalrpc::StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "the connection is closed"));
}

}  // namespace

#define VARNEL_RAFTCLIENT_CALL(N, Q, R)                                                       \
  core::Result<pb::R> Client::N(const core::Context& ctx, const pb::Q& request,               \
                                const internalrpc::CallOptions& options) {                    \
    auto inner = Inner();                                                                     \
    if (!inner) return Closed();                                                              \
    return inner->N(ctx, request, token_.CallOptions(options));                             \
  }
VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFTCLIENT_CALL)
#undef VARNEL_RAFTCLIENT_CALL

core::Result<std::unique_ptr<Client>> Dial(std::string_view socket_path, std::string_view token) {
  if (socket_path.empty()) return core::Error::New("empty socket path");
  grpc::ChannelArguments args;
  // tallyd restarts under keeperd's guarded restarts; on a local socket a short reconnect backoff
  // brings the connection back about as soon as tallyd listens again, instead of after gRPC's
  // default of up to two minutes. GRPC_ARG_MIN_RECONNECT_BACKOFF_MS is left at gRPC's default: it
  // is the time one connection attempt gets to finish its handshake, and at 100 ms a busy machine
  // failed calls with "connection attempt timed out before receiving SETTINGS frame".
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto channel = grpc::CreateCustomChannel("unix:" + std::string(socket_path),
                                           grpc::InsecureChannelCredentials(), args);
  return std::unique_ptr<Client>(new Client(std::move(channel), std::string(token)));
}

}  // namespace varnel::raftclient
