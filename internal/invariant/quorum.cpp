/*
 * Works out, for each raft voter, what its loss would do to quorum, and folds those outcomes into
 * one cluster-wide result. ClassifyVoterQuorumImpacts counts the remaining voters, checks the
 * counts, takes a verdict from them and then weakens it where the probes' origin makes it
 * unreliable. EvaluateQuorumTolerance turns each impact into an evidence row and keeps the worst
 * outcome as the result. Neither keeps state between calls.
 */
#include <fmt/format.h>

#include "internal/invariant/invariant.h"

namespace varnel::invariant {

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The reachable and unknown counts are added in 64 bits so that the sum cannot wrap, and the total
// is checked against the remainder before subtracting for the same reason. Losing one voter may
// remove at most one entry.
bool consistent(const recovery::QuorumFact& f) {
  return f.QuorumSize != 0 && f.QuorumSize == f.TotalVoters / 2 + 1 &&
         uint64_t{f.RemainingVoters} >= uint64_t{f.RemainingReachable} + uint64_t{f.RemainingUnknown} &&
         f.TotalVoters >= f.RemainingVoters && f.TotalVoters - f.RemainingVoters <= 1;
}

}  // namespace

std::vector<VoterQuorumImpact> ClassifyVoterQuorumImpacts(const std::vector<VoterReachability>& voters,
                                                          const std::string& leaderID, const std::string& vantage,
                                                          const std::vector<std::string>& probeNodeIDs) {
  const std::string probe = probeNodeIDs.empty() ? "" : probeNodeIDs.front();
  std::vector<VoterQuorumImpact> out;
  out.reserve(voters.size());
  for (const auto& target : voters) {
    VoterQuorumImpact impact;
    impact.NodeID = target.NodeID;
    recovery::QuorumFact& f = impact.Fact;
    f.TargetIsVoter = true;
    f.TotalVoters = static_cast<uint32_t>(voters.size());
    for (const auto& other : voters) {
      // Skips by id, not by position. For the list a, a, b, losing a leaves 1 of 3, a drop of 2
      // that fails the check, while losing b leaves 2 and passes.
      if (other.NodeID == target.NodeID) continue;
      ++f.RemainingVoters;
      // Any word but these two (a typo, an empty one) counts as lost, never as reachable.
      if (other.Reachability == kReachable) ++f.RemainingReachable;
      if (other.Reachability == kReachabilityUnknown) {
        ++f.RemainingUnknown;
        impact.UnknownVoterIDs.push_back(other.NodeID);
      }
    }
    // A strict majority of the voters before the loss, not of those left: 3 of 5, and also 3 of 4.
    f.QuorumSize = f.TotalVoters / 2 + 1;
    // A voter listed twice removes two entries with its loss: the counts then fail here.
    impact.Valid = consistent(f);
    // An empty leader id names no leader, so no voter is taken for it.
    impact.TargetIsLeader = !leaderID.empty() && leaderID == target.NodeID;
    impact.ProbeNodeID = probe;
    // Any word but "non-leader", even an empty one, counts as the leader's vantage, so an unclear
    // origin gives the more cautious verdict.
    impact.LeaderVantage = vantage != kVantageNonLeader;
    if (impact.Valid) {
      impact.Verdict = recovery::QuorumVerdictFromCounts(f);
      // The leader's probes show that it reaches each voter, not that the others reach each other,
      // which an election after its loss needs.
      if (impact.TargetIsLeader && impact.LeaderVantage && impact.Verdict != recovery::kQuorumLost) {
        impact.Verdict = recovery::kQuorumUnknown;
      }
      // Probes from the Comb that is lost say nothing about the Colony after its loss.
      if (probe == target.NodeID && impact.Verdict == recovery::kQuorumSurvives) {
        // Only "survives" is weakened; a lost quorum stays lost wherever the probes came from.
        impact.Verdict = recovery::kQuorumUnknown;
      }
    }
    out.push_back(std::move(impact));
  }
  return out;
}

