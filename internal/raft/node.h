// tallyd's Raft node: one consensus instance around the replicated state machine, with its
// durable log ("raft.db"), its snapshots ("snapshots") and its peer transport (plain TCP, or
// mutual TLS with the Colony's certificates), all under Config::DataDir.
//
// Every operation may be called from any thread while the node runs. Operations that need the
// leader fail with ErrNotLeader (also for libraft's not-leader and leadership-lost refusals);
// leader reads first confirm leadership with a barrier through the log, so a leader cut off from
// its quorum cannot answer from a stale replica.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/config.h"
#include "internal/raft/consensus.h"
#include "internal/raft/fsm.h"

namespace varnel::raft {

// "raft: this node is not the leader".
const core::Error& ErrNotLeader();

// libraft's not-leader and leadership-lost refusals (also wrapped) become ErrNotLeader; every
// other error is returned unchanged.
core::Error translateMembershipErr(const core::Error& err);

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

// Whether the data directory already holds Raft state (a term, an entry or a snapshot).
core::Result<bool> HasExistingState(const Config& config);

class Node {
 public:
  // Completes the settings, prepares the data directory and starts the instance, which resumes
  // from what the directory holds (or waits, empty, to be bootstrapped or added).
  static core::Result<std::unique_ptr<Node>> New(const Config& config);
  ~Node();

  // Bootstraps a one-member cluster: this node as voter at the configured BindAddr.
  core::Error Bootstrap();
  // Stops the instance and closes the store; later calls return no error.
  core::Error Shutdown();

  // Submits a serialized Command. The timeout bounds only the hand-over to the library.
  core::Result<FSMApplyResult> Apply(const std::string& data, std::chrono::milliseconds timeout);
  std::string LeaderHint() const;
  raft::Status GetStatus() const;
  core::Error AddVoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                       std::chrono::milliseconds timeout);
  core::Error AddNonvoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                          std::chrono::milliseconds timeout);
  core::Error RemoveServer(const std::string& id, std::uint64_t prev_index, std::chrono::milliseconds timeout);

  // Leader reads.
  core::Result<Record<v1::VMDefinition>> GetVM(const std::string& id);
  core::Result<std::vector<Record<v1::VMDefinition>>> ListVMs();
  core::Result<Record<v1::NetworkDefinition>> GetNetwork(const std::string& id);
  core::Result<std::vector<Record<v1::NetworkDefinition>>> ListNetworks();
  core::Result<Record<v1::JailDefinition>> GetJail(const std::string& id);
  core::Result<std::vector<Record<v1::JailDefinition>>> ListJails();
  core::Result<std::vector<Record<v1::ApiKey>>> ListAPIKeys();
  core::Result<std::shared_ptr<const StateSnapshot>> ExportState();

  // Succeeds only while this node leads and a barrier through the log confirms it.
  core::Error ConfirmLeadership(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const Config& config() const { return config_; }
  FSM* fsm() { return fsm_.get(); }
  Consensus* consensus() { return consensus_.get(); }
  bool shut_down() const { return shutdown_.load(); }

 private:
  Node() = default;
  template <class T, class F>
  core::Result<T> LeaderRead(F read);

  Config config_;
  std::unique_ptr<FSM> fsm_;
  std::unique_ptr<StateMachine> adapter_;
  std::unique_ptr<Consensus> consensus_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace varnel::raft
