// "GET /recovery-handbook": a printable recovery edition for the loss of one Comb, built from
// keeperd's simulation of that loss, with bounded health and assumption evidence of every Comb the
// recovery leans on, a fingerprint of what the edition says, and the static procedures for when
// nothing is left to simulate from. Nothing on the page changes anything.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/handbook.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

// handbook.h declares this extern. Without that declaration in view, a namespace-scope const array
// would be local to this file and other files could not link to it.
const char kHandbookInconsistentQuorumText[] =
    "Handbook could not be generated: cluster raft configuration appears empty or internally inconsistent - this may "
    "indicate tallyd's own configuration query failed silently (a known limitation, see ADR-0056) rather than a "
    "genuine finding.";

// Relevant Combs beyond this many are listed, not asked.
constexpr size_t kHandbookContextCap = 10;

namespace {

// Kinds other than jail, an unset one included, come out as "vm". The word goes into the reasons,
// the facts and so the fingerprint.
std::string handbookKind(int kind) { return kind == api::RESOURCE_KIND_JAIL ? "jail" : "vm"; }

// Tells whether a replica is configured, not whether it is usable: out of sync and unobserved
// count as well. A verdict not named here gives false.
bool replicaVerdict(int verdict) {
  switch (verdict) {
    case api::RECOVERY_VERDICT_UNVERIFIED_REPLICA:
    case api::RECOVERY_VERDICT_REPLICA_IN_SYNC:
    case api::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC:
    case api::RECOVERY_VERDICT_REPLICA_UNOBSERVED:
      return true;
    default:
      return false;
  }
}

std::string handbookImageVerdict(int verdict) {
  // Only the two definite verdicts are passed on. Any other value, one added later included,
  // becomes unknown, so the edition does not claim an image is there without being told so.
  if (verdict == api::IMAGE_AVAILABILITY_VERDICT_AVAILABLE) return recovery::kImageAvailable;
  if (verdict == api::IMAGE_AVAILABILITY_VERDICT_UNAVAILABLE) return recovery::kImageUnavailable;
  return recovery::kImageUnknown;
}

// (label, badge class) of an owned Cell's recovery verdict in the appendix.
std::pair<std::string, std::string> ownedVerdictBadge(const std::string& verdict) {
  // The first of each pair is the text shown and the second the badge class. Both "unobserved" and
  // "unverified" take the unknown class, since neither says whether the replica is good or bad.
  if (verdict == "unprotected") return {"unprotected", "critical"};
  if (verdict == "replica_in_sync") return {"replica in sync", "ready"};
  if (verdict == "replica_out_of_sync") return {"replica out of sync", "critical"};
  if (verdict == "replica_unobserved") return {"replica unobserved", "unknown"};
  if (verdict == "unverified_replica") return {"unverified replica", "unknown"};
  return {"unknown", "unknown"};
}

std::string imageVerdictClass(const std::string& verdict) {
  if (verdict == "available") return "ready";
  if (verdict == "unavailable") return "critical";
  return "unknown";
}

void fillNodeContext(ctemplate::TemplateDictionary* row, const recoveryNodeContextView& n) {
  row->SetValue("NODE_ID", n.NodeID);
  row->SetValue("REASON", n.Reason);
  // A Comb past the cap was never asked, so its health and assumption fields are just defaults.
  // Returning here keeps them from being shown as findings.
  if (n.EvidenceLimitReached) return row->ShowSection("LIMIT_REACHED");
  auto* checked = row->AddSectionDictionary("CHECKED");
  checked->SetValue("HEALTH_STATUS", n.HealthStatus);
  checked->SetValue("HEALTH_EXPLANATION", n.HealthExplanation);
  // ctemplate leaves a section out until it is shown. HAS_OBSERVATIONS is shown once for the
  // surrounding markup, while OBSERVATION is added once for each row.
  if (!n.HealthObservations.empty()) checked->ShowSection("HAS_OBSERVATIONS");
  for (const auto& o : n.HealthObservations) {
    auto* obs = checked->AddSectionDictionary("OBSERVATION");
    obs->SetValue("SOURCE", o.Source);
    obs->SetValue("VALUE", o.Value);
    if (!o.Detail.empty()) obs->SetValueAndShowSection("DETAIL", o.Detail, "HAS_DETAIL");
  }
  // After a failed fetch the concern list is empty because nothing was read. Returning before
  // ASSUMPTIONS_READ keeps that from appearing as "no concerns".
  if (!n.AssumptionsFetchError.empty()) {
    checked->SetValueAndShowSection("FETCH_ERROR", n.AssumptionsFetchError, "ASSUMPTIONS_UNREACHABLE");
    return;
  }
  auto* read = checked->AddSectionDictionary("ASSUMPTIONS_READ");
  // Degraded storage counts as a concern of its own, so an empty list is not enough for
  // NO_CONCERNS.
  if (n.Assumptions.empty() && !n.StorageDegraded) read->ShowSection("NO_CONCERNS");
  for (const auto& c : n.Assumptions) {
    auto* concern = read->AddSectionDictionary("CONCERN");
    concern->SetValue("STATUS", c.Status);
    concern->SetValue("KIND", c.Kind);
    concern->SetValue("DEPENDENCY_ID", c.DependencyID);
    concern->SetValue("DETAIL", c.Detail);
    if (c.Stale) concern->ShowSection("STALE");
  }
  if (n.StorageDegraded) read->SetValueAndShowSection("STORAGE_DETAIL", n.StorageDegradedDetail, "STORAGE_DEGRADED");
}

// Fills the EDITION section from the view alone. It expects Generated to be set, as the fields it
// reads are filled only on that path.
void fillEdition(ctemplate::TemplateDictionary* d, const recoveryHandbookPageView& v) {
  d->SetValue("TARGET", v.RecoveryTargetNodeID);
  d->SetValue("GENERATED_AT", v.RecoveryGeneratedAt);
  d->SetValue("FINGERPRINT", v.RecoveryFingerprint);
  d->SetValue("EVIDENCE_START", v.RecoveryEvidenceStart);
  d->SetValue("EVIDENCE_END", v.RecoveryEvidenceEnd);
  for (const auto& s : v.RecoverySteps) {
    auto* step = d->AddSectionDictionary("STEP");
    step->SetIntValue("ORDER", s.Order);
    step->SetValue("TITLE", s.Title);
    step->SetValue("DETAIL", s.Detail);
    if (s.Irreversible) step->ShowSection("IRREVERSIBLE");
    if (!s.StopCondition.empty()) step->SetValueAndShowSection("STOP_CONDITION", s.StopCondition, "HAS_STOP");
  }
  // The two sections exclude each other, so the page says outright that there is nothing to list
  // and does not show an empty table. Owned Cells, replica-backed Cells and images follow the same
  // pattern below.
  if (v.RecoveryNodeContext.empty()) d->ShowSection("NO_CONTEXT");
  if (!v.RecoveryNodeContext.empty()) d->ShowSection("HAS_CONTEXT");
  for (const auto& n : v.RecoveryNodeContext) fillNodeContext(d->AddSectionDictionary("CONTEXT"), n);

  const quorumImpactView& q = v.RecoveryQuorum;
  d->SetValue("Q_VOTER", q.TargetIsVoter ? "yes" : "no");
  d->SetIntValue("Q_REMAINING", q.RemainingVoters);
  d->SetIntValue("Q_TOTAL", q.TotalVoters);
  d->SetIntValue("Q_SIZE", q.QuorumSize);
  d->SetIntValue("Q_REACHABLE", q.Reachable);
  d->SetIntValue("Q_UNKNOWN", q.Unknown);
  d->SetValue("Q_NOTE", q.Note);

  if (v.RecoveryOwnedResources.empty()) d->ShowSection("NO_OWNED");
  if (!v.RecoveryOwnedResources.empty()) d->ShowSection("HAS_OWNED");
  for (const auto& r : v.RecoveryOwnedResources) {
    auto* row = d->AddSectionDictionary("OWNED");
    row->SetValue("ID", r.ID);
    row->SetValue("NAME", r.Name);
    row->SetValue("KIND", r.Kind);
    // An empty replica id is spelled out as "none", so that a blank cell on a printed copy is not
    // left to interpretation.
    row->SetValue("REPLICA", r.ReplicaNodeID.empty() ? "none" : r.ReplicaNodeID);
    auto [label, cls] = ownedVerdictBadge(r.Verdict);
    row->SetValue("VERDICT_LABEL", label);
    row->SetValue("VERDICT_CLASS", cls);
  }
  if (v.RecoveryReplicaBacked.empty()) d->ShowSection("NO_BACKED");
  if (!v.RecoveryReplicaBacked.empty()) d->ShowSection("HAS_BACKED");
  for (const auto& r : v.RecoveryReplicaBacked) {
    auto* row = d->AddSectionDictionary("BACKED");
    row->SetValue("ID", r.ID);
    row->SetValue("NAME", r.Name);
    row->SetValue("KIND", r.Kind);
    row->SetValue("OWNER", r.OwnerNodeID);
  }
  if (v.RecoveryImageAvailability.empty()) d->ShowSection("NO_IMAGES");
  if (!v.RecoveryImageAvailability.empty()) d->ShowSection("HAS_IMAGES");
  for (const auto& i : v.RecoveryImageAvailability) {
    auto* row = d->AddSectionDictionary("IMAGE");
    row->SetValue("RESOURCE_NAME", i.ResourceName);
    row->SetValue("RESOURCE_ID", i.ResourceID);
    row->SetValue("IMAGE_NAME", i.ImageName);
    row->SetValue("VERDICT", i.Verdict);
    row->SetValue("VERDICT_CLASS", imageVerdictClass(i.Verdict));
  }
}

void fillHandbook(ctemplate::TemplateDictionary* d, const recoveryHandbookPageView& v) {
  // Without choices the reader types the id, and the asked one is put back into the field. That
  // keeps the page usable when the list of Combs could not be had.
  if (v.RecoveryNodes.empty()) {
    d->SetValueAndShowSection("TYPED_NODE_ID", v.RecoveryTargetNodeID, "NODE_TEXT");
  } else {
    auto* select = d->AddSectionDictionary("NODE_SELECT");
    for (const auto& id : v.RecoveryNodes) {
      auto* o = select->AddSectionDictionary("NODE_OPTION");
      o->SetValue("VALUE", id);
      // An asked id that is not among the choices marks no option, although an edition may still
      // be generated for it.
      if (id == v.RecoveryTargetNodeID) o->ShowSection("SELECTED");
    }
  }
  // MembersRead separates two kinds of empty list: a Status that named no members adds no rows,
  // while a Status that failed shows MEMBERS_UNREAD.
  if (v.MembersRead) {
    for (const auto& m : v.RecoveryMembers) {
      auto* row = d->AddSectionDictionary("MEMBER");
      row->SetValue("NODE_ID", m.NodeID);
      row->SetValue("SUFFRAGE", m.Suffrage);
    }
  } else {
    d->ShowSection("MEMBERS_UNREAD");
  }
  if (!v.RecoveryError.empty()) d->SetValueAndShowSection("ERROR", v.RecoveryError, "HAS_ERROR");
  if (v.Generated) fillEdition(d->AddSectionDictionary("EDITION"), v);
}

}  // namespace

