// "GET /invariants": the runtime invariants evaluated afresh from live evidence on each load, then
// the guarantees that hold by construction. Nothing is stored, nothing is polled.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/invariants.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// The quorum evaluation when the Status answer cannot carry one: the first reason that applies.
invariant::Evaluation quorumNotEvaluated(const core::Result<api::StatusResponse>& status, core::Clock::WallTime now) {
  std::string detail;
  // Tested first because a failed result holds no response for the later branches to read.
  if (!status.ok()) {
    detail = status.error().message();
  } else if (!status->raft_membership_error().empty()) {
    detail = "raft membership could not be read: " + status->raft_membership_error();
  } else if (!status->raft_error().empty()) {
    detail = status->raft_error();
  } else {
    // With the caller's condition, this is reached when Status succeeded and reported no error
    // text but raft_reachable is false.
    detail = "raft status could not be confirmed";
  }
  invariant::Evaluation e;
  e.Name = "quorum-tolerance";
  e.Scope = "cluster";
  e.Result = invariant::kUnknown;
  e.Explanation = "Quorum tolerance could not be evaluated.";
  // Stamped with the current time because Status was just tried; a zero time would show the row as
  // never observed.
  e.Evidence.push_back({"Status", detail, now});
  return e;
}

void fillEvaluation(ctemplate::TemplateDictionary* d, const invariantEvaluationView& v) {
  d->SetValue("NAME", v.Name);
  d->SetValue("SCOPE", v.Scope);
  d->SetValue("RESULT", v.Result);
  d->SetValue("EXPLANATION", v.Explanation);
  // ctemplate sections stay hidden until shown: HAS_EVIDENCE appears once around the list, while
  // EVIDENCE is repeated for each row.
  if (!v.Evidence.empty()) d->ShowSection("HAS_EVIDENCE");
  for (const auto& row : v.Evidence) {
    auto* r = d->AddSectionDictionary("EVIDENCE");
    r->SetValue("SOURCE", row.Source);
    r->SetValue("DETAIL", row.Detail);
    if (row.NeverObserved) {
      r->ShowSection("NEVER_OBSERVED");
    } else {
      r->SetValueAndShowSection("OBSERVED_AT", row.ObservedAt, "OBSERVED");
    }
  }
}

}  // namespace

invariantEvaluationView fromInvariantEvaluation(const invariant::Evaluation& e) {
  invariantEvaluationView v{e.Name, e.Scope, e.Result, e.Explanation, {}};
  for (const auto& row : e.Evidence) {
    // A zero time is the mark for "never observed", so its text is left empty instead of being
    // formatted as a date.
    const bool never = row.ObservedAt == core::Clock::WallTime{};
    v.Evidence.push_back({row.Source, row.Detail, never ? "" : evidenceTimeText(row.ObservedAt), never});
  }
  return v;
}

invariant::Evaluation ownershipGatedDeletion() {
  invariant::Evaluation e;
  e.Name = "ownership-gated-deletion";
  e.Scope = "cluster";
  e.Result = invariant::kTrue;
  e.Explanation =
      "No physical resource (ZFS dataset, bhyve VM, or jail) is destroyed without its raft-replicated desired_state "
      "already recording deletion - this is enforced by construction, not independently monitored at runtime.";
  // The empty last field leaves the time at zero, so fromInvariantEvaluation marks this row as
  // never observed, which fits a guarantee that nothing measures.
  e.Evidence.push_back({"code construction (not runtime-monitored)",
                        "ForcePurgeVM/ForcePurgeJail (internal/manager/server) require desired_state == DELETING "
                        "before submitting a purge; internal/cluster/reconciler's teardownVM and its jail equivalent "
                        "are only reachable once that same tombstone is already set.",
                        {}});
  return e;
}

