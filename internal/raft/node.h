// tallyd's Raft node: one consensus instance around the replicated state machine, with its
// durable log ("raft.db"), its snapshots ("snapshots") and its peer transport (plain TCP, or
// mutual TLS with the Colony's certificates), all under Config::DataDir.
//
// Every operation may be called from any thread while the node runs. Operations that need the
// leader fail with ErrNotLeader (also for libraft's not-leader and leadership-lost refusals);
// leader reads first confirm leadership (a round of probes to the voters, consensus.h), so a
// leader cut off from its quorum cannot answer from a stale replica; one confirmation serves every
// read that was waiting when it began (read_barrier.h). Local reads answer from this node's replica in
// any role. The operations that other packages depend on fall in the narrow groups of
// node_interfaces.h (writes, leader reads, this node's own view), which Node implements.
//
// From New to Shutdown a watcher thread records the Colony identity and epoch whenever this node
// gains leadership, and writes the Colony sidecar (colonysidecar.h). A node that sees itself
// removed from the committed configuration shuts its consensus instance down; it then reports
// the role "Shutdown" until the process ends it with Shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/config.h"
#include "internal/raft/consensus.h"
#include "internal/raft/fsm.h"
#include "internal/raft/node_interfaces.h"

namespace varnel::raft {

class ReadBarrier;

// libraft's not-leader and leadership-lost refusals (also wrapped) become ErrNotLeader; every
// other error is returned unchanged.
core::Error translateMembershipErr(const core::Error& err);

// Whether the data directory already holds Raft state (a term, an entry or a snapshot).
core::Result<bool> HasExistingState(const Config& config);

// Whether a join window is open at `now_unix`: enabled and now before its expires_at_unix.
bool JoinWindowLive(const v1::ColonyJoinWindow& window, std::int64_t now_unix);

// The timeout of each Colony identity and epoch commit of the leadership watcher.
inline constexpr std::chrono::seconds kColonyApplyTimeout{30};

class Node final : public Writer, public LeaderReader, public LocalReader {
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
  core::Result<FSMApplyResult> Apply(const std::string& data, std::chrono::milliseconds timeout) override;
  std::string LeaderHint() const override;
  raft::Status GetStatus() const override;
  core::Error AddVoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                       std::chrono::milliseconds timeout) override;
  core::Error AddNonvoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                          std::chrono::milliseconds timeout);
  core::Error RemoveServer(const std::string& id, std::uint64_t prev_index,
                           std::chrono::milliseconds timeout) override;

  // The Colony identity and epoch (the timeout bounds the hand-over of each command). Ensure*
  // returns what is recorded, or, on the leader, commits a new identity or epoch 1 and returns
  // what the state then records (another leader's commit may have won). Errors:
  // "raft: cannot establish a Colony identity: this node is <role>, not the leader, and only the
  // leader can commit one" (likewise "a Colony epoch"), "generating a Colony identity: %w",
  // "committing the Colony identity: %w|%s", "committing the Colony epoch: %w|%s".
  core::Result<std::string> EnsureColonyIdentity(std::chrono::milliseconds timeout);
  core::Result<std::uint64_t> EnsureColonyEpoch(std::chrono::milliseconds timeout);
  // Raises the recorded epoch by one: ErrNotLeader on a follower, "raft: cannot advance the Colony
  // epoch: this Colony has no epoch recorded yet", "committing the Colony epoch advance: %w|%s".
  core::Result<std::uint64_t> AdvanceColonyEpoch(std::chrono::milliseconds timeout);

  // Leader reads.
  core::Result<Record<v1::VMDefinition>> GetVM(const std::string& id) override;
  core::Result<std::vector<Record<v1::VMDefinition>>> ListVMs() override;
  core::Result<Record<v1::NetworkDefinition>> GetNetwork(const std::string& id) override;
  core::Result<std::vector<Record<v1::NetworkDefinition>>> ListNetworks() override;
  core::Result<Record<v1::JailDefinition>> GetJail(const std::string& id) override;
  core::Result<std::vector<Record<v1::JailDefinition>>> ListJails() override;
  core::Result<std::vector<Record<v1::ApiKey>>> ListAPIKeys() override;
  // The whole state; join requests carry none of their secrets.
  core::Result<std::shared_ptr<const StateSnapshot>> ExportState() override;
  core::Result<AuthorizationUseAnswer> AuthorizationUse(const std::string& authorization_id) override;

  // Local reads: this node's replica, in any role. Records are shared and read-only.
  std::vector<Record<v1::VMDefinition>> ListVMsLocal() const;
  std::vector<Record<v1::NetworkDefinition>> ListNetworksLocal() const;  // sorted by id
  std::vector<Record<v1::JailDefinition>> ListJailsLocal() const;
  // Null when there is no such request.
  Record<v1::PendingJoinRequest> GetPendingJoinRequestLocal(const std::string& request_id) const;
  // The unexpired pending requests (this host's clock), sorted by request id.
  std::vector<Record<v1::PendingJoinRequest>> ListPendingJoinRequestsLocal() const;
  RestartLeaseAnswer RestartLeaseStateLocal(const std::string& service) const;
  // The join window (a copy, or none) and whether it is live by this host's clock.
  std::pair<std::optional<v1::ColonyJoinWindow>, bool> ColonyJoinWindowLocal() const override;
  Record<v1::ColonyDiskSize> ColonyDiskSizeLocal() const;  // null when none
  std::vector<v1::TrustedPeer> ListTrustedPeersLocal() const;  // sorted by node id
  std::vector<v1::CertificateReservation> ListCertificateReservationsLocal() const;  // sorted by id
  bool TrustedPeerPinnedLocal(const std::string& node_id) const override;
  // The controlled updates, and whether this node leads at the moment of the read.
  std::pair<ColonyUpdateStateAnswer, bool> ColonyUpdateStateLocal() const override;
  // Error: "no controlled update with operation id %q has ever been granted on this node's view
  // of replicated state".
  core::Result<v1::ColonyUpdate> ColonyUpdateByIDLocal(const std::string& operation_id) const;
  APIKeyValidation ValidateAPIKeyHash(const std::string& hashed_key) const override;

  // Succeeds only while this node leads and a round of leadership probes to the voters (a
  // barrier through the log for the first read of a term) confirms it.
  core::Error ConfirmLeadership(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const Config& config() const { return config_; }
  FSM* fsm() { return fsm_.get(); }
  const FSM& Replica() const override { return *fsm_; }
  Consensus* consensus() { return consensus_.get(); }
  bool shut_down() const { return shutdown_.load(); }

 private:
  Node() = default;
  template <class T, class F>
  core::Result<T> LeaderRead(F read);

  class Watch;
  void StartWatcher();
  bool IsLeader() const;
  std::string RoleName() const;
  core::Result<FSMApplyResult> ApplyCommand(const v1::Command& command, std::chrono::milliseconds timeout,
                                            const char* marshal_context, const char* commit_context);

  Config config_;
  std::unique_ptr<FSM> fsm_;
  std::unique_ptr<StateMachine> adapter_;
  std::unique_ptr<Consensus> consensus_;
  std::unique_ptr<ReadBarrier> reads_;  // the leader reads' shared confirmations
  std::atomic<bool> shutdown_{false};
  std::thread watcher_;
};

}  // namespace varnel::raft