// ---- Pure helpers

recoveryNodeContextView fromRecoveryNodeContext(const recovery::NodeContextFact& f) {
  // A plain copy that flattens the Health record into three fields. For a Comb that was not asked,
  // only NodeID, Reason and EvidenceLimitReached carry meaning.
  recoveryNodeContextView v;
  v.NodeID = f.NodeID;
  v.Reason = f.Reason;
  v.EvidenceLimitReached = f.EvidenceLimitReached;
  v.HealthStatus = f.Health.Status;
  v.HealthExplanation = f.Health.Explanation;
  v.HealthObservations = f.Health.Observations;
  v.AssumptionsFetchError = f.AssumptionsFetchError;
  v.Assumptions = f.Assumptions;
  v.StorageDegraded = f.StorageDegraded;
  v.StorageDegradedDetail = f.StorageDegradedDetail;
  return v;
}

bool recoveryQuorumConsistent(const api::QuorumImpact* q) {
  // The handler passes null when the answer has no quorum record, and that counts as inconsistent.
  if (q == nullptr) return false;
  const uint64_t total = q->total_voters(), remaining = q->remaining_voters();
  // Widening the first operand makes the sum 64-bit. In 32 bits 4294967295 + 1 would wrap to 0 and
  // pass as covered by any number of remaining voters.
  const uint64_t accounted = uint64_t{q->remaining_reachable_voters()} + q->remaining_unknown_voters();
  // Total 3, remaining 2, reachable 1, unknown 1 and size 2 pass: 3/2+1 = 2, 2 covers 1+1, and one
  // voter is lost. Total 5 with 3 remaining fails, since two are lost. A record of zeros fails on
  // its quorum size.
  return q->quorum_size() != 0 && q->quorum_size() == total / 2 + 1 && remaining >= accounted && total >= remaining &&
         total - remaining <= 1;
}

