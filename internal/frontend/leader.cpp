// The Colony leader as one Comb's keeperd reads it from its tallyd, worded for the top bar and for
// the views that mark the leading Comb.
#include <ctime>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

// The Raft states tallyd reports without naming a leader, and what each means for the view.
void leaderlessState(const rpc::v1::StatusResponse& s, colonyLeaderView& v) {
  // Reached only when tallyd neither claims leadership nor names a leader, which is why "Leader"
  // counts as inconsistent here. The comparison is case-sensitive, so "follower" falls through to
  // the unrecognized branch. NodeID stays empty.
  const std::string& state = s.raft_state();
  if (state.empty()) {
    v.State = "unknown";
    v.Detail = "this Comb's tallyd reported no raft state, so the current leader is unobserved";
  } else if (state == "Leader") {
    v.State = "unknown";
    v.Detail = "this Comb's tallyd reports state Leader with no leader ID, which is an inconsistent observation";
  } else if (state == "Follower") {
    v.State = "none";
    v.Detail = "this Comb's tallyd reports no current leader (it is a follower with no leader known)";
  } else if (state == "Shutdown") {
    v.State = "shutdown";
    v.Detail = "this Comb's tallyd is shut down, so it reports no leadership";
  } else if (state == "Candidate") {
    v.State = "electing";
    v.Detail = "this Comb's tallyd is a candidate, so a leader is being elected right now";
  } else {
    v.State = "unknown";
    v.Detail = "this Comb's tallyd reported an unrecognized raft state (" + state +
               "), so the current leader is unobserved";
  }
}

}  // namespace

// The order of checks decides the answer: error, null status, unreachable tallyd, own leadership,
// named leader, then the raft state. State starts as "unknown", so the three early failures need
// only a Detail, and they leave Observed false.
colonyLeaderView colonyLeaderFromStatus(const rpc::v1::StatusResponse* status, const core::Error& err,
                                        std::chrono::system_clock::time_point now) {
  colonyLeaderView v;
  v.ObservedAt = now;
  v.State = "unknown";
  if (err) {
    v.Detail = "could not read this Comb's keeperd: " + err.message();
    return v;
  }
  if (status == nullptr) {
    v.Detail = "keeperd returned no status response";
    return v;
  }
  // Copied before the reachability check so that SourceLine can still name the reader when tallyd
  // does not answer.
  v.ManagerNodeID = status->manager_node_id();
  v.LocalRaftNodeID = status->raft_node_id();
  v.RaftState = status->raft_state();
  if (!status->raft_reachable()) {
    const std::string& why =
        status->raft_error().empty() ? "tallyd is not reachable over its internal socket" : status->raft_error();
    v.Detail = "could not reach this Comb's tallyd (" + why + "), so the current leader is unobserved";
    return v;
  }
  v.Observed = true;
  // The leadership flag outranks the leader ID, and the own raft ID is preferred: with an empty
  // raft_node_id and leader ID "c9", NodeID becomes "c9". With both empty, State is still "known"
  // and Label has a text for it.
  if (status->raft_is_leader()) {
    v.State = "known";
    v.NodeID = status->raft_node_id().empty() ? status->raft_leader_id() : status->raft_node_id();
    v.IsLocal = true;
    if (v.NodeID.empty()) v.Detail = "this Comb's tallyd reports itself leader but named no node ID";
    return v;
  }
  if (!status->raft_leader_id().empty()) {
    v.State = "known";
    v.NodeID = status->raft_leader_id();
    // Compares the manager ID, not the raft ID: manager "c2", raft "r2" and leader "c2" count as
    // local.
    v.IsLocal = !status->manager_node_id().empty() && status->manager_node_id() == status->raft_leader_id();
    return v;
  }
  leaderlessState(*status, v);
  return v;
}

std::string colonyLeaderView::BadgeClass() const {
  if (State == "known") return "ready";
  if (State == "electing") return "degraded";
  if (State == "shutdown") return "stopped";
  if (State == "none") return "error";
  return "unknown";
}

std::string colonyLeaderView::Label() const {
  if (State == "known") return NodeID.empty() ? "Leader (no ID reported)" : NodeID;
  if (State == "electing") return "Electing";
  if (State == "shutdown") return "Tallyd down";
  if (State == "none") return "No leader";
  return "Leader unknown";
}

// The State check stops an empty nodeID from matching a view without a leader, whose NodeID is
// empty too.
bool colonyLeaderView::IsLeaderNode(std::string_view nodeID) const { return State == "known" && NodeID == nodeID; }

std::string colonyLeaderView::SourceLine() const {
  const std::string& reader = LocalRaftNodeID.empty() ? ManagerNodeID : LocalRaftNodeID;
  if (reader.empty()) return "Colony leader";
  return "Colony leader - read by " + reader;
}

std::string colonyLeaderView::Tooltip() const {
  std::string tip = Detail;
  // Without an observation there is no reading to date, so the tooltip is the Detail alone.
  if (!Observed) return tip;
  std::time_t t = std::chrono::system_clock::to_time_t(ObservedAt);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // "%H:%M:%S" needs eight characters and a terminator, so it fits; a longer format would need a
  // larger buffer.
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &tm);
  if (!tip.empty()) tip += " ";
  return tip + "Point-in-time read at " + at + "; leadership can change on the next election.";
}

}  // namespace varnel::frontend
