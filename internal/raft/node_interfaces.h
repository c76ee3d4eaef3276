// The node's operations in the narrow groups that its users depend on: writes through the log,
// reads that the leader confirms, and this node's own view. Node provides all three (node.h);
// a user takes only the groups it calls, so that its tests give fakes of those alone.
//
// Every operation may be called from any thread. Writes and leader reads fail with ErrNotLeader
// (recognised by identity, also when wrapped) on a node that does not lead; local reads answer in
// any role and never fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/fsm.h"

namespace varnel::raft {

// "raft: this node is not the leader".
const core::Error& ErrNotLeader();

struct ServerInfo {
  std::string ID;
  std::string Address;
  std::string Suffrage;  // "Voter", "Nonvoter", "Staging" or "Unknown"
};

struct Status {
  bool IsLeader = false;
  std::string LeaderID;
  std::string NodeID;
  std::uint64_t LastLogIndex = 0;
  std::uint64_t AppliedIndex = 0;
  std::string RaftState;  // "Follower", "Candidate", "Leader", "Shutdown" or "Unknown"
  std::vector<ServerInfo> Servers;
  std::string MembershipError;
  std::string StateDigest;
  std::string PreferredLeaderID;
  std::string ColonyID;
  std::uint64_t ColonyEpoch = 0;
};

// The answer of ValidateAPIKeyHash.
struct APIKeyValidation {
  std::string KeyID;
  std::string Role;
  bool Found = false;
  bool AuthEnabled = false;  // API-key authentication is on in the replicated state
};

// Changes that go through the log, on the leader. The timeout bounds only the hand-over to the
// consensus library.
class Writer {
 public:
  virtual ~Writer() = default;
  // Submits a serialized Command and answers what the state machine made of it.
  virtual core::Result<FSMApplyResult> Apply(const std::string& data, std::chrono::milliseconds timeout) = 0;
  virtual core::Error AddVoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                               std::chrono::milliseconds timeout) = 0;
  virtual core::Error RemoveServer(const std::string& id, std::uint64_t prev_index,
                                   std::chrono::milliseconds timeout) = 0;
};

// Reads of the replicated state that only the leader answers, after confirming through the log
// that it still leads. Records are shared and read-only.
class LeaderReader {
 public:
  virtual ~LeaderReader() = default;
  virtual core::Result<Record<v1::VMDefinition>> GetVM(const std::string& id) = 0;
  virtual core::Result<std::vector<Record<v1::VMDefinition>>> ListVMs() = 0;
  virtual core::Result<Record<v1::NetworkDefinition>> GetNetwork(const std::string& id) = 0;
  virtual core::Result<std::vector<Record<v1::NetworkDefinition>>> ListNetworks() = 0;
  virtual core::Result<Record<v1::JailDefinition>> GetJail(const std::string& id) = 0;
  virtual core::Result<std::vector<Record<v1::JailDefinition>>> ListJails() = 0;
  virtual core::Result<std::vector<Record<v1::ApiKey>>> ListAPIKeys() = 0;
  // The whole state; join requests carry none of their secrets.
  virtual core::Result<std::shared_ptr<const StateSnapshot>> ExportState() = 0;
  virtual core::Result<AuthorizationUseAnswer> AuthorizationUse(const std::string& authorization_id) = 0;
};

// This node's own view, in any role: its status, where it believes the leader is, its replica,
// and the reads that combine the replica with this host's clock or this node's role.
class LocalReader {
 public:
  virtual ~LocalReader() = default;
  virtual raft::Status GetStatus() const = 0;
  // The leader's Raft address; empty while no leader is known.
  virtual std::string LeaderHint() const = 0;
  // This node's applied state, for plain reads.
  virtual const FSM& Replica() const = 0;
  // The join window (a copy, or none) and whether it is live by this host's clock.
  virtual std::pair<std::optional<v1::ColonyJoinWindow>, bool> ColonyJoinWindowLocal() const = 0;
  virtual bool TrustedPeerPinnedLocal(const std::string& node_id) const = 0;
  // The controlled updates, and whether this node leads at the moment of the read.
  virtual std::pair<ColonyUpdateStateAnswer, bool> ColonyUpdateStateLocal() const = 0;
  virtual APIKeyValidation ValidateAPIKeyHash(const std::string& hashed_key) const = 0;
};

}  // namespace varnel::raft