recovery::HandbookInput recoveryFactsFromSimulation(const api::SimulateNodeFailureResponse& answer) {
  recovery::HandbookInput in;
  // For an answer without a quorum, protobuf returns a default record here, which would read as
  // zero voters. The handler therefore checks has_quorum first.
  const api::QuorumImpact& q = answer.quorum();
  // Filled by position, so the values must stay in QuorumFact's field order. Most are plain
  // counts, and a swap of two would compile.
  in.Quorum = {q.target_is_voter(),           q.total_voters(),           q.remaining_voters(),
               q.remaining_reachable_voters(), q.remaining_unknown_voters(), q.quorum_size()};
  for (const auto& r : answer.owned_resources()) {
    in.OwnedResources.push_back(
        {r.id(), r.name(), handbookKind(r.kind()), r.replica_node_id(), replicaVerdict(r.verdict())});
  }
  for (const auto& r : answer.replica_backed_resources()) {
    in.ReplicaBacked.push_back({r.id(), r.name(), handbookKind(r.kind()), r.owner_node_id()});
  }
  for (const auto& i : answer.image_availability()) {
    in.Images.push_back({i.resource_id(), i.resource_name(), i.image_name(), handbookImageVerdict(i.verdict())});
  }
  return in;
}

std::vector<std::string> recoveryContextNodeIDs(const std::vector<recovery::ResourceFact>& owned,
                                                const std::vector<recovery::ReplicaBackedFact>& backed) {
  std::vector<std::string> ids;
  for (const auto& r : owned)
    if (!r.ReplicaNodeID.empty()) ids.push_back(r.ReplicaNodeID);
  for (const auto& r : backed)
    if (!r.OwnerNodeID.empty()) ids.push_back(r.OwnerNodeID);
  // unique removes only neighbouring duplicates, so the sort must come first: c3, c1, c3 and c2
  // become c1, c2, c3. The order also decides which Combs are asked when there are more than the
  // cap.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string recoveryContextReason(const std::string& nodeID, const std::vector<recovery::ResourceFact>& owned,
                                  const std::vector<recovery::ReplicaBackedFact>& backed) {
  // A Comb can have both roles, as in: replica target for vm "db"; owner of replica-backed jail
  // "web". For an id from recoveryContextNodeIDs at least one part matches, so the text is not
  // empty.
  std::vector<std::string> parts;
  for (const auto& r : owned)
    if (r.ReplicaNodeID == nodeID) parts.push_back("replica target for " + r.Kind + " " + core::Quote(r.Name));
  for (const auto& r : backed)
    if (r.OwnerNodeID == nodeID) parts.push_back("owner of replica-backed " + r.Kind + " " + core::Quote(r.Name));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// ---- Gathering

recovery::NodeContextFact Server::fetchNodeContext(const core::Context& ctx, const std::string& nodeID,
                                                   const std::string& localNodeID, const api::StatusResponse& status,
                                                   const std::string& reason) {
  recovery::NodeContextFact fact;
  fact.NodeID = nodeID;
  fact.Reason = reason;
  // Two deadlines from ctx, not one inside the other: a Comb slow to give its statistics still
  // gets its full span to give its assumptions.
  auto [statsCtx, endStats] = core::WithTimeout(ctx, evidenceCallTimeout);
  // One instant is used for gathering the signals and for judging them, so the age of a signal
  // does not depend on how long the calls took.
  const evidenceTime now = std::chrono::system_clock::now();
  auto stats = fetchHostStats(statsCtx, nodeID, localNodeID);
  const core::Error statsErr = stats.ok() ? core::Error() : stats.error();
  // Failed statistics do not end the work. The signals get a null pointer and the error in their
  // place, and the health is still computed from what there is.
  auto signals = nodeHealthSignals(statsCtx, nodeID, localNodeID, &status, stats.ok() ? &*stats : nullptr, statsErr, now);
  fact.Health = health::ComputeNodeHealth(now, health::SignalsFrom(signals.Probe));

  auto [assumptionsCtx, endAssumptions] = core::WithTimeout(ctx, evidenceCallTimeout);
  nodeAssumptionsView a = nodeAssumptions(assumptionsCtx, nodeID, localNodeID);
  // The failure is kept as text in the fact and not returned, so one Comb that does not answer
  // costs its own assumptions and not the whole edition.
  if (!a.Error.empty()) {
    fact.AssumptionsFetchError = a.Error;
  } else {
    fact.StorageDegraded = a.StorageDegraded;
    fact.StorageDegradedDetail = a.StorageDegradedDetail;
    for (const auto& r : a.Results) {
      // Only what does not hold is a concern. Results with status "true" are dropped, so an empty
      // list after a good read means that none was found wanting.
      if (r.Status == "true") continue;
      // Filled by position: the values must follow the field order of AssumptionConcern. Several
      // of them are texts, so a swap could go unnoticed by the compiler.
      fact.Assumptions.push_back({r.Kind, r.SubjectKind, r.SubjectID, r.DependencyID, r.Qualifier, r.ObservedStatus,
                                  r.Status, r.Stale, r.LastObservedAt, r.ReasonCode, r.Detail});
    }
  }
  endAssumptions();
  endStats();
  return fact;
}

std::vector<recovery::NodeContextFact> Server::gatherNodeContext(const core::Context& ctx,
                                                                 const api::StatusResponse& status,
                                                                 const std::string& localNodeID,
                                                                 const std::vector<recovery::ResourceFact>& owned,
                                                                 const std::vector<recovery::ReplicaBackedFact>& backed) {
  const std::vector<std::string> ids = recoveryContextNodeIDs(owned, backed);
  // Sized before any thread starts and never resized, so each task can write its own slot without
  // a lock. The result keeps the order of ids, whichever Comb answers first.
  std::vector<recovery::NodeContextFact> slots(ids.size());
  // One deadline over the whole gathering. The per-call deadlines in fetchNodeContext are derived
  // from it, so they can shorten a call but not outlast it.
  auto [gather, endGather] = core::WithTimeout(ctx, evidenceGatherTimeout);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string reason = recoveryContextReason(ids[i], owned, backed);
      // With 12 relevant Combs, indexes 0 to 9 are asked and 10 and 11 get just their id, their
      // reason and the mark that the limit was reached.
      if (i >= kHandbookContextCap) {
        slots[i].NodeID = ids[i];
        slots[i].Reason = std::move(reason);
        slots[i].EvidenceLimitReached = true;
        continue;
      }
      // The index and reason are held by value because the loop moves on. What is held by
      // reference is declared outside the block that joins the threads, so it outlives them.
      auto task = [this, &slots, &ids, &status, &localNodeID, &gather = gather, i, reason = std::move(reason)] {
        slots[i] = fetchNodeContext(gather, ids[i], localNodeID, status, reason);
      };
      try {
        // Passes a copy, so that task still has its reason when the thread cannot be started and
        // the handler has to run it.
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        // Without a thread of its own the Comb is asked here, so it is never left out.
        task();
      }
    }
  }  // every task joined here
  // Must stay after the block: ending the context while tasks still run could cut their calls
  // short.
  endGather();
  return slots;
}

