/*
 * Works out in one pass over the configured members whether the cluster keeps a majority once the
 * target is gone. The loop sets the target aside and counts the other voters by reachability;
 * total, quorum size and verdict are then derived from those counts, and the note is chosen from
 * the same numbers.
 */
#include "internal/guardrail/quorum_impact.h"

#include <algorithm>

namespace varnel::guardrail {

QuorumImpact ComputeQuorumImpact(const std::vector<ServerSuffrage>& servers, const std::string& target) {
  QuorumImpact q;
  bool found = false;
  for (const auto& s : servers) {
    if (s.ID == target) {
      found = true;
      // Noted before the target is skipped, because a voting target still belongs to the total;
      // its own reachability is not looked at.
      q.TargetIsVoter = s.Suffrage == "Voter";
      continue;
    }
    if (s.Suffrage != "Voter") continue;
    q.Voters.push_back({s.ID, s.Reachability});
    ++q.RemainingVoters;
    if (s.Reachability == kReachable) ++q.RemainingReachableVoters;
    if (s.Reachability == kReachabilityUnknown) ++q.RemainingUnknownVoters;
  }
  std::sort(q.Voters.begin(), q.Voters.end(),
            [](const VoterReachability& a, const VoterReachability& b) { return a.ID < b.ID; });
  // Losing a voter does not shrink the configuration: with 4 voters the quorum is 4 / 2 + 1 = 3,
  // so the 3 that remain must all be reachable.
  q.TotalVoters = (q.TargetIsVoter ? 1 : 0) + q.RemainingVoters;
  q.QuorumSize = q.TotalVoters / 2 + 1;
  q.Survives = q.RemainingReachableVoters >= q.QuorumSize;
  if (!found) {
    q.Note = "node_id is not part of the current raft configuration - quorum arithmetic unaffected.";
  } else if (!q.TargetIsVoter) {
    q.Note = "this node is a non-voting raft member (or staging) - quorum arithmetic unaffected.";
  } else if (q.TotalVoters == 1) {
    q.Note = "this is the cluster's only voter - losing it ends the cluster's ability to reach quorum entirely.";
  } else if (q.RemainingReachableVoters < q.QuorumSize) {
    q.Note = "quorum is LOST - the confirmed-reachable remaining voters do not form a majority.";
  } else if (q.RemainingUnknownVoters > 0) {
    q.Note = "quorum survives on confirmed-reachable voters alone, but " + std::to_string(q.RemainingUnknownVoters) +
             " remaining voter(s) have unverified reachability (no peer forwarding configured) - this verdict does "
             "not depend on them, but investigate before trusting it fully.";
  } else {
    q.Note = "quorum survives.";
  }
  return q;
}

}  // namespace varnel::guardrail
