/*
 * Turns keeperd's simulation records and the coverage report into the plain structs, words and
 * badges the pages show. Enum values first become verdict words, and the badge functions then map
 * those words to a text and a class, so the spellings must agree between the two steps. Quorum is
 * judged here from the voter counts and the confirmed leader, apart from the flag keeperd sends.
 * Nothing is kept between calls but one constant badge table, and orderWaves alone changes its
 * argument.
 */
#include "internal/frontend/simulate_views.h"

#include <algorithm>
#include <map>

#include "api/rpc/manager.pb.h"

namespace varnel::frontend {

namespace {

// A null record becomes the message type's default instance, which lives as long as the program,
// so the returned reference stays good. The converters can then read fields without null checks
// and get zeros and empty strings.
template <class Record>
const Record& orZero(const Record* record) {
  return record ? *record : Record::default_instance();
}

// Anything that is not a jail reads "vm", an unspecified kind included.
std::string kindWord(int kind) { return kind == rpc::v1::RESOURCE_KIND_JAIL ? "jail" : "vm"; }

// The words are also the keys of the table in recoveryBadge; a word changed here alone would turn
// its badge into "unknown". The default takes in the unspecified value and numbers this schema
// does not know.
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

// Verdict and Note repeat keeperd's own opinion. A null record has survives false and so reads
// "lost"; assessSimulatedQuorum is the one that tells missing evidence from a real loss.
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
  // Set only when the record carries an observation, so that "nothing reported" stays distinct
  // from an observation whose observed flag is false.
  if (r.has_replica_sync()) {
    const auto& e = r.replica_sync();
    v.ReplicaSync = replicaSyncView{e.node_id(), e.observed(), e.role(), e.resource_status(), e.replication(),
                                    e.detail()};
  }
  return v;
}

replicaBackedImpactView fromRPCReplicaBackedImpact(const rpc::v1::ReplicaBackedImpact* record) {
  const auto& r = orZero(record);
  // Filled by position, so this order must follow the declaration of the view's members.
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
  // The lists are copied out of the message, so the view does not depend on the record's lifetime.
  v.SourceNodes.assign(r.source_nodes().begin(), r.source_nodes().end());
  v.UnknownNodes.assign(r.unknown_nodes().begin(), r.unknown_nodes().end());
  v.Explanation = r.explanation();
  return v;
}

networkFailureImpactView fromRPCNetworkFailureImpact(const rpc::v1::NetworkFailureImpact* record) {
  const auto& r = orZero(record);
  return {r.id(), r.name(), r.node_id(), r.explanation()};
}

// Judges the loss of one node from the counts, and the order of the checks is part of the rule:
// bad numbers first, then a loss that holds whoever leads, then the two leader doubts, and only
// then survival. Testing survival earlier would promise it for the leader, or with no leader
// confirmed.
simulatedQuorumVerdict assessSimulatedQuorum(const rpc::v1::QuorumImpact* record, const std::string& simulatedNodeID,
                                             const std::string& leaderID, bool leaderConfirmed) {
  if (record == nullptr) return {"unknown", "Raft quorum evidence is unavailable."};
  // Widened so that a hostile record cannot wrap the sums below.
  const uint64_t total = record->total_voters();
  const uint64_t remaining = record->remaining_voters();
  const uint64_t confirmed = record->remaining_reachable_voters();
  const uint64_t unknown = record->remaining_unknown_voters();
  const uint64_t quorum = record->quorum_size();
  // A majority of 4 voters must be 4 / 2 + 1 = 3, and one failed node can take away at most one
  // voter. total < remaining has to be tested before the subtraction, which is unsigned: 3 - 4
  // would wrap to a huge number.
  if (quorum == 0 || quorum != total / 2 + 1 || remaining < confirmed + unknown || total < remaining ||
      total - remaining > 1) {
    return {"unknown", "Raft quorum evidence is empty or internally inconsistent."};
  }
  // Takes the best case, with every unknown voter counted as reachable. With 3 voters, quorum 2, 1
  // confirmed and 0 unknown, 2 > 1 means lost.
  if (quorum > confirmed + unknown) {
    return {"lost", "Even crediting every voter with unknown reachability, the remaining voters cannot form a majority."};
  }
  if (!leaderConfirmed) {
    return {"unknown",
            "The current Raft leader could not be confirmed, so the reachability evidence cannot establish a safe "
            "outage verdict."};
  }
  // Reachability was seen with this node still in place. When the leader goes, the others must
  // elect a new one among themselves, and the counts say nothing about those links.
  if (simulatedNodeID == leaderID) {
    return {"unknown",
            "The simulated node is the current leader. Its reachability checks do not prove that the remaining voters "
            "can reach one another to elect a replacement."};
  }
  // Only confirmed voters count towards survival. With quorum 2, 1 confirmed and 1 unknown, the
  // loss test above does not hold (2 > 2 is false) and neither does this one, so the answer stays
  // "unknown".
  if (confirmed >= quorum) return {"survives", "Confirmed-reachable remaining voters meet the Raft majority."};
  return {"unknown",
          "The confirmed-reachable voters do not meet the majority; unverified reachability could change the result."};
}

// All the conditions must hold at once: a leader id next to a raft or membership error is not
// taken as confirmed. A rejected status gives an empty result, without the doubtful id.
leaderConfirmation confirmLeader(const rpc::v1::StatusResponse* status) {
  if (status == nullptr || !status->raft_reachable() || !status->raft_error().empty() ||
      !status->raft_membership_error().empty() || status->raft_leader_id().empty()) {
    return {};
  }
  return {true, status->raft_leader_id()};
}

// Any word other than the two definite ones shows as UNKNOWN, so an unexpected verdict cannot look
// like a good one.
badgeView quorumBadge(const std::string& verdict) {
  if (verdict == "survives") return {"quorum survives", "ready"};
  if (verdict == "lost") return {"quorum LOST", "critical"};
  return {"quorum status UNKNOWN", "unknown"};
}

// The table is built on the first call and only read afterwards. A word that is not in it gets the
// unknown badge.
badgeView recoveryBadge(const std::string& verdict) {
  static const std::map<std::string, badgeView> badges = {
      {"unprotected", {"unprotected", "critical"}},
      {"replica_in_sync", {"replica in sync", "ready"}},
      {"replica_out_of_sync", {"replica out of sync", "critical"}},
      {"replica_unobserved", {"replica unobserved", "unknown"}},
      {"unverified_replica", {"unverified replica", "unknown"}},
  };
  auto it = badges.find(verdict);
  return it == badges.end() ? badgeView{"unknown", "unknown"} : it->second;
}

badgeView imageBadge(const std::string& verdict) {
  if (verdict == "available") return {"available", "ready"};
  if (verdict == "unavailable") return {"unavailable", "critical"};
  return {"unknown", "unknown"};
}

// Sorts by Priority, lowest first, then by NodeID, and numbers the waves from 1 by position,
// overwriting any earlier number. Entries (2, c3), (1, c2), (1, c1) become c1 = 1, c2 = 2, c3 = 3:
// equal priorities still get separate waves. The node id makes the result independent of the
// incoming order as long as no priority and id pair repeats.
void orderWaves(std::vector<maintenanceWaveView>& waves) {
  std::stable_sort(waves.begin(), waves.end(), [](const maintenanceWaveView& a, const maintenanceWaveView& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.NodeID < b.NodeID;
  });
  for (size_t i = 0; i < waves.size(); ++i) waves[i].Wave = static_cast<int>(i) + 1;
}

// The classes here are not those of the recovery and quorum badges: "true", "false" and "stale"
// take the place of "ready" and "critical". A status that is not listed shows as Untested.
badgeView coverageStatusBadge(const std::string& status) {
  if (status == coverage::kUnsafeOrImpossible) return {"Not survivable", "false"};
  if (status == coverage::kSimulated) return {"Simulated", "true"};
  if (status == coverage::kPhysicallyRehearsed) return {"Physically rehearsed", "true"};
  if (status == coverage::kStale) return {"Stale", "stale"};
  return {"Untested", "unknown"};
}

// An empty label means there is no result to show, which differs from the explicit "Unknown".
std::string coverageResultLabel(const std::string& result) {
  if (result == "true") return "Survives";
  if (result == "false") return "Lost";
  if (result == "unknown") return "Unknown";
  return "";
}

// Status and Result are translated separately: the badge says how far the scenario was tested, the
// label how it came out.
coverageScenarioView fromCoverageScenario(const coverage::Scenario& s) {
  const badgeView badge = coverageStatusBadge(s.Status);
  return {s.Kind, s.Target, s.Label, badge.Text, badge.Class, coverageResultLabel(s.Result), s.Explanation};
}

coveragePageView coverageViewFromReport(const coverage::Report& report) {
  coveragePageView v;
  for (const auto& s : report.Scenarios) v.CoverageScenarios.push_back(fromCoverageScenario(s));
  // Walks the fixed list of statuses and not the report's map, so the counts keep one order and a
  // status without scenarios still appears with 0.
  for (const auto& status : coverage::Statuses()) {
    const badgeView badge = coverageStatusBadge(status);
    auto it = report.Counts.find(status);
    v.CoverageCounts.push_back({badge.Text, badge.Class, it == report.Counts.end() ? 0 : it->second});
  }
  v.CoverageGaps = report.Gaps;
  return v;
}

// Builds one sentence from the facts that apply, joined by "; ". With quorum 2 of 3, 1 reachable
// and c3 unknown it starts "Quorum evidence: Quorum needs 2 of 3 voters after this loss; 1 are
// confirmed reachable; reachability is unknown for c3", and it ends with the advice on clearing
// Unknown.
std::string quorumImpactExplanation(const std::string& localNodeID, const invariant::VoterQuorumImpact& impact) {
  // Inconsistent counts are not quoted, since figures that contradict each other would only
  // mislead the reader.
  if (!impact.Valid) {
    return "Quorum is unknown because the voter counts are internally inconsistent; refresh Raft membership and "
           "reachability evidence.";
  }
  std::vector<std::string> parts;
  parts.push_back("Quorum needs " + std::to_string(impact.Fact.QuorumSize) + " of " +
                  std::to_string(impact.Fact.TotalVoters) + " voters after this loss; " +
                  std::to_string(impact.Fact.RemainingReachable) + " are confirmed reachable");
  if (!impact.UnknownVoterIDs.empty()) {
    std::string ids;
    // The separator is chosen while ids is still without the new id, so the first one gets no
    // leading comma.
    for (const auto& id : impact.UnknownVoterIDs) ids += (ids.empty() ? "" : ", ") + id;
    parts.push_back("reachability is unknown for " + ids);
  }
  // Needs both facts: losing the leader weakens the evidence in this way only if the probes were
  // also made from it.
  if (impact.TargetIsLeader && impact.LeaderVantage) {
    parts.push_back(
        "this is the current leader and the probes came from that leader, so they do not establish that the "
        "remaining voters can communicate without it");
  }
  if (impact.NodeID == localNodeID) {
    parts.push_back("the probes came from the Comb being removed, so its successful checks disappear with it");
  }
  parts.push_back("to clear Unknown, evaluate from a surviving Comb and confirm the remaining voters can reach one another");
  std::string out = "Quorum evidence: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out + ".";
}

// Gives one scenario per candidate, in the order of candidates, with a repeated id giving a
// repeated scenario. The voter impact is looked up by node id, while owned and backed Cells are
// counted from the two lists.
std::vector<coverage::Scenario> gatherHiveFailureScenarios(const std::vector<std::string>& candidates,
                                                           const std::vector<invariant::VoterQuorumImpact>& impacts,
                                                           const std::string& localNodeID,
                                                           const std::vector<VMView>& vms,
                                                           const std::vector<JailView>& jails) {
  // Holds pointers into impacts, which is not changed while the map is in use.
  std::map<std::string, const invariant::VoterQuorumImpact*> byNode;
  for (const auto& impact : impacts) byNode[impact.NodeID] = &impact;  // a later one replaces an earlier
  std::vector<coverage::Scenario> out;
  for (const auto& id : candidates) {
    int64_t owned = 0, backed = 0;
    for (const auto& vm : vms) {
      // Each comparison adds 0 or 1. A VM on c1 with its replica on c2 adds one to owned when c1
      // is the candidate and one to backed when c2 is.
      owned += vm.NodeID == id;
      backed += vm.ReplicaNodeID == id;
    }
    for (const auto& j : jails) {
      owned += j.NodeID == id;
      backed += j.ReplicaNodeID == id;
    }
    auto it = byNode.find(id);
    const invariant::VoterQuorumImpact* impact = it == byNode.end() ? nullptr : it->second;
    // A Comb that is not a voter leaves the voter counts as they are.
    const std::string verdict = impact ? impact->Verdict : recovery::kQuorumSurvives;
    const bool valid = impact ? impact->Valid : true;
    coverage::Scenario s = coverage::ClassifyHiveFailure(id, "Comb " + id + " fails", verdict, valid, owned, backed);
    // Only an unsettled verdict gets the longer evidence text. It is appended after
    // classification, so the explanation set there stays in front.
    if (impact && (!impact->Valid || impact->Verdict == recovery::kQuorumUnknown)) {
      s.Explanation += " " + quorumImpactExplanation(localNodeID, *impact);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace varnel::frontend
