// Server: tallyd's implementation of the 26 RaftInternal methods over its Raft node.
//
// Every method answers with call status OK and carries its failures in the response's `error`.
// Three kinds of method:
//   - writes (Apply, AddVoter, RemoveServer) and leader reads (GetVM, ListVMs, GetNetwork,
//     ListNetworks, GetJail, ListJails, ListAPIKeys, ExportState, GetAuthorizationUse) need the
//     leader: elsewhere they answer "raft: this node is not the leader" with `leader_hint` set to
//     the leader's Raft address (empty while no leader is known). No other failure sets the hint;
//   - local reads (the "...Local" methods, Status, ValidateAPIKeyHash) answer on any node from its
//     own applied state, whatever its role, and never fail (an unknown join request id excepted);
//   - StepAsideForRestartLocal acts on this node alone, one at a time: a second request while one
//     runs is refused at once with "step-aside already in progress on this node".
//
// Calls run concurrently. The server locks nothing but its step-aside lock, and that only by
// trying; each read of the state machine takes the machine's own lock for that read alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/fsm.h"
#include "internal/raft/node.h"
#include "internal/raft/stepaside.h"

namespace varnel::raft {

// What the server asks of its node. NodeBackend serves it from a Node; tests give a fake. Leader
// operations fail with ErrNotLeader (recognised by identity) when this node does not lead.
class ServerNode {
 public:
  virtual ~ServerNode() = default;

  virtual core::Result<FSMApplyResult> Apply(const std::string& data, std::chrono::milliseconds timeout) = 0;
  virtual std::string LeaderHint() const = 0;
  virtual raft::Status GetStatus() const = 0;
  virtual core::Error AddVoter(const std::string& id, const std::string& address, uint64_t prev_index,
                               std::chrono::milliseconds timeout) = 0;
  virtual core::Error RemoveServer(const std::string& id, uint64_t prev_index, std::chrono::milliseconds timeout) = 0;

  // Leader reads.
  virtual core::Result<Record<v1::VMDefinition>> GetVM(const std::string& id) = 0;
  virtual core::Result<std::vector<Record<v1::VMDefinition>>> ListVMs() = 0;
  virtual core::Result<Record<v1::NetworkDefinition>> GetNetwork(const std::string& id) = 0;
  virtual core::Result<std::vector<Record<v1::NetworkDefinition>>> ListNetworks() = 0;
  virtual core::Result<Record<v1::JailDefinition>> GetJail(const std::string& id) = 0;
  virtual core::Result<std::vector<Record<v1::JailDefinition>>> ListJails() = 0;
  virtual core::Result<std::vector<Record<v1::ApiKey>>> ListAPIKeys() = 0;
  // The state for export: join requests without their secrets.
  virtual core::Result<std::shared_ptr<const StateSnapshot>> ExportState() = 0;
  virtual core::Result<AuthorizationUseAnswer> AuthorizationUse(const std::string& authorization_id) = 0;

  // This node's replica, for the local reads that are plain reads of the state machine.
  virtual const FSM& fsm() const = 0;
  // Local reads made of the replica, this host's clock and this node's role.
  virtual std::pair<std::optional<v1::ColonyJoinWindow>, bool> ColonyJoinWindowLocal() const = 0;
  virtual bool TrustedPeerPinnedLocal(const std::string& node_id) const = 0;
  virtual std::pair<ColonyUpdateStateAnswer, bool> ColonyUpdateStateLocal() const = 0;
  virtual APIKeyValidation ValidateAPIKeyHash(const std::string& hashed_key) const = 0;

  // Moves leadership away from this node before it restarts. Fills *result in every case and
  // fails exactly when this node led and no safe state was reached.
  virtual core::Error StepAsideForRestart(const core::Context& ctx, std::chrono::milliseconds timeout,
                                          StepAsideResult* result) = 0;
};

// The server's view of a running Node, which must outlive it.
std::unique_ptr<ServerNode> NodeBackend(Node* node);

class Server final : public internalrpc::UnimplementedRaftInternalServer {
 public:
  // node must outlive the server.
  explicit Server(ServerNode* node) : node_(node) {}

#define VARNEL_RAFT_SERVER_DECLARE(N, Q, R)                                                        \
  grpc::Status N(const internalrpc::CallContext& call, const ::varnel::internal::v1::Q& request,   \
                 ::varnel::internal::v1::R* response) override;
  VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_SERVER_DECLARE)
#undef VARNEL_RAFT_SERVER_DECLARE

 private:
  // Pin promotion after AddVoter and unpinning after RemoveServer.
  core::Error promotePin(const std::string& id);

  ServerNode* node_;
  std::mutex stepAsideMu_;
};

}  // namespace varnel::raft