Evaluation EvaluateQuorumTolerance(const core::Clock& clock, const std::vector<VoterReachability>& voters,
                                   const std::string& leaderID, const std::string& vantage,
                                   const std::vector<std::string>& probeNodeIDs) {
  const auto now = clock.Now();
  Evaluation e;
  e.Name = "quorum-tolerance";
  e.Scope = "cluster";
  // No voter is no observation: a Colony whose membership names no "Voter" has not shown that it
  // tolerates anything.
  if (voters.empty()) {
    e.Result = kUnknown;
    e.Explanation = "Quorum tolerance could not be established: no raft voter was observed.";
    e.Evidence.push_back({"raft membership", "no member with suffrage Voter was reported", now});
    return e;
  }
  const auto impacts = ClassifyVoterQuorumImpacts(voters, leaderID, vantage, probeNodeIDs);
  // Starts at "true" and can only get worse. An unknown outcome replaces "true" but not "false",
  // while a lost quorum always sets "false", so the order of the voters does not affect the
  // result.
  e.Result = kTrue;
  std::vector<std::string> unknownSentences;
  for (const auto& impact : impacts) {
    Evidence row{"raft membership + HostStats reachability for " + impact.NodeID, "", now};
    if (!impact.Valid) {
      row.Detail = "Quorum arithmetic for losing " + impact.NodeID +
                   " was internally inconsistent - treated as unknown, never a fabricated finding.";
      if (e.Result == kTrue) e.Result = kUnknown;
    } else if (impact.Verdict == recovery::kQuorumLost) {
      row.Detail = "Losing " + impact.NodeID +
                   " would LOSE quorum - even crediting every voter with unknown reachability as reachable, a "
                   "majority cannot be reached.";
      e.Result = kFalse;
    } else if (impact.Verdict == recovery::kQuorumUnknown) {
      // With voters a, b and c, where b is reachable and c unknown, an unknown outcome for losing
      // a reads "quorum needs 2 of 3 voters, with 1 confirmed reachable after the loss", followed
      // by the causes.
      std::string sentence = fmt::format(
          "Losing {} has an UNKNOWN quorum outcome: quorum needs {} of {} voters, with {} confirmed reachable after "
          "the loss",
          impact.NodeID, impact.Fact.QuorumSize, impact.Fact.TotalVoters, impact.Fact.RemainingReachable);
      std::vector<std::string> causes;
      if (!impact.UnknownVoterIDs.empty()) causes.push_back("reachability is unknown for " + join(impact.UnknownVoterIDs, ", "));
      // This needs exactly "leader", which is narrower than LeaderVantage: with an empty vantage
      // the verdict is still weakened, but the text does not claim that the probes came from the
      // leader.
      if (impact.TargetIsLeader && vantage == kVantageLeader) {
        causes.push_back(
            "the target is the current leader and these probes originated there, so they do not establish "
            "communication among the remaining voters after leader loss");
      }
      if (!impact.ProbeNodeID.empty() && impact.ProbeNodeID == impact.NodeID) {
        causes.push_back("the probes originated on the target and disappear with it");
      }
      // Keeps the sentence from ending without a reason when none of the specific causes applies.
      if (causes.empty()) causes.push_back("the available reachability evidence cannot establish a majority");
      sentence += "; " + join(causes, "; ");
      row.Detail = sentence + ".";
      // Moved only after the row has taken its own copy. The sentence is stored without a full
      // stop because the final join adds the separators.
      unknownSentences.push_back(std::move(sentence));
      if (e.Result == kTrue) e.Result = kUnknown;
    } else {
      row.Detail = "Losing " + impact.NodeID + " would leave quorum intact.";
    }
    e.Evidence.push_back(std::move(row));
  }
  if (e.Result == kTrue) {
    e.Explanation = "The cluster tolerates losing any one more voter.";
  } else if (e.Result == kUnknown) {
    e.Explanation = "Whether the cluster tolerates losing every current voter could not be fully confirmed. " +
                    join(unknownSentences, ". ");
  } else if (voters.size() == 1) {
    // Reached only when the result is "false", so a lone voter whose outcome is unknown gets the
    // general unknown wording instead.
    e.Explanation =
        "This is a single-node deployment: losing its one voter ends quorum entirely, since there is no other voter "
        "to fall back on. This is an expected property of running one node, not a misconfiguration - see ADR-0091.";
  } else {
    e.Explanation = "The cluster does NOT tolerate losing at least one current voter - quorum would be lost.";
  }
  return e;
}

}  // namespace varnel::invariant
