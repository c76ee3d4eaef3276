/*
 * Turns facts gathered elsewhere into an answer that lists what blocks an operation, what could
 * clear it and what could not be seen. The Cell questions return at the first condition that
 * settles them, while the reboot and network questions walk their whole input, so one answer can
 * hold several blockers and caveats. The verdict follows from those lists: a blocker outweighs
 * doubt, and only a reboot can come out clear. Nothing is kept between calls. Time enters only as
 * the stamp on evidence, where a zero stamp separates what cannot be observed from what was.
 */
#include "internal/whynot/whynot.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::whynot {

namespace {

// Compared by equality as well as stored: AnswerCellRecoverable sorts rows by it, so a row that
// was really observed must carry a non-zero stamp or it would be filed as a caveat.
constexpr core::Clock::WallTime kNeverObserved{};

// A Cell as the sentences name it: "web (vm)".
std::string label(const std::string& name, const std::string& kind) { return name + " (" + kind + ")"; }

// Cited as the Invariant of blockers raised by owned Cells. The evidence and caveat sources spell
// the same word inside longer literals, so a rename has to touch those too.
constexpr char kSimulator[] = "dependency-graph-simulator";

}  // namespace

// Deletion is tested before the replica, so a Cell marked "deleting" that also has a replica is
// blocked rather than unknown, and gets no remedy. No path sets the clear verdict.
Answer AnswerCellMigrate(const CellFact& cell) {
  // The initialisers follow the field order of Answer. The verdict starts empty, so each return
  // path has to set it first.
  Answer a{kCellMigrate, cell.ID, "", {}, {}, {}};
  if (cell.DesiredState == "deleting") {
    a.Verdict = kBlocked;
    a.Blockers.push_back(
        {"migrate-replica-precondition", label(cell.Name, cell.Kind) + " is marked for deletion and cannot migrate.", {}});
    return a;
  }
  if (!cell.ReplicaNodeID.empty()) {
    a.Verdict = kUnknown;
    a.Caveats.push_back({"internal/hast (no cluster-wide sync-status RPC)",
                         "A replica_node_id is configured, satisfying MigrateVM/MigrateJail's own precondition, but "
                         "Varnel cannot confirm hastctl reports status: complete on the target before migrating - "
                         "confirm this by hand.",
                         kNeverObserved});
    return a;
  }
  a.Verdict = kBlocked;
  a.Blockers.push_back({"migrate-replica-precondition",
                        label(cell.Name, cell.Kind) +
                            " has no replica_node_id configured - MigrateVM/MigrateJail only ever allow a target that "
                            "is already the cell's configured replica, so there is no legal migration target yet.",
                        {}});
  a.Remedies.push_back({"Set replica_node_id via UpdateVM/UpdateJail, wait for hastctl to report status: complete on "
                        "that target, then migrate - this is the exact precondition MigrateVM/MigrateJail already "
                        "enforce.",
                        true});
  return a;
}

