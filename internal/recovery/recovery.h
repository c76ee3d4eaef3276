// The recovery handbook for the loss of one Comb: whether the Raft quorum survives, what happens to
// the Cells the Comb backs, how to recover each Cell it owns and which stored images a rebuild
// would miss, as numbered steps an operator prints and follows.
//
// Everything here is pure: BuildHandbook reads no clock and makes no call. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/health/health.h"

namespace varnel::recovery {

// "survives", "lost" or "unknown".
using QuorumVerdict = std::string;
inline constexpr char kQuorumSurvives[] = "survives";
inline constexpr char kQuorumLost[] = "lost";
inline constexpr char kQuorumUnknown[] = "unknown";

// "available", "unavailable" or "unknown".
using ImageVerdict = std::string;
inline constexpr char kImageAvailable[] = "available";
inline constexpr char kImageUnavailable[] = "unavailable";
inline constexpr char kImageUnknown[] = "unknown";

// The quorum arithmetic of losing one voter.
struct QuorumFact {
  bool TargetIsVoter = false;
  uint32_t TotalVoters = 0;
  uint32_t RemainingVoters = 0;
  uint32_t RemainingReachable = 0;
  uint32_t RemainingUnknown = 0;
  uint32_t QuorumSize = 0;
};

// One Cell owned by the lost Comb.
struct ResourceFact {
  std::string ID;
  std::string Name;
  std::string Kind;  // "vm" or "jail"
  std::string ReplicaNodeID;
  bool ReplicaConfigured = false;  // a HAST replica is configured for it
};

// One Cell owned elsewhere whose replica the lost Comb holds.
struct ReplicaBackedFact {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string OwnerNodeID;
};

// One stored image a Cell's rebuild needs.
struct ImageFact {
  std::string ResourceID;
  std::string ResourceName;
  std::string ImageName;
  ImageVerdict Verdict;
};

struct Step {
  int Order = 0;  // from 1
  std::string Title;
  std::string Detail;
  bool Irreversible = false;
  std::string StopCondition;  // empty: none
};

// One observed assumption that does not hold as expected.
struct AssumptionConcern {
  std::string Kind;
  std::string SubjectKind;
  std::string SubjectID;
  std::string DependencyID;
  std::string Qualifier;
  std::string ObservedStatus;
  std::string Status;
  bool Stale = false;
  std::string LastObservedAt;
  std::string ReasonCode;
  std::string Detail;
};

// The context of one Comb that matters to the recovery, shown beside the steps.
struct NodeContextFact {
  std::string NodeID;
  std::string Reason;
  bool EvidenceLimitReached = false;  // not checked because of the cap
  health::NodeHealth Health;
  std::string AssumptionsFetchError;
  std::vector<AssumptionConcern> Assumptions;
  bool StorageDegraded = false;
  std::string StorageDegradedDetail;
};

struct HandbookInput {
  std::string TargetNodeID;  // the lost Comb
  bool IsCurrentLeader = false;  // it holds Raft leadership now
  QuorumFact Quorum;
  std::vector<ResourceFact> OwnedResources;
  std::vector<ReplicaBackedFact> ReplicaBacked;
  std::vector<ImageFact> Images;
};

struct Handbook {
  std::string TargetNodeID;
  QuorumVerdict Verdict;
  std::vector<Step> Steps;
};

// The verdict of the counts alone: "survives" when the confirmed-reachable voters reach the quorum
// size, "lost" when even every unknown voter cannot close the gap, else "unknown".
QuorumVerdict QuorumVerdictFromCounts(const QuorumFact& q);
// QuorumVerdictFromCounts, then: the current leader's loss is never "survives" (its reachability
// was seen from the leader, not between the voters that remain), only "unknown" or "lost".
QuorumVerdict HandbookQuorumVerdict(const QuorumFact& q, bool isCurrentLeader);

// The steps, numbered from 1: the quorum step; one per replica-backed Cell; one migration per owned
// Cell with a replica; one per owned Cell without; one per image that is not "available". Each
// group keeps its input order.
Handbook BuildHandbook(const HandbookInput& in);

// The step makers. firstMigrationOrder is the number of the handbook's first migration step, 0
// when it has none: the quorum step's stop condition names it, since that is the irreversible
// step it guards.
Step quorumStep(int order, const QuorumVerdict& verdict, bool isCurrentLeader, const QuorumFact& q,
                int firstMigrationOrder);
Step replicaBackedStep(int order, const std::string& id, const std::string& name, const std::string& kind,
                       const std::string& ownerNodeID);
Step migrationStep(int order, const QuorumVerdict& verdict, const ResourceFact& r);
Step unprotectedStep(int order, const ResourceFact& r);
Step imageStep(int order, const std::string& resourceID, const std::string& resourceName,
               const std::string& imageName, const ImageVerdict& verdict);

}  // namespace varnel::recovery
