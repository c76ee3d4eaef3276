// The Colony identity and epoch operations of the node, and its leadership watcher.
#include <ctime>

#include "internal/core/log.h"
#include "internal/raft/colonysidecar.h"
#include "internal/raft/node.h"
#include "internal/raft/node_watch.h"

namespace varnel::raft {

namespace {

// Whole seconds from the proposing node's clock. The time is carried inside the command, so
// replicas need not consult their own differing clocks when they apply it.
std::int64_t NowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// The watcher's view of its node.
class Node::Watch final : public LeadershipWatch {
 public:
  // The node is borrowed: Shutdown joins the watcher thread before the node's members go away.
  explicit Watch(Node* node) : node_(node) {}
  std::optional<bool> Wait(std::chrono::milliseconds timeout) override {
    return node_->consensus_->leadership().Wait(timeout);
  }
  // Shutdown sets this flag before it closes the leadership channel, so a wait ended by the close
  // finds it already true.
  bool Stopped() override { return node_->shutdown_.load(); }
  bool IsLeader() override { return node_->IsLeader(); }
  core::Result<std::string> EnsureColonyIdentity() override {
    return node_->EnsureColonyIdentity(kColonyApplyTimeout);
  }
  core::Result<std::uint64_t> EnsureColonyEpoch() override { return node_->EnsureColonyEpoch(kColonyApplyTimeout); }
  core::Error WriteSidecar(const std::string& colony_id) override {
    return WriteColonySidecar(node_->config_.DataDir, colony_id, node_->config_.NodeID);
  }
  void Log(const std::string& line) override { core::Log(line); }

 private:
  Node* node_;
};

void Node::StartWatcher() {
  watcher_ = std::thread([this] {
    // Lives on the thread's own stack for the whole run of watchLeadership.
    Watch watch(this);
    watchLeadership(watch);
  });
}

// Turns a command into a log entry and labels failures by stage. A refusal by the state machine is
// not a failure here: it stays in the result's Error field, because the Ensure operations may
// still recover from it.
core::Result<FSMApplyResult> Node::ApplyCommand(const v1::Command& command, std::chrono::milliseconds timeout,
                                                const char* marshal_context, const char* commit_context) {
  std::string data;
  if (!command.SerializeToString(&data)) {
    return core::Wrap(marshal_context, core::Error::New("serializing " + command.GetTypeName()));
  }
  auto result = Apply(data, timeout);
  if (!result.ok()) return core::Wrap(commit_context, result.error());
  return result;
}

core::Result<std::string> Node::EnsureColonyIdentity(std::chrono::milliseconds timeout) {
  // A recorded identity is returned in any role, so repeated calls commit nothing new.
  if (std::string recorded = fsm_->ColonyID(); !recorded.empty()) return recorded;
  // Leadership can still be lost after this check; the commit then fails and its error is
  // returned.
  if (!IsLeader()) {
    return core::Error::New("raft: cannot establish a Colony identity: this node is " + RoleName() +
                            ", not the leader, and only the leader can commit one");
  }
  // Only a proposal until the log accepts it; a refused one is discarded.
  auto id = newColonyID();
  if (!id.ok()) return core::Wrap("generating a Colony identity", id.error());
  v1::Command command;
  auto* set = command.mutable_set_colony_identity();
  set->set_colony_id(*id);
  set->set_set_by(config_.NodeID);
  set->set_created_unix(NowUnix());
  auto result = ApplyCommand(command, timeout, "marshaling the Colony identity command", "committing the Colony identity");
  if (!result.ok()) return result.error();
  // Answers with what the state machine recorded rather than the proposed id, or an empty string
  // if the result carries no identity.
  if (result->Error.empty()) return result->ColonyIdentity ? result->ColonyIdentity->colony_id() : std::string();
  // Refused: another leader's identity may have won in between.
  if (std::string recorded = fsm_->ColonyID(); !recorded.empty()) return recorded;
  return core::Error::New("committing the Colony identity: " + result->Error);
}

core::Result<std::uint64_t> Node::EnsureColonyEpoch(std::chrono::milliseconds timeout) {
  // Zero stands for "no epoch recorded", so valid epochs start at 1.
  if (std::uint64_t recorded = fsm_->ColonyEpoch(); recorded > 0) return recorded;
  if (!IsLeader()) {
    return core::Error::New("raft: cannot establish a Colony epoch: this node is " + RoleName() +
                            ", not the leader, and only the leader can commit one");
  }
  v1::Command command;
  auto* set = command.mutable_set_colony_epoch();
  set->set_epoch(1);
  set->set_set_by(config_.NodeID);
  set->set_set_at_unix(NowUnix());
  auto result = ApplyCommand(command, timeout, "marshaling the Colony epoch command", "committing the Colony epoch");
  if (!result.ok()) return result.error();
  if (result->Error.empty()) return result->ColonyEpoch ? result->ColonyEpoch->epoch() : std::uint64_t{0};
  // After a refusal the replica is read again: if it now shows epoch 1 from another commit, the
  // goal is met and 1 is returned. Only a replica still at 0 makes the refusal an error.
  if (std::uint64_t recorded = fsm_->ColonyEpoch(); recorded > 0) return recorded;
  return core::Error::New("committing the Colony epoch: " + result->Error);
}

core::Result<std::uint64_t> Node::AdvanceColonyEpoch(std::chrono::milliseconds timeout) {
  if (!IsLeader()) return ErrNotLeader();
  // Read from the local replica without the read barrier; the proposal below builds on this value.
  std::uint64_t recorded = fsm_->ColonyEpoch();
  if (recorded == 0) return core::Error::New("raft: cannot advance the Colony epoch: this Colony has no epoch recorded yet");
  v1::Command command;
  auto* advance = command.mutable_advance_colony_epoch();
  // The command carries the target value, not an increment: with 4 recorded it asks for 5.
  advance->set_epoch(recorded + 1);
  advance->set_set_by(config_.NodeID);
  advance->set_set_at_unix(NowUnix());
  auto result = ApplyCommand(command, timeout, "marshaling the Colony epoch advance command",
                             "committing the Colony epoch advance");
  if (!result.ok()) return result.error();
  // Unlike in the Ensure operations, a refusal is final here. An epoch raised by someone else
  // would not be this call's advance, so the state is not read again.
  if (!result->Error.empty()) return core::Error::New("committing the Colony epoch advance: " + result->Error);
  return result->ColonyEpoch ? result->ColonyEpoch->epoch() : std::uint64_t{0};
}

}  // namespace varnel::raft