void Server::handleInvariantsPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const core::Context& ctx = r.Context();
  // Starting from an error lets a server without a client take the same path as a failed call:
  // quorumNotEvaluated shows this message as its evidence and the page still renders.
  core::Result<api::StatusResponse> status = core::Error::New("keeperd client is not configured");
  if (deps_.client) status = deps_.client->Status(ctx, api::StatusRequest());
  // Empty when Status failed; the gatherers below are still called with it.
  const std::string localNodeID = status.ok() ? status->manager_node_id() : "";

  std::vector<invariant::Evaluation> live;
  if (status.ok() && status->raft_reachable() && status->raft_error().empty() &&
      status->raft_membership_error().empty()) {
    live.push_back(gatherQuorumTolerance(ctx, *status, localNodeID));
  } else {
    live.push_back(quorumNotEvaluated(status, invariantClock().Now()));
  }

  auto [vms, vmsErr] = currentVMs(ctx, "id", "asc");
  auto [jails, jailsErr] = currentJails(ctx);
  std::vector<hastResource> resources;
  // A failed list drops only its own Cells, so replicated jails are still examined when the VM
  // list cannot be read, and the other way round.
  if (vmsErr.empty()) {
    for (const auto& vm : vms) {
      // An empty ReplicaNodeID means the VM is not replicated and has no HAST resource. The "vm-"
      // and "jail-" prefixes keep a VM and a jail with the same ID apart, since replicaSync is
      // keyed by this string.
      if (!vm.ReplicaNodeID.empty()) resources.push_back({"vm-" + vm.ID, vm.Name, "vm", vm.NodeID, vm.ReplicaNodeID});
    }
  }
  if (jailsErr.empty()) {
    for (const auto& j : jails) {
      if (!j.ReplicaNodeID.empty()) resources.push_back({"jail-" + j.ID, j.Name, "jail", j.NodeID, j.ReplicaNodeID});
    }
  }
  auto hast = gatherHASTInvariants(ctx, resources, localNodeID);
  // Declared outside the branch because gatherCellRecoverability is given a pointer to it further
  // down.
  std::map<std::string, invariant::HASTObservation> replicaSync;
  if (hast.ok()) {
    live.insert(live.end(), hast->DualPrimary.begin(), hast->DualPrimary.end());
    for (const auto& f : hast->Facts) replicaSync[f.ID] = f.ReplicaSync;
  } else {
    std::vector<std::string> names;
    for (const auto& res : resources) names.push_back(res.ID);
    // Without gathered facts the evaluator gets only the resource IDs, and its results take the
    // place of the DualPrimary entries.
    auto notQueried = invariant::EvaluateHASTDualPrimary(invariantClock(), names, {});
    live.insert(live.end(), notQueried.begin(), notQueried.end());
  }
  // The pointer is null both when the gathering failed and when it built no facts, so a non-null
  // map always has at least one entry.
  auto cells = gatherCellRecoverability(ctx, localNodeID, hast.ok() && !hast->Facts.empty() ? &replicaSync : nullptr);
  live.insert(live.end(), cells.begin(), cells.end());
  // Receives vmsErr along with the list, because an empty vms alone could not tell "no VMs" from
  // "the list failed".
  auto routes = gatherNetworkRoute(ctx, localNodeID, vms, vmsErr);
  live.insert(live.end(), routes.begin(), routes.end());

  std::vector<invariantEvaluationView> liveViews, structural;
  for (const auto& e : live) liveViews.push_back(fromInvariantEvaluation(e));
  structural.push_back(fromInvariantEvaluation(ownershipGatedDeletion()));

  pageData data;
  data.ActivePage = "invariants";
  data.Header = pageHeader("Operational Invariants",
                           "A small catalogue of named safety rules, each evaluated to true, false or unknown with "
                           "cited evidence - a missing observation is never a passed check.");
  // The views are moved into the closure so that it owns them and does not depend on this
  // function's locals when it is called. LIVE rows keep the order built above: quorum, HAST,
  // recoverability, then routes.
  data.Fill = [liveViews = std::move(liveViews), structural = std::move(structural)](ctemplate::TemplateDictionary* d) {
    if (liveViews.empty()) d->ShowSection("NO_LIVE");
    for (const auto& v : liveViews) fillEvaluation(d->AddSectionDictionary("LIVE"), v);
    for (const auto& v : structural) fillEvaluation(d->AddSectionDictionary("STRUCTURAL"), v);
  };
  // The shell asks its own Status, so its leader badge is read apart from the evidence above.
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  render(w, "invariants/invariants_page.tpl", data);
}

}  // namespace varnel::frontend
