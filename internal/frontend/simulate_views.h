// The front end's own judgement of a simulated Comb loss, shared by the failure simulation page,
// the maintenance planner, the coverage map, the why-not page and the recovery handbook. Pure: the
// record and the leader evidence come in, a verdict goes out. The Server's gatherers of these
// pages are declared in server.h under "failure simulation, maintenance waves and coverage".
#pragma once

#include <string>

namespace varnel::rpc::v1 {
class QuorumImpact;
class StatusResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

struct simulatedQuorumVerdict {
  std::string Verdict;  // "survives", "lost" or "unknown"
  std::string Explanation;
};

// record may be null (no evidence).
simulatedQuorumVerdict assessSimulatedQuorum(const rpc::v1::QuorumImpact* record, const std::string& simulatedNodeID,
                                             const std::string& leaderID, bool leaderConfirmed);

// The leader as a local Status answer confirms it: the call succeeded (status non-null), Raft is
// reachable, no Raft or membership error, and a leader id is named.
struct leaderConfirmation {
  bool Confirmed = false;
  std::string LeaderID;
};
leaderConfirmation confirmLeader(const rpc::v1::StatusResponse* status);

}  // namespace varnel::frontend
