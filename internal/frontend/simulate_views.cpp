#include "internal/frontend/simulate_views.h"

#include "api/rpc/manager.pb.h"

namespace varnel::frontend {

simulatedQuorumVerdict assessSimulatedQuorum(const rpc::v1::QuorumImpact* record, const std::string& simulatedNodeID,
                                             const std::string& leaderID, bool leaderConfirmed) {
  if (record == nullptr) return {"unknown", "Raft quorum evidence is unavailable."};
  // Widened so that a hostile record cannot wrap the sums below.
  const uint64_t total = record->total_voters();
  const uint64_t remaining = record->remaining_voters();
  const uint64_t confirmed = record->remaining_reachable_voters();
  const uint64_t unknown = record->remaining_unknown_voters();
  const uint64_t quorum = record->quorum_size();
  if (quorum == 0 || quorum != total / 2 + 1 || remaining < confirmed + unknown || total < remaining ||
      total - remaining > 1) {
    return {"unknown", "Raft quorum evidence is empty or internally inconsistent."};
  }
  if (quorum > confirmed + unknown) {
    return {"lost", "Even crediting every voter with unknown reachability, the remaining voters cannot form a majority."};
  }
  if (!leaderConfirmed) {
    return {"unknown",
            "The current Raft leader could not be confirmed, so the reachability evidence cannot establish a safe "
            "outage verdict."};
  }
  if (simulatedNodeID == leaderID) {
    return {"unknown",
            "The simulated node is the current leader. Its reachability checks do not prove that the remaining voters "
            "can reach one another to elect a replacement."};
  }
  if (confirmed >= quorum) return {"survives", "Confirmed-reachable remaining voters meet the Raft majority."};
  return {"unknown",
          "The confirmed-reachable voters do not meet the majority; unverified reachability could change the result."};
}

leaderConfirmation confirmLeader(const rpc::v1::StatusResponse* status) {
  if (status == nullptr || !status->raft_reachable() || !status->raft_error().empty() ||
      !status->raft_membership_error().empty() || status->raft_leader_id().empty()) {
    return {};
  }
  return {true, status->raft_leader_id()};
}

}  // namespace varnel::frontend
