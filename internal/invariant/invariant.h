// Runtime invariants: named safety rules evaluated afresh from live observations, each to "true",
// "false" or "unknown" with the evidence it rests on. A missing or unusable observation never
// yields "true".
//
// Everything here is pure: the gatherers pass the observations in, and the only outside input is
// the clock the evidence rows are stamped with (read once per call). Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/invariant/evidence.h"
#include "internal/recovery/recovery.h"

namespace varnel::invariant {

// "true" (the evidence shows the rule holding), "false" (it shows it broken), "unknown".
using Result = std::string;
inline constexpr char kTrue[] = "true";
inline constexpr char kFalse[] = "false";
inline constexpr char kUnknown[] = "unknown";

// The result of one invariant for one scope ("cluster", a HAST resource, a Cell id, a network id).
struct Evaluation {
  std::string Name;
  std::string Scope;
  invariant::Result Result;
  std::string Explanation;
  std::vector<invariant::Evidence> Evidence;  // in the order the evaluation consulted them
};

// ---- quorum tolerance ----

// "reachable", "unreachable" or "unknown".
using Reachability = std::string;
inline constexpr char kReachable[] = "reachable";
inline constexpr char kUnreachable[] = "unreachable";
inline constexpr char kReachabilityUnknown[] = "unknown";

struct VoterReachability {
  std::string NodeID;
  invariant::Reachability Reachability;
};

// What losing one voter (NodeID) does to quorum.
struct VoterQuorumImpact {
  std::string NodeID;
  std::string ProbeNodeID;          // the Comb the reachability was probed from; "" when none was named
  recovery::QuorumVerdict Verdict;  // "" when !Valid
  bool Valid = false;               // the counts passed their consistency check
  recovery::QuorumFact Fact;
  std::vector<std::string> UnknownVoterIDs;  // the other voters of reachability "unknown", in list order
  bool TargetIsLeader = false;
  bool LeaderVantage = false;  // probed from the leader's vantage
};

// Vantage words: the probing Comb is the current leader, or is not.
inline constexpr char kVantageLeader[] = "leader";
inline constexpr char kVantageNonLeader[] = "non-leader";

// One impact per voter, in list order. Counts compare node ids byte for byte; a voter listed twice
// fails the consistency check (Valid false, no verdict). The leader's loss is not "survives" unless
// the vantage is exactly "non-leader"; the probe Comb's loss (first of probeNodeIDs) is not either.
std::vector<VoterQuorumImpact> ClassifyVoterQuorumImpacts(const std::vector<VoterReachability>& voters,
                                                          const std::string& leaderID, const std::string& vantage,
                                                          const std::vector<std::string>& probeNodeIDs = {});
// "quorum-tolerance" for "cluster": one evidence row per voter, "false" as soon as one loss is
// lost, "unknown" for an unknown or inconsistent one, and "unknown" when no voter was observed.
Evaluation EvaluateQuorumTolerance(const core::Clock& clock, const std::vector<VoterReachability>& voters,
                                   const std::string& leaderID, const std::string& vantage,
                                   const std::vector<std::string>& probeNodeIDs = {});

// ---- HAST dual primary ----

// One end of a HAST resource as that Comb's own keeperd reported it.
struct HASTObservation {
  std::string NodeID;
  bool Attempted = false;  // a query was sent
  bool Observed = false;   // it produced a usable answer
  std::string Role, Status, Replication;  // as reported
  std::string Detail;  // why nothing was asked, or why the answer was unusable
};

// One HAST resource ("vm-<id>" or "jail-<id>") with both ends.
struct HASTPrimarySpec {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string OwnerNodeID, ReplicaNodeID;
  HASTObservation Owner, Replica;
};

// One "hast-dual-primary" evaluation per spec in order, then a "not queried" one for each name
// that no spec carries, in list order.
std::vector<Evaluation> EvaluateHASTDualPrimary(const core::Clock& clock, const std::vector<std::string>& names,
                                                const std::vector<HASTPrimarySpec>& specs);

// ---- Cell recoverability and network route ----

// One replicated Cell (distinct from recovery::ResourceFact).
struct ResourceFact {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string ReplicaNodeID;
  Result DestinationCapable;  // only exactly "true" or "false" is a statement
  std::string DestinationCapableDetail;
  HASTObservation ReplicaSync;  // the replica end
};

struct BridgeObservation {
  std::string NodeID;
  std::string Status;  // "up", "down", "unknown"
  std::string Err;     // why there is no status
};

struct NetworkFact {
  std::string ID;
  std::string Name;
  std::vector<BridgeObservation> Observations;
};

// "cell-recoverability": "true" only with a confirmed capable replica Comb and an in-sync replica.
std::vector<Evaluation> EvaluateCellRecoverability(const core::Clock& clock, const std::vector<ResourceFact>& facts);
// "network-route-dns": "false" for a bridge reported down, never better than "unknown" otherwise,
// as a guest's DNS path is not observable; the last row is always the DNS statement.
std::vector<Evaluation> EvaluateNetworkRoute(const core::Clock& clock, const std::vector<NetworkFact>& facts);

}  // namespace varnel::invariant
