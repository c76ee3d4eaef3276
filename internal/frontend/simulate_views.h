// The front end's own judgement of a simulated Comb loss, shared by the failure simulation page,
// the maintenance planner, the coverage map, the why-not page and the recovery handbook. Pure: the
// record and the leader evidence come in, a verdict goes out. The Server's gatherers of these
// pages are declared in server.h under "failure simulation, maintenance waves and coverage".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/coverage/coverage.h"
#include "internal/frontend/update_views.h"
#include "internal/frontend/views.h"
#include "internal/invariant/invariant.h"

namespace varnel::rpc::v1 {
class ImageAvailabilityImpact;
class NetworkFailureImpact;
class OwnedResourceImpact;
class QuorumImpact;
class ReplicaBackedImpact;
class StatusResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// ---- What keeperd's what-if analysis reports, as the pages show it

struct quorumImpactView {
  bool TargetIsVoter = false;
  uint32_t TotalVoters = 0;
  uint32_t RemainingVoters = 0;
  uint32_t Reachable = 0;
  uint32_t Unknown = 0;
  uint32_t QuorumSize = 0;
  bool Survives = false;
  std::string Verdict;  // "survives" or "lost"; the pages replace it with assessSimulatedQuorum's
  std::string Note;
};

struct replicaSyncView {
  std::string NodeID;
  bool Observed = false;
  std::string Role;
  std::string ResourceStatus;
  std::string Replication;
  std::string Detail;
};

struct resourceImpactView {
  std::string ID;
  std::string Name;
  std::string Kind;  // "vm" or "jail"
  std::string ReplicaNodeID;
  std::string Verdict;  // "unprotected", "unverified_replica", "replica_in_sync", "replica_out_of_sync",
                        // "replica_unobserved" or "unknown"
  std::string Explanation;
  std::optional<replicaSyncView> ReplicaSync;
};

struct replicaBackedImpactView {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string OwnerNodeID;
  std::string Explanation;
};

struct imageAvailabilityImpactView {
  std::string ResourceID;
  std::string ResourceName;
  std::string ImageName;
  std::string Role;     // "base image" or "ISO"
  std::string Verdict;  // "available", "unavailable" or "unknown"
  std::vector<std::string> SourceNodes;
  std::vector<std::string> UnknownNodes;
  std::string Explanation;
};

struct networkFailureImpactView {
  std::string ID;
  std::string Name;
  std::string NodeID;
  std::string Explanation;
};

// Each takes a record that may be null (converted like an all-zero record).
quorumImpactView fromRPCQuorumImpact(const rpc::v1::QuorumImpact* record);
resourceImpactView fromRPCOwnedResourceImpact(const rpc::v1::OwnedResourceImpact* record);
replicaBackedImpactView fromRPCReplicaBackedImpact(const rpc::v1::ReplicaBackedImpact* record);
imageAvailabilityImpactView fromRPCImageAvailability(const rpc::v1::ImageAvailabilityImpact* record);
networkFailureImpactView fromRPCNetworkFailureImpact(const rpc::v1::NetworkFailureImpact* record);

// ---- The front end's own verdict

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

// ---- The failure simulation page

// What "GET /simulate" shows: the two forms' choices, then the Comb and the network simulations.
// Error is the last failed simulation's text (the network's replaces the Comb's); a section's
// results are shown only when it is empty.
struct simulatePageView {
  std::vector<std::string> SimulateNodes;
  std::string SimulateTargetNodeID;
  std::string SimulateError;
  quorumImpactView SimulateQuorum;
  std::vector<resourceImpactView> SimulateOwnedResources;
  std::vector<replicaBackedImpactView> SimulateReplicaBacked;
  std::vector<imageAvailabilityImpactView> SimulateImageAvailability;
  std::vector<assumptionClaimView> SimulateClaims;
  std::vector<NetworkView> SimulateNetworks;
  std::string SimulateTargetNetworkID;
  NetworkView SimulateNetwork;
  std::vector<networkFailureImpactView> SimulateNetworkImpacts;
  std::string SimulateNetworkNote;
};

// A verdict word's badge: its text and class. Quorum: "quorum survives" (ready), "quorum LOST"
// (critical), else "quorum status UNKNOWN" (unknown). Recovery verdicts of owned Cells and image
// verdicts likewise; an unknown word reads "unknown".
struct badgeView {
  std::string Text;
  std::string Class;
};
badgeView quorumBadge(const std::string& verdict);
badgeView recoveryBadge(const std::string& verdict);
badgeView imageBadge(const std::string& verdict);

// ---- The maintenance wave planner

struct maintenanceWaveView {
  int Wave = 0;
  std::string NodeID;
  std::string Verdict;  // "quorum-preserved", "blocked" or "unknown"
  std::string Explanation;
  uint32_t TotalVoters = 0;
  uint32_t QuorumSize = 0;
  uint32_t ReachableVoters = 0;
  uint32_t UnknownVoters = 0;
  std::vector<resourceImpactView> OwnedResources;
  int UnprotectedCount = 0;
  int ReplicatedCount = 0;
  int Priority = 2;  // 0 quorum-preserved, 2 unknown, 3 blocked
};

// Stable by priority, ties by Comb id; then numbered from 1, one Comb per wave.
void orderWaves(std::vector<maintenanceWaveView>& waves);

// ---- The resilience coverage map

// At most this many networks are simulated per view of the coverage map.
inline constexpr size_t kCoverageNetworkCap = 10;

struct coverageScenarioView {
  std::string Kind, Target, Label, Status, BadgeClass, Result, Explanation;
};
struct coverageStatusCountView {
  std::string Status;
  std::string BadgeClass;
  int64_t Count = 0;
};
struct coveragePageView {
  std::vector<coverageScenarioView> CoverageScenarios;
  std::vector<coverageStatusCountView> CoverageCounts;  // the five statuses in rank order
  std::vector<std::string> CoverageGaps;
};

// The display label and badge class of a status: "Not survivable"/"false", "Simulated"/"true",
// "Physically rehearsed"/"true", "Stale"/"stale", and "Untested"/"unknown" for "untested" and
// every other text.
badgeView coverageStatusBadge(const std::string& status);
// "true" "Survives", "false" "Lost", "unknown" "Unknown", anything else "".
std::string coverageResultLabel(const std::string& result);
coverageScenarioView fromCoverageScenario(const coverage::Scenario& s);
// The sorted scenarios as rows, the tally in rank order and the gap texts.
coveragePageView coverageViewFromReport(const coverage::Report& report);

// The quorum-evidence sentence for losing impact.NodeID, seen from localNodeID.
std::string quorumImpactExplanation(const std::string& localNodeID, const invariant::VoterQuorumImpact& impact);
// One "comb-failure" scenario per candidate, in candidate order. A candidate without an impact is
// not a voter: its loss leaves quorum as it is ("survives", valid). A found impact that is not
// valid or whose verdict is "unknown" adds its quorum-evidence sentence to the explanation.
std::vector<coverage::Scenario> gatherHiveFailureScenarios(const std::vector<std::string>& candidates,
                                                           const std::vector<invariant::VoterQuorumImpact>& impacts,
                                                           const std::string& localNodeID,
                                                           const std::vector<VMView>& vms,
                                                           const std::vector<JailView>& jails);

}  // namespace varnel::frontend