// Handles the missing replica itself and leaves other Cells to the recoverability rule, whose
// result it narrows to blocked or unknown. DesiredState is not consulted, so a Cell being deleted
// is judged like any other.
Answer AnswerCellRecoverable(const core::Clock& clock, const CellFact& cell) {
  Answer a{kCellRecoverable, cell.ID, "", {}, {}, {}};
  // Returning here keeps a Cell without a replica away from the rule, which by the text below
  // would leave it out of scope; the operator gets a definite blocker instead.
  if (cell.ReplicaNodeID.empty()) {
    a.Verdict = kBlocked;
    a.Blockers.push_back(
        {"cell-recoverability",
         label(cell.Name, cell.Kind) +
             " has no replica_node_id configured - cell-recoverability's own invariant scope excludes unprotected "
             "resources entirely (they are out of scope, not evaluated as a violation), so this blocker is "
             "synthesized here rather than cited from that invariant's own output.",
         {}});
    return a;
  }
  invariant::ResourceFact fact;
  fact.ID = cell.ID;
  fact.Name = cell.Name;
  fact.Kind = cell.Kind;
  fact.ReplicaNodeID = cell.ReplicaNodeID;
  fact.DestinationCapable = cell.DestinationCapable;
  fact.DestinationCapableDetail = cell.DestinationCapableDetail;
  fact.ReplicaSync.NodeID = cell.ReplicaNodeID;  // not attempted: no sync observation is made here
  const auto evaluations = invariant::EvaluateCellRecoverability(clock, {fact});
  if (evaluations.empty()) {  // cannot happen for one fact; never read as recoverable
    a.Verdict = kUnknown;
    return a;
  }
  const invariant::Evaluation& e = evaluations.front();
  std::vector<Evidence> observed;
  // Splits the rule's rows by stamp. Zero-stamped rows become caveats whatever the result; stamped
  // rows are held back and reach the answer only as evidence for a blocker.
  for (const auto& row : e.Evidence) {
    if (row.ObservedAt == kNeverObserved) {
      a.Caveats.push_back(row);
    } else {
      observed.push_back(row);
    }
  }
  // Only an outright false blocks. A true result lands in the other branch with the undecided
  // ones, since no sync was observed to back it.
  if (e.Result == invariant::kFalse) {
    a.Verdict = kBlocked;
    a.Blockers.push_back({e.Name, e.Explanation, std::move(observed)});
  } else {
    a.Verdict = kUnknown;
  }
  return a;
}

// Rows come out in a fixed order, arithmetic first and then voters as given, so three voters
// counted with two listed make three rows. Counts and reachability words are printed as received
// and not checked against each other.
std::vector<Evidence> quorumEvidence(const core::Clock& clock, const HiveQuorumFact& quorum) {
  const auto now = clock.Now();
  std::vector<Evidence> rows;
  rows.push_back({"dependency-graph-simulator (quorum arithmetic)",
                  fmt::format("{} total voter(s), majority requires {}, {} confirmed reachable, {} unverified (unknown).",
                              quorum.TotalVoters, quorum.QuorumSize, quorum.RemainingReachable,
                              quorum.RemainingUnknown),
                  now});
  for (const auto& v : quorum.Voters) {
    rows.push_back({"dependency-graph-simulator (voter reachability)", v.NodeID + ": " + v.Reachability, now});
  }
  return rows;
}

