// Quorum arithmetic for the loss of one Raft member: whether the voters left, counting only those
// confirmed reachable, still form a majority of the configured voters. Pure; the guarded restarts
// and the failure what-if answers both read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::guardrail {

// "reachable", "unreachable" or "unknown"; anything but "reachable" counts as not reachable.
inline constexpr char kReachable[] = "reachable";
inline constexpr char kUnreachable[] = "unreachable";
inline constexpr char kReachabilityUnknown[] = "unknown";

// One Raft member: only the suffrage "Voter" makes it a voter.
struct ServerSuffrage {
  std::string ID;
  std::string Suffrage;
  std::string Reachability;
};

struct VoterReachability {
  std::string ID;
  std::string Reachability;
};

// The counts and the verdict of the arithmetic.
struct QuorumCounts {
  bool TargetIsVoter = false;
  uint32_t TotalVoters = 0;
  uint32_t RemainingVoters = 0;
  uint32_t RemainingReachableVoters = 0;
  uint32_t RemainingUnknownVoters = 0;
  uint32_t QuorumSize = 0;
  bool Survives = false;
  std::string Note;
};

struct QuorumImpact : QuorumCounts {
  std::vector<VoterReachability> Voters;  // the remaining voters, sorted by id
};

// What losing `target` does: total voters (the target when a voter, plus every other voter),
// quorum size total/2+1, survives when the reachable remaining voters reach it; the note names
// the first case that applies (not listed, not a voter, the only voter, quorum lost, survives with
// or without unverified voters).
QuorumImpact ComputeQuorumImpact(const std::vector<ServerSuffrage>& servers, const std::string& target);

}  // namespace varnel::guardrail
