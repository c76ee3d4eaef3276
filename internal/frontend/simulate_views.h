// The front end's own judgement of a simulated Comb loss, shared by the failure simulation page,
// the maintenance planner, the coverage map, the why-not page and the recovery handbook. Pure: the
// record and the leader evidence come in, a verdict goes out. The Server's gatherers of these
// pages are declared in server.h under "failure simulation, maintenance waves and coverage".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace varnel::frontend
