// What the loss of one Comb, or of one managed network, would do to the Colony: whether the Raft
// quorum survives, what becomes of each Cell the failing Comb owns given its replica's HAST
// evidence, which Cells lose their redundancy, whether the images Cells need stay available, and
// which Cells a network failure cuts off.
//
// Pure: no clock, file or network; every fact comes in as an argument, gathered by the caller
// (keeperd's failure-simulation calls probe the Combs and read the replicated state). Explanations
// are written for operators and shown to them unchanged. No shared state: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/guardrail/quorum_impact.h"

namespace varnel::cluster {

// The quorum arithmetic is the guarded restarts' own: one Raft member with its probed
// reachability, and what losing one member does to the majority.
using guardrail::ComputeQuorumImpact;
using guardrail::kReachabilityUnknown;
using guardrail::kReachable;
using guardrail::kUnreachable;
using guardrail::QuorumImpact;
using guardrail::ServerSuffrage;
using guardrail::VoterReachability;

// One VM ("vm") or jail ("jail") Cell.
struct OwnedResourcePlacement {
  std::string ID, Name, Kind;
  std::string NodeID;         // the owner Comb
  std::string ReplicaNodeID;  // empty: no HAST replica
};

// What the replica Comb's hastd reported for one resource; Observed false when it could not be
// read, with the reason in Detail.
struct ReplicaSyncObservation {
  std::string ResourceID, Kind, ReplicaNodeID;
  bool Observed = false;
  std::string Role, ResourceStatus, Replication, Detail;
};

struct ImageRequirement {
  std::string ResourceID, ResourceName, ImageName;
  std::string Role;  // "iso", "base_image" or "base_archive"
};

// One Comb's image list; Observed false when it could not be read.
struct ImageInventoryObservation {
  std::string NodeID;
  bool Observed = false;
  std::vector<std::string> Names;
};

struct NetworkAttachedResourcePlacement {
  std::string ID, Name, NodeID, NetworkID;
};

struct ReplicaSyncEvidence {
  std::string NodeID;
  bool Observed = false;
  std::string Role, ResourceStatus, Replication, Detail;
};

struct OwnedResourceImpact {
  std::string ID, Name, Kind, ReplicaNodeID;
  // "unprotected", "unverified_replica", "replica_in_sync", "replica_unobserved" or
  // "replica_out_of_sync".
  std::string Verdict;
  std::string Explanation;
  std::optional<ReplicaSyncEvidence> ReplicaSync;
};

struct ReplicaBackedImpact {
  std::string ID, Name, Kind, OwnerNodeID, Explanation;
};

struct ImageAvailabilityImpact {
  std::string ResourceID, ResourceName, ImageName, Role;
  std::string Verdict;  // "available", "unknown" or "unavailable"
  std::vector<std::string> SourceNodes, UnknownNodes;
  std::string Explanation;
};

struct NetworkFailureImpact {
  std::string ID, Name, NodeID, Explanation;
};

struct NodeFailureReport {
  QuorumImpact Quorum;
  std::vector<OwnedResourceImpact> OwnedResources;
  std::vector<ReplicaBackedImpact> ReplicaBackedResources;
  std::vector<ImageAvailabilityImpact> ImageAvailability;  // left empty by SimulateNodeFailure
};

struct NetworkFailureReport {
  std::string NetworkID, Name;
  uint32_t VLANID = 0;
  std::string Subnet, BridgeName, ExternalGateway;
  std::vector<NetworkFailureImpact> AffectedResources;
  std::string Note;
};

// One impact per placement owned by the failing Comb, sorted by ID, judged on the observation of
// its kind and id (a later duplicate replaces an earlier one).
std::vector<OwnedResourceImpact> ComputeOwnedResourceImpacts(const std::vector<OwnedResourcePlacement>& placements,
                                                             const std::vector<ReplicaSyncObservation>& observations,
                                                             const std::string& failing);

// One impact per placement replicated to the failing Comb, sorted by ID.
std::vector<ReplicaBackedImpact> ComputeReplicaBackedImpacts(const std::vector<OwnedResourcePlacement>& placements,
                                                             const std::string& failing);

// The three results above; ImageAvailability is left for the caller (ComputeImageAvailability).
NodeFailureReport SimulateNodeFailure(const std::vector<ServerSuffrage>& members,
                                      const std::vector<OwnedResourcePlacement>& placements,
                                      const std::vector<ReplicaSyncObservation>& observations,
                                      const std::string& failing);

// One impact per requirement with an image name, judged on every inventory but the failing
// Comb's; sorted by resource id, role, image name.
std::vector<ImageAvailabilityImpact> ComputeImageAvailability(const std::vector<ImageRequirement>& requirements,
                                                              const std::vector<ImageInventoryObservation>& inventories,
                                                              const std::string& failing);

// The placements attached to the network, sorted by ID, with the network's fields unchanged.
NetworkFailureReport SimulateNetworkFailure(const std::vector<NetworkAttachedResourcePlacement>& placements,
                                            const std::string& network_id, const std::string& name, uint32_t vlan_id,
                                            const std::string& subnet, const std::string& bridge_name,
                                            const std::string& external_gateway);

// (in sync, unobserved) of one HAST observation: in sync takes a real role and the status
// "complete"; an "init" role or any other definite status is out of sync; an unread observation,
// an empty or "unknown" status, or a definite status under an unreal role is unobserved.
std::pair<bool, bool> replicaInSync(const ReplicaSyncObservation& o);
// "primary" or "secondary", ignoring case.
bool isRealHASTRole(const std::string& role);

}  // namespace varnel::cluster
