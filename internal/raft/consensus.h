// One libraft instance with everything it runs on: its loop thread, our raft_io, the stores and
// the transport.
//
// Callers on any thread submit operations; each is handed over to the loop thread, where it calls
// libraft, and the caller waits on a future of its own. A hand-over that does not happen within
// the caller's timeout fails with ErrEnqueueTimeout and is never run afterwards; once handed over,
// an operation completes when libraft reports it (libraft fails pending operations on loss of
// leadership and on shutdown, so the wait ends). After every turn of the loop the node's view
// (role, leader, indexes, configuration) is refreshed, and a change of leadership is put into a
// one-slot mailbox. A node that finds itself missing from a committed configuration after it was a
// member closes its libraft instance: the view then says kShutdown and operations fail with
// ErrRaftShutdown, while the stores stay open until Shutdown. (libraft itself only makes a leader
// that removed itself step down; a removed follower learns of it only if the change reaches it.)
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/server_id.h"

namespace varnel::raft {

class RaftStore;
class SnapshotStore;
class Transport;

// libraft's refusals that callers tell apart, recognised with core::Is also when wrapped.
const core::Error& ErrRaftNotLeader();       // "server is not the leader"
const core::Error& ErrRaftLeadershipLost();  // "server has lost leadership"
const core::Error& ErrRaftShutdown();        // "raft is shut down"
const core::Error& ErrEnqueueTimeout();      // "timed out enqueuing operation"

// The application state that libraft drives.
class StateMachine {
 public:
  class Snapshot {
   public:
    virtual ~Snapshot() = default;
    // The snapshot body. Runs on a worker thread, while later commands are applied.
    virtual core::Result<std::string> Persist() = 0;
  };
  virtual ~StateMachine() = default;
  // Applies the committed command at `index`: loop thread, one at a time, in log order. The value
  // reaches the Apply caller on the leader and is dropped elsewhere.
  virtual std::any Apply(std::uint64_t index, std::string_view command) = 0;
  // Captures the state as of the last applied command; loop thread, so it must be quick.
  virtual std::unique_ptr<Snapshot> TakeSnapshot() = 0;
  // Replaces the whole state with a snapshot body; loop thread.
  virtual core::Error Restore(std::string_view body) = 0;
};

// libraft's roles.
enum class Role { kVoter, kStandby, kSpare };

struct Member {
  std::string id;       // text node id
  std::string address;  // Raft address
  Role role = Role::kVoter;
  RaftId raft_id = 0;
};

enum class State { kUnavailable, kFollower, kCandidate, kLeader, kShutdown };

// The node as the loop last saw it.
struct View {
  State state = State::kUnavailable;
  std::string leader_id;       // empty when no leader is known
  std::string leader_address;  // empty when no leader is known
  std::uint64_t current_term = 0;
  std::uint64_t last_index = 0;  // larger of last log entry and last snapshot
  std::uint64_t commit_index = 0;
  std::uint64_t last_applied = 0;
  std::vector<Member> configuration;
  std::uint64_t configuration_index = 0;  // latest, committed or not
};

struct ConsensusConfig {
  std::string node_id;
  std::string address;  // this node's Raft address as peers dial it
  unsigned election_timeout_ms = 1000;
  unsigned heartbeat_timeout_ms = 100;
  unsigned snapshot_threshold = 8192;
  unsigned snapshot_trailing = 10240;
  // How often the node looks whether snapshot_threshold entries were applied since the last
  // snapshot; when they were, the next applied entry takes one. 0 looks after every applied entry.
  unsigned snapshot_interval_ms = 0;
  bool pre_vote = true;
};

// One-slot mailbox: a newer notification replaces an undelivered older one.
class LeadershipMailbox {
 public:
  void Put(bool leader);
  // The pending notification, waiting at most `timeout`; nullopt on timeout or after Close.
  std::optional<bool> Wait(std::chrono::milliseconds timeout);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> slot_;
  bool closed_ = false;
};

class Consensus {
 public:
  // Takes the stores and the transport, starts the loop and the libraft instance (which loads
  // what the stores hold and, for a single voter, elects itself).
  static core::Result<std::unique_ptr<Consensus>> Start(const ConsensusConfig& config, StateMachine* fsm,
                                                         std::unique_ptr<RaftStore> store,
                                                         std::unique_ptr<SnapshotStore> snapshots,
                                                         std::unique_ptr<Transport> transport);
  ~Consensus();  // Shutdown()

  // Bootstraps a cluster of `members` on a node that holds no state (libraft's refusal otherwise).
  core::Error Bootstrap(const std::vector<Member>& members);

  // Appends a command; the value is what the state machine's Apply returned for it. Commands
  // handed over while the loop is busy go to libraft together, in one append.
  core::Result<std::any> Apply(std::string command, std::chrono::milliseconds timeout);
  // Appends a barrier: succeeds once every earlier entry is applied and this node still leads.
  core::Error Barrier(std::chrono::milliseconds timeout);
  // Succeeds once this node is known to have led at a moment after the call began, and has applied
  // every entry committed before that moment: what a leader read needs before it answers from
  // this replica. Settled by one round of leadership probes to the voters (no log entry), or by a
  // barrier when probes cannot settle it: the first read of a term, a configuration change in
  // flight, or voters that do not answer within the election timeout.
  core::Error ConfirmLeadership(std::chrono::milliseconds timeout);
  // Adds (or re-roles) a member: libraft's add followed by assigning the role. A previous index
  // other than 0 refuses when the configuration changed since that index.
  core::Error AddMember(const std::string& id, const std::string& address, Role role, std::uint64_t prev_index,
                        std::chrono::milliseconds timeout);
  core::Error RemoveMember(const std::string& id, std::uint64_t prev_index, std::chrono::milliseconds timeout);
  // Transfers leadership to `id` (empty: libraft picks a voter); returns once libraft settles it.
  core::Error TransferLeadership(const std::string& id, std::chrono::milliseconds timeout);

  View view() const;
  LeadershipMailbox& leadership() { return mailbox_; }

  // Stops the instance and waits until libraft has let go of everything; idempotent.
  core::Error Shutdown();

  struct Impl;  // defined in consensus.cpp

 private:
  explicit Consensus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  LeadershipMailbox mailbox_;
};

}  // namespace varnel::raft
