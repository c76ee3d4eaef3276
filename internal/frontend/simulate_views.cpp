#include "internal/frontend/simulate_views.h"

#include "api/rpc/manager.pb.h"

namespace varnel::frontend {

namespace {

template <class Record>
const Record& orZero(const Record* record) {
  return record ? *record : Record::default_instance();
}

std::string kindWord(int kind) { return kind == rpc::v1::RESOURCE_KIND_JAIL ? "jail" : "vm"; }

std::string recoveryVerdictWord(int verdict) {
  switch (verdict) {
    case rpc::v1::RECOVERY_VERDICT_UNPROTECTED:
      return "unprotected";
    case rpc::v1::RECOVERY_VERDICT_UNVERIFIED_REPLICA:
      return "unverified_replica";
    case rpc::v1::RECOVERY_VERDICT_REPLICA_IN_SYNC:
      return "replica_in_sync";
    case rpc::v1::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC:
      return "replica_out_of_sync";
    case rpc::v1::RECOVERY_VERDICT_REPLICA_UNOBSERVED:
      return "replica_unobserved";
    default:
      return "unknown";
  }
}

}  // namespace

quorumImpactView fromRPCQuorumImpact(const rpc::v1::QuorumImpact* record) {
  const auto& r = orZero(record);
  quorumImpactView v;
  v.TargetIsVoter = r.target_is_voter();
  v.TotalVoters = r.total_voters();
  v.RemainingVoters = r.remaining_voters();
  v.Reachable = r.remaining_reachable_voters();
  v.Unknown = r.remaining_unknown_voters();
  v.QuorumSize = r.quorum_size();
  v.Survives = r.survives();
  v.Verdict = r.survives() ? "survives" : "lost";
  v.Note = r.note();
  return v;
}

resourceImpactView fromRPCOwnedResourceImpact(const rpc::v1::OwnedResourceImpact* record) {
  const auto& r = orZero(record);
  resourceImpactView v;
  v.ID = r.id();
  v.Name = r.name();
  v.Kind = kindWord(r.kind());
  v.ReplicaNodeID = r.replica_node_id();
  v.Verdict = recoveryVerdictWord(r.verdict());
  v.Explanation = r.explanation();
  if (r.has_replica_sync()) {
    const auto& e = r.replica_sync();
    v.ReplicaSync = replicaSyncView{e.node_id(), e.observed(), e.role(), e.resource_status(), e.replication(),
                                    e.detail()};
  }
  return v;
}

replicaBackedImpactView fromRPCReplicaBackedImpact(const rpc::v1::ReplicaBackedImpact* record) {
  const auto& r = orZero(record);
  return {r.id(), r.name(), kindWord(r.kind()), r.owner_node_id(), r.explanation()};
}

imageAvailabilityImpactView fromRPCImageAvailability(const rpc::v1::ImageAvailabilityImpact* record) {
  const auto& r = orZero(record);
  imageAvailabilityImpactView v;
  v.ResourceID = r.resource_id();
  v.ResourceName = r.resource_name();
  v.ImageName = r.image_name();
  // A jail's base archive reads as "ISO" too: only a base image has a role of its own here.
  v.Role = r.role() == rpc::v1::IMAGE_ROLE_BASE_IMAGE ? "base image" : "ISO";
  switch (r.verdict()) {
    case rpc::v1::IMAGE_AVAILABILITY_VERDICT_AVAILABLE:
      v.Verdict = "available";
      break;
    case rpc::v1::IMAGE_AVAILABILITY_VERDICT_UNAVAILABLE:
      v.Verdict = "unavailable";
      break;
    default:
      v.Verdict = "unknown";
  }
  v.SourceNodes.assign(r.source_nodes().begin(), r.source_nodes().end());
  v.UnknownNodes.assign(r.unknown_nodes().begin(), r.unknown_nodes().end());
  v.Explanation = r.explanation();
  return v;
}

networkFailureImpactView fromRPCNetworkFailureImpact(const rpc::v1::NetworkFailureImpact* record) {
  const auto& r = orZero(record);
  return {r.id(), r.name(), r.node_id(), r.explanation()};
}

simulatedQuorumVerdict assessSimulatedQuorum(const rpc::v1::QuorumImpact* record, const std::string& simulatedNodeID,
                                             const std::string& leaderID, bool leaderConfirmed) {
  if (record == nullptr) return {"unknown", "Raft quorum evidence is unavailable."};
  // Widened so that a hostile record cannot wrap the sums below.
  const uint64_t total = record->total_voters();
  const uint64_t remaining = record->remaining_voters();
  const uint64_t confirmed = record->remaining_reachable_voters();
  const uint64_t unknown = record->remaining_unknown_voters();
  const uint64_t quorum = record->quorum_size();
  if (quorum == 0 || quorum != total / 2 + 1 || remaining < confirmed + unknown || total < remaining ||
      total - remaining > 1) {
    return {"unknown", "Raft quorum evidence is empty or internally inconsistent."};
  }
  if (quorum > confirmed + unknown) {
    return {"lost", "Even crediting every voter with unknown reachability, the remaining voters cannot form a majority."};
  }
  if (!leaderConfirmed) {
    return {"unknown",
            "The current Raft leader could not be confirmed, so the reachability evidence cannot establish a safe "
            "outage verdict."};
  }
  if (simulatedNodeID == leaderID) {
    return {"unknown",
            "The simulated node is the current leader. Its reachability checks do not prove that the remaining voters "
            "can reach one another to elect a replacement."};
  }
  if (confirmed >= quorum) return {"survives", "Confirmed-reachable remaining voters meet the Raft majority."};
  return {"unknown",
          "The confirmed-reachable voters do not meet the majority; unverified reachability could change the result."};
}

leaderConfirmation confirmLeader(const rpc::v1::StatusResponse* status) {
  if (status == nullptr || !status->raft_reachable() || !status->raft_error().empty() ||
      !status->raft_membership_error().empty() || status->raft_leader_id().empty()) {
    return {};
  }
  return {true, status->raft_leader_id()};
}

}  // namespace varnel::frontend
