#include "internal/raftclient/raftclient.h"

#include <grpcpp/grpcpp.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/internalrpc/status.h"

namespace varnel::raftclient {

namespace pb = varnel::internal::v1;

constexpr int kConnections = 4;

Client::Client(std::vector<std::shared_ptr<grpc::Channel>> channels, std::string token) : token_{std::move(token)} {
  for (auto& channel : channels) inner_.push_back(internalrpc::NewRaftInternalClient(std::move(channel)));
}

Client::~Client() = default;

std::shared_ptr<internalrpc::RaftInternalClient> Client::Inner() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (inner_.empty()) return nullptr;
  return inner_[next_.fetch_add(1, std::memory_order_relaxed) % inner_.size()];
}

core::Error Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  inner_.clear();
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
  // A few connections rather than one: gRPC reads and writes one connection on one thread at a
  // time, which a busy keeperd's concurrent calls would otherwise queue behind. The argument keeps
  // gRPC from folding the channels into one shared connection.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kConnections; i++) {
    grpc::ChannelArguments own = args;
    own.SetInt("varnel.connection", i);
    channels.push_back(
        grpc::CreateCustomChannel("unix:" + std::string(socket_path), grpc::InsecureChannelCredentials(), own));
  }
  return std::unique_ptr<Client>(new Client(std::move(channels), std::string(token)));
}

}  // namespace varnel::raftclient