// Blockers appear with quorum first, then owned Cells in input order. No finding ends the walk
// early, so an operator sees all of the obstacles at once.
Answer AnswerHiveReboot(const core::Clock& clock, const std::string& nodeID, const std::vector<OwnedResourceFact>& owned,
                        const std::vector<ReplicaBackedFact>& replicaBacked, const HiveQuorumFact& quorum) {
  const auto now = clock.Now();
  Answer a{kCombReboot, nodeID, "", {}, {}, {}};
  // Kept apart from the caveat list because a caveat alone does not mean doubt: replica-backed
  // Cells add caveats and must leave a clear verdict clear.
  bool unknown = false;

  if (quorum.Verdict == "lost") {
    std::string detail;
    if (quorum.TotalVoters == 1) {
      detail =
          "This is a single-node Colony. Rebooting its only Comb will make Varnel temporarily unavailable until this "
          "same Comb returns. This temporary loss of quorum is expected for a standalone deployment and does not by "
          "itself imply permanent data loss.";
    } else {
      // The note wins over the verdict's explanation when both are filled in.
      detail = "Raft quorum would not survive this comb's loss. " +
               (quorum.Note.empty() ? quorum.VerdictExplanation : quorum.Note);
    }
    a.Blockers.push_back({"quorum-tolerance", std::move(detail), quorumEvidence(clock, quorum)});
  } else if (quorum.Verdict != "survives") {
    unknown = true;
    a.Caveats.push_back({"dependency-graph-simulator (quorum verdict)",
                         quorum.VerdictExplanation.empty() ? "Raft quorum evidence is unavailable."
                                                           : quorum.VerdictExplanation,
                         now});
  }

  for (const auto& c : owned) {
    const std::string who = label(c.Name, c.Kind);
    // A Cell with "replica_in_sync" matches no branch of this chain and leaves no trace in the
    // answer.
    if (c.Verdict == "unprotected") {
      a.Blockers.push_back({kSimulator,
                            who + " has no replica configured - it will stop with no failover for the duration of "
                                  "this reboot. " + c.Explanation,
                            {}});
    } else if (c.Verdict == "unverified_replica") {
      a.Blockers.push_back({kSimulator,
                            who + " has a replica configured, but live HAST sync status can never be confirmed in v1 "
                                  "- do not treat it as protected without a manual hastctl status check before "
                                  "rebooting. " + c.Explanation,
                            {}});
    } else if (c.Verdict == "replica_out_of_sync") {
      a.Blockers.push_back({kSimulator,
                            who + " has a replica that is out of sync - it would stop with no usable failover during "
                                  "this reboot. " + c.Explanation,
                            {}});
    } else if (c.Verdict == "replica_unobserved") {
      unknown = true;
      a.Caveats.push_back({"dependency-graph-simulator (owned resource)",
                           who + " has a replica whose sync state was not observed - whether it would fail over "
                                 "during this reboot is unknown. " + c.Explanation,
                           now});
    } else if (c.Verdict != "replica_in_sync") {
      // "unknown", and any word this build does not know, is never read as protected.
      unknown = true;
      a.Caveats.push_back({"dependency-graph-simulator (owned resource)",
                           who + " has no established recovery verdict - whether it would keep running during this "
                                 "reboot is unknown. " + c.Explanation,
                           now});
    }
  }

  for (const auto& c : replicaBacked) {
    a.Caveats.push_back({"dependency-graph-simulator (replica-backed resource)",
                         label(c.Name, c.Kind) + " stays running, unaffected, on its real owner " + c.OwnerNodeID +
                             " during this reboot - it only loses this comb as a HAST replica target until "
                             "reconfigured elsewhere. " + c.Explanation,
                         kNeverObserved});
  }

  // Blockers win over doubt. A lost quorum together with an unobserved replica gives "blocked",
  // with the replica's caveat still listed.
  a.Verdict = !a.Blockers.empty() ? kBlocked : unknown ? kUnknown : kClear;
  return a;
}

// One pass over the per-node observations, where a single bridge reported down is enough to block
// even if the other nodes report theirs up.
Answer AnswerNetworkConnectivity(const core::Clock& clock, const invariant::NetworkFact& network) {
  const auto now = clock.Now();
  Answer a{kNetworkConnectivity, network.ID, "", {}, {}, {}};
  for (const auto& o : network.Observations) {
    const std::string source = "GetLocalNetworkBridgeStatus on " + o.NodeID;
    // The status is tested first: a Comb that reports its bridge down is down, whatever else failed.
    if (o.Status == "down") {
      a.Blockers.push_back({"network-route-dns",
                            core::NameOrID(network.Name, network.ID) + "'s bridge is reported down on node " + o.NodeID + ".",
                            {{source, "bridge reported down", now}}});
    } else if (!o.Err.empty()) {
      // Reached even when the status says "up": an observation carrying an error is not taken as
      // confirmation.
      a.Caveats.push_back(
          {source, "fetch failed: " + o.Err + " - route could not be confirmed on this node, not confirmed broken",
           kNeverObserved});
    } else if (o.Status != "up") {
      a.Caveats.push_back({source, "bridge status unreported/unknown on this node", kNeverObserved});
    }
  }
  a.Caveats.push_back({"DNS (no observability)",
                       "Varnel does not expose a guest DHCP DNS option or resolver result through RPC - DNS path is "
                       "always unknown in v1, regardless of route health.",
                       kNeverObserved});
  // With no blocker the verdict stays unknown even if all bridges are up, because the DNS half is
  // never observed.
  a.Verdict = a.Blockers.empty() ? kUnknown : kBlocked;
  return a;
}

}  // namespace varnel::whynot
