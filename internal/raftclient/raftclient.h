// The connection of keeperd (and varnelctl) to the local tallyd: the RaftInternal client over
// tallyd's unix socket, with the internal token on every call.
//
// The client adds the token and nothing else. Each call is the binding's call (see
// internal/internalrpc/raft_internal.h) with the token's metadata after the caller's own
// (raft::TokenCredentials: nothing for an empty token, else "authorization" = "Bearer <token>"),
// its deadline from the caller's context and its failures unchanged: tallyd's refusal of a missing
// or wrong token arrives as the call's error ("rpc error: code = Unauthenticated desc = invalid
// internal token"). A call made while tallyd is down fails with the connection's error; the
// connection comes back by itself when tallyd does. Safe for concurrent use by any number of tasks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/token.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace varnel::raftclient {

class Client final : public internalrpc::RaftInternalClient {
 public:
  ~Client() override;

#define VARNEL_RAFTCLIENT_DECLARE(N, Q, R)                                                     \
  core::Result<::varnel::internal::v1::R> N(const core::Context& ctx,                          \
                                            const ::varnel::internal::v1::Q& request,          \
                                            const internalrpc::CallOptions& options = {}) override;
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFTCLIENT_DECLARE)
#undef VARNEL_RAFTCLIENT_DECLARE

  // Lets go of the connection. Calls made afterwards fail with Canceled "the connection is
  // closed". Call it once the client's users have stopped; it returns no error of its own.
  core::Error Close();

 private:
  friend core::Result<std::unique_ptr<Client>> Dial(std::string_view, std::string_view);
  Client(std::vector<std::shared_ptr<grpc::Channel>> channels, std::string token);
  // The connection for the next call: the connections take the calls in turn.
  std::shared_ptr<internalrpc::RaftInternalClient> Inner() const;

  const raft::TokenCredentials token_;
  mutable std::mutex mu_;
  mutable std::atomic<size_t> next_{0};
  std::vector<std::shared_ptr<internalrpc::RaftInternalClient>> inner_;  // empty once closed
};

// A client of the tallyd serving socket_path: target "unix:" and the path, plaintext. It does not
// contact tallyd; a missing socket or a stopped tallyd shows as the error of the first call. Fails
// only on a target that cannot name a socket: "empty socket path".
core::Result<std::unique_ptr<Client>> Dial(std::string_view socket_path, std::string_view token);

}  // namespace varnel::raftclient
