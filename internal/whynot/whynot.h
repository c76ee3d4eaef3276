// Why-not answers: four operator questions ("could this Cell migrate?", "could it be recovered?",
// "is it safe to reboot this Comb?", "why has this network no connectivity?") answered with the
// smallest set of blockers in the way, each citing the rule behind it and its evidence, with the
// proven remedies and the limits of what could be observed.
//
// Pure: the facts come in, an answer goes out. The only outside input is the clock the evidence
// rows are stamped with, read once per call. An answer owns its lists. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/invariant/evidence.h"
#include "internal/invariant/invariant.h"

namespace varnel::whynot {

using invariant::Evidence;

// Question keys, shown on the page.
inline constexpr char kCellMigrate[] = "cell-migrate";
inline constexpr char kCellRecoverable[] = "cell-recoverable";
inline constexpr char kCombReboot[] = "comb-reboot";
inline constexpr char kNetworkConnectivity[] = "network-connectivity";

// Verdicts.
inline constexpr char kBlocked[] = "blocked";
inline constexpr char kUnknown[] = "unknown";
inline constexpr char kClear[] = "clear";

struct Blocker {
  std::string Invariant;  // the rule or analysis that blocks
  std::string Detail;
  std::vector<whynot::Evidence> Evidence;
};

struct Remedy {
  std::string Detail;
  bool Proven = false;  // exactly the precondition the system itself enforces
};

struct Answer {
  std::string Question;
  std::string Scope;    // the id asked about
  std::string Verdict;  // "blocked", "unknown" or "clear"
  std::vector<Blocker> Blockers;
  std::vector<Remedy> Remedies;
  std::vector<whynot::Evidence> Caveats;  // a zero ObservedAt marks a permanent limitation
};

struct CellFact {
  std::string ID;
  std::string Name;
  std::string Kind;  // "vm" or "jail"
  std::string DesiredState;
  std::string NodeID;
  std::string ReplicaNodeID;       // empty: no replica
  std::string DestinationCapable;  // "true", "false", "unknown", or empty when not assessed
  std::string DestinationCapableDetail;
};

struct VoterFact {
  std::string NodeID;
  std::string Reachability;
};

// The quorum side of a Comb reboot: the simulator's counts, and the front end's own verdict over
// them (Verdict "survives", "lost" or "unknown", with its explanation). The simulator's Survives
// is kept for the record only: it knows no leader rule, so the answer goes by Verdict alone, and a
// Verdict that is neither "survives" nor "lost" reads as unknown.
struct HiveQuorumFact {
  bool Survives = false;
  uint32_t TotalVoters = 0;
  std::string Note;
  uint32_t QuorumSize = 0;
  uint32_t RemainingReachable = 0;
  uint32_t RemainingUnknown = 0;
  std::vector<VoterFact> Voters;
  std::string Verdict;
  std::string VerdictExplanation;
};

struct OwnedResourceFact {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string ReplicaNodeID;
  // "unprotected", "unverified_replica", "replica_in_sync", "replica_out_of_sync",
  // "replica_unobserved" or "unknown"
  std::string Verdict;
  std::string Explanation;
};

// A Cell owned elsewhere whose replica this Comb holds.
struct ReplicaBackedFact {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string OwnerNodeID;
  std::string Explanation;
};

// "cell-migrate": blocked for a Cell marked for deletion or without a replica (with the proven
// remedy), else unknown with the caveat that the target's sync cannot be confirmed.
Answer AnswerCellMigrate(const CellFact& cell);

// "cell-recoverable": blocked without a replica or when the recoverability rule says "false"; never
// clear. The rule's never-observed rows become caveats.
Answer AnswerCellRecoverable(const core::Clock& clock, const CellFact& cell);

// "comb-reboot": blocked by a lost quorum and by each owned Cell that would stop with no usable
// failover (unprotected, unverified replica, replica out of sync); an owned Cell whose replica
// state is unobserved or unknown, and an unknown quorum verdict, make it at least unknown with a
// caveat; replica-backed Cells add caveats only. Clear otherwise.
Answer AnswerHiveReboot(const core::Clock& clock, const std::string& nodeID, const std::vector<OwnedResourceFact>& owned,
                        const std::vector<ReplicaBackedFact>& replicaBacked, const HiveQuorumFact& quorum);

// The quorum arithmetic row, then one row per voter, all stamped with one reading of the clock.
std::vector<Evidence> quorumEvidence(const core::Clock& clock, const HiveQuorumFact& quorum);

// "network-connectivity": blocked by a bridge reported down; a failed or unreported bridge is a
// caveat; the DNS limitation is always the last caveat. Never clear.
Answer AnswerNetworkConnectivity(const core::Clock& clock, const invariant::NetworkFact& network);

}  // namespace varnel::whynot