// ---- The page

void Server::handleRecoveryHandbookPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const core::Context& ctx = r.Context();
  // Taken before the first read, so the evidence span printed on the edition covers the node
  // choices, Status, the simulation and the context.
  const evidenceTime evidenceStart = std::chrono::system_clock::now();
  recoveryHandbookPageView v;
  v.RecoveryNodes = simulateNodeChoices(ctx);
  v.RecoveryTargetNodeID = r.Query().Get("node_id");

  // Starting from an error lets a missing client take the same path as a failed Status call: the
  // members are marked unread and generate() stops before it uses deps_.client.
  core::Result<api::StatusResponse> status = core::Error::New("keeperd client is not configured");
  if (deps_.client) status = deps_.client->Status(ctx, api::StatusRequest());
  if (status.ok()) {
    v.MembersRead = true;
    for (const auto& m : status->members()) v.RecoveryMembers.push_back({m.node_id(), m.suffrage()});
  }

  // A lambda, so that each refusal can return early while the page around it is still rendered
  // with its form, its members and the error.
  auto generate = [&] {
    // Nothing was asked yet: the page has neither an edition nor an error.
    if (v.RecoveryTargetNodeID.empty()) return;
    if (!status.ok()) {
      v.RecoveryError = kHandbookErrorPrefix + status.error().message();
      return;
    }
    // Status can succeed while keeperd has no good view of Raft. The simulation is not asked then,
    // and a fixed text stands in when there is no error to quote.
    if (!status->raft_reachable() || !status->raft_error().empty()) {
      v.RecoveryError = kHandbookErrorPrefix +
                        (status->raft_error().empty() ? std::string("raft status could not be confirmed") : status->raft_error());
      return;
    }
    api::SimulateNodeFailureRequest req;
    req.set_node_id(v.RecoveryTargetNodeID);
    auto sim = deps_.client->SimulateNodeFailure(ctx, req);
    if (!sim.ok()) {
      v.RecoveryError = kHandbookErrorPrefix + sim.error().message();
      return;
    }
    // The call itself went through, but the answer can carry its own refusal, which has to be
    // checked apart from the call's error.
    if (!sim->error().empty()) {
      v.RecoveryError = kHandbookErrorPrefix + sim->error();
      return;
    }
    // Comes before any fact is taken from the answer, so no steps are built on a voter count that
    // does not add up.
    if (!recoveryQuorumConsistent(sim->has_quorum() ? &sim->quorum() : nullptr)) {
      v.RecoveryError = kHandbookInconsistentQuorumText;
      return;
    }
    recovery::HandbookInput in = recoveryFactsFromSimulation(*sim);
    in.TargetNodeID = v.RecoveryTargetNodeID;
    auto context = gatherNodeContext(ctx, *status, status->manager_node_id(), in.OwnedResources, in.ReplicaBacked);
    const evidenceTime evidenceEnd = std::chrono::system_clock::now();
    // Must be set before BuildHandbook and the fingerprint, as both take it from in. The target is
    // not empty here, so a Status without a leader id cannot match it.
    in.IsCurrentLeader = v.RecoveryTargetNodeID == status->raft_leader_id();

    recovery::Handbook book = recovery::BuildHandbook(in);
    v.Generated = true;
    // Uses the members from the same Status as the leader check. The gathered context is not
    // passed in, so a change in a Comb's health alone leaves the digits as they were.
    v.RecoveryFingerprint = computeRecoveryFingerprint(book.Steps, v.RecoveryMembers, in);
    // The edition is dated by the moment the gathering ended, and the evidence end below repeats
    // that same text.
    v.RecoveryGeneratedAt = evidenceTimeText(evidenceEnd);
    v.RecoveryEvidenceEnd = v.RecoveryGeneratedAt;
    v.RecoveryEvidenceStart = evidenceTimeText(evidenceStart);
    v.RecoverySteps = book.Steps;
    for (const auto& c : context) v.RecoveryNodeContext.push_back(fromRecoveryNodeContext(c));
    v.RecoveryQuorum = fromRPCQuorumImpact(&sim->quorum());
    for (const auto& o : sim->owned_resources()) v.RecoveryOwnedResources.push_back(fromRPCOwnedResourceImpact(&o));
    for (const auto& i : sim->image_availability()) v.RecoveryImageAvailability.push_back(fromRPCImageAvailability(&i));
    for (const auto& b : sim->replica_backed_resources()) v.RecoveryReplicaBacked.push_back(fromRPCReplicaBackedImpact(&b));
  };
  generate();

  pageData data;
  data.ActivePage = "recovery-handbook";
  data.Header = pageHeader("Offline Recovery Handbook",
                           "A printable, on-demand edition for one scenario - the loss of one Comb. Read-only: "
                           "nothing on this page changes anything.");
  // The closure takes the view over, as rendering calls it later. Nothing below may read v, which
  // is why the auth fields work from status.
  data.Fill = [v = std::move(v)](ctemplate::TemplateDictionary* d) { fillHandbook(d, v); };
  // Hands over the Status already read, or its error. Exactly one of the two pointers is set.
  if (status.ok()) {
    withAuthFieldsFrom(r, &*status, nullptr, data);
  } else {
    core::Error err = status.error();
    withAuthFieldsFrom(r, nullptr, &err, data);
  }
  render(w, "handbook/recovery_handbook_page.tpl", data);
}

}  // namespace varnel::frontend
