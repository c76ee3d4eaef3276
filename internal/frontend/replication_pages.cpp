// Replication freshness of one Cell (both HAST ends asked, one after the other), the shared
// panel of the VM and jail pages, and "GET /replication": every replicated Cell of the Colony,
// the first kReplicaPageCap of them asked at once.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/replication.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// o arrives with its NodeID filled in and is returned completed. If the call itself failed, only
// Error is added, so the time stays 0; an error reported inside the answer is copied together with
// the other fields. Either way assessReplicaFreshness finds the end unusable.
hastObservationView observationOf(const core::Result<api::GetLocalHASTResourceStatusResponse>& answer,
                                  hastObservationView o, core::Clock::WallTime now) {
  if (!answer.ok()) {
    o.Error = answer.error().message();
    return o;
  }
  o.Role = answer->role();
  o.Status = answer->resource_status();
  o.Replication = answer->replication();
  o.Dirty = answer->dirty();
  o.Error = answer->error();
  // A missing or negative time leaves ObservedAtUnix at 0, which the assessment treats as no
  // observation.
  if (answer->observed_at_unix() > 0) {
    o.ObservedAtUnix = answer->observed_at_unix();
    o.ObservedAt = core::FormatRFC3339Unix(o.ObservedAtUnix);
    o.ObservedAgo = formatObservationAge(now - std::chrono::system_clock::time_point(std::chrono::seconds(o.ObservedAtUnix)));
  }
  return o;
}

// An end with an error shows just that error, so half-filled role or status fields never appear as
// if they were evidence.
void fillObservation(ctemplate::TemplateDictionary* d, const hastObservationView& o, const char* end) {
  d->SetValue("NODE", o.NodeID.empty() ? "(none)" : o.NodeID);
  d->SetValue("END", end);
  if (!o.Error.empty()) {
    d->SetValueAndShowSection("ERROR", o.Error, "OBS_ERROR");
    return;
  }
  auto* ok = d->AddSectionDictionary("OBS_OK");
  ok->SetValue("ROLE", o.Role);
  ok->SetValue("STATUS", o.Status);
  ok->SetValue("REPLICATION", o.Replication);
  ok->SetValue("DIRTY", o.Dirty);
  if (o.ObservedAtUnix > 0) {
    auto* at = ok->AddSectionDictionary("OBSERVED");
    at->SetValue("AT", o.ObservedAt);
    at->SetValue("AGO", o.ObservedAgo);
    at->SetValue("UNIX", std::to_string(o.ObservedAtUnix));
  } else {
    ok->ShowSection("NOT_OBSERVED");
  }
}

void fillObservations(ctemplate::TemplateDictionary* d, const std::vector<hastObservationView>& obs) {
  for (size_t i = 0; i < obs.size(); ++i) {
    // The label depends on position alone, so the vector must keep the owner first, as
    // replicaFreshness builds it.
    fillObservation(d->AddSectionDictionary("OBSERVATION"), obs[i], i == 0 ? "owner" : "replica");
  }
}

void addAgeScript(ctemplate::TemplateDictionary* d) {
  d->AddIncludeDictionary("AGE_SCRIPT")->SetFilename("replication/replica_age_script.tpl");
}

}  // namespace

// Asks the owner and then the replica for their own view of the resource: this Comb through its
// keeperd client, another one through the peer forwarder. Problems are stored in the observation
// instead of ending the loop, so two entries always reach the assessment and a failed end leads to
// "unknown".
replicaFreshnessView Server::replicaFreshness(const core::Context& ctx, std::string_view kind, const std::string& cellID,
                                              const std::string& ownerNodeID, const std::string& replicaNodeID) {
  if (replicaNodeID.empty()) return unprotectedReplicaFreshness();
  replicaFreshnessView view;
  view.Configured = true;
  // The resource name joins kind and id, so kind "vm" with id "web1" asks for "vm-web1".
  const std::string resource = std::string(kind) + "-" + cellID;
  std::string localNodeID;
  if (deps_.client) {
    // If this call fails, localNodeID stays empty and neither end is asked, because nothing tells
    // which of them is local.
    if (auto st = deps_.client->Status(ctx, api::StatusRequest()); st.ok()) localNodeID = st->manager_node_id();
  }
  // Read once, so the ages of both ends are measured from the same moment.
  const auto now = invariantClock().Now();
  for (const std::string* nodeID : {&ownerNodeID, &replicaNodeID}) {
    hastObservationView o;
    o.NodeID = *nodeID;
    // Each end gets its own time limit, so a slow owner does not use up the replica's share, while
    // a deadline already set on ctx still applies to both.
    auto [callCtx, cancel] = core::WithTimeout(ctx, evidenceCallTimeout);
    if (nodeID->empty() || localNodeID.empty()) {
      o.Error = "node identity is unavailable";
    } else if (*nodeID == localNodeID) {
      api::GetLocalHASTResourceStatusRequest req;
      req.set_resource_name(resource);
      if (deps_.client) {
        o = observationOf(deps_.client->GetLocalHASTResourceStatus(callCtx, req), std::move(o), now);
      } else {
        o.Error = "keeperd client is not configured";
      }
    } else if (deps_.hastPeers) {
      o = observationOf(deps_.hastPeers->GetLocalHASTResourceStatus(callCtx, peerAddr(*nodeID), resource), std::move(o),
                        now);
    } else {
      o.Error = "peer HAST status forwarding is unavailable";
    }
    // Every branch above falls through to here, so the timeout is released on each pass; a
    // continue added in the loop would skip this and the push_back.
    cancel();
    view.Observations.push_back(std::move(o));
  }
  assessReplicaFreshness(view);
  return view;
}

void Server::fillReplicaFreshnessPanel(ctemplate::TemplateDictionary* dict, const char* include,
                                       const replicaFreshnessView& view) {
  auto* d = dict->AddIncludeDictionary(include);
  d->SetFilename("replication/replica_freshness_panel.tpl");
  d->SetValue("VERDICT", view.Verdict);
  d->SetValue("STATE", replicaVerdictState(view.Verdict));
  d->SetValue("EXPLANATION", view.Explanation);
  // A Cell without a replica has no observations, so its panel shows the verdict and explanation
  // alone.
  if (!view.Observations.empty()) fillObservations(d->AddSectionDictionary("OBSERVATIONS"), view.Observations);
  addAgeScript(d);
}

replicaPageView Server::gatherReplicaPage(const core::Context& ctx) {
  replicaPageView page;
  const combCauseIndex cells = gatherCombCauseIndex(ctx);
  // One unreadable list is enough to stop, since rows and an unprotected count from the other
  // alone would look complete.
  if (!cells.VMError.empty() || !cells.JailError.empty()) {
    page.Error = "the resource lists could not be read, so no replication state is known here.";
    return page;
  }
  std::vector<replicaTarget> targets;
  for (const auto& vm : cells.VMs) {
    if (vm.ReplicaNodeID.empty()) {
      ++page.Unprotected;
    } else {
      targets.push_back({"vm", vm.ID, vm.Name, vm.NodeID, vm.ReplicaNodeID});
    }
  }
  for (const auto& j : cells.Jails) {
    if (j.ReplicaNodeID.empty()) {
      ++page.Unprotected;
    } else {
      targets.push_back({"jail", j.ID, j.Name, j.NodeID, j.ReplicaNodeID});
    }
  }
  // Sorting comes before the cut so that the same Cells are chosen on each load. Jails sort first:
  // with 8 jails and 5 VMs, all 8 jails and the first 2 VMs by id remain.
  sortReplicaTargets(targets);
  const bool capped = targets.size() > kReplicaPageCap;
  if (capped) targets.resize(kReplicaPageCap);

  // Sized in full before any task starts, so the slots never move while the threads write to them.
  std::vector<replicaFreshnessView> results(targets.size());
  {
    // All tasks share this one deadline, which limits the whole round however many Cells are
    // asked.
    auto [gather, endGather] = core::WithTimeout(ctx, evidenceGatherTimeout);
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      // Each task writes its own slot only.
      auto task = [this, i, &targets, &results, &gather = gather] {
        const auto& t = targets[i];
        results[i] = replicaFreshness(gather, t.kind, t.id, t.owner, t.replica);
      };
      try {
        // The thread receives a copy of task, so the original is still intact for the direct call
        // if no thread can be started.
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // without a thread of its own the Cell is asked here, never left out
      }
    }
    // The join must come before endGather and before results are read, as the tasks use the shared
    // context and write into that vector.
    for (auto& t : tasks) t.join();
    endGather();
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    auto& v = results[i];
    // results[i] belongs to targets[i], so rows keep the sorted order whichever task finished
    // first.
    page.Rows.push_back({t.kind, t.id, t.name, t.owner, t.replica, (t.kind == "jail" ? "/jails/" : "/vms/") + t.id,
                         v.Verdict, replicaVerdictState(v.Verdict), v.Explanation, std::move(v.Observations)});
  }
  // Here Error serves as a notice shown along with the rows. The unprotected count is not affected
  // by the cap, as it was taken over all Cells.
  if (capped) {
    page.Error = "Only the first " + std::to_string(kReplicaPageCap) +
                 " replica-backed resources are shown; the rest were not asked about, so nothing is claimed about "
                 "them.";
  }
  return page;
}

void Server::handleReplicaPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  replicaPageView page = gatherReplicaPage(r.Context());
  pageData data;
  data.ActivePage = "replication";
  data.Header = pageHeader("Replication",
                           "Each replicated Cell's HAST pair as its two Combs report it right now - a point-in-time "
                           "reading, never a recovery-point guarantee.");
  // The page is moved into the lambda, so the fill function owns its data and does not depend on
  // this handler's locals.
  data.Fill = [page = std::move(page)](ctemplate::TemplateDictionary* d) {
    if (!page.Error.empty()) d->SetValueAndShowSection("ERROR", page.Error, "PAGE_ERROR");
    if (page.Rows.empty()) {
      d->ShowSection("NO_ROWS");
    } else {
      auto* table = d->AddSectionDictionary("HAS_ROWS");
      for (const auto& row : page.Rows) {
        auto* rd = table->AddSectionDictionary("ROW");
        rd->SetValue("KIND", row.Kind);
        rd->SetValue("KIND_LABEL", row.Kind == "jail" ? "Jail" : "VM");
        rd->SetValue("ID", row.ID);
        rd->SetValue("NAME", row.Name.empty() ? row.ID : row.Name);
        rd->SetValue("OWNER", row.Owner);
        rd->SetValue("REPLICA", row.Replica);
        rd->SetValue("HREF", row.Href);
        rd->SetValue("VERDICT", row.Verdict);
        rd->SetValue("STATE", row.VerdictState);
        rd->SetValue("EXPLANATION", row.Explanation);
        fillObservations(rd, row.Observations);
      }
    }
    if (page.Unprotected > 0) {
      auto* u = d->AddSectionDictionary("HAS_UNPROTECTED");
      u->SetIntValue("UNPROTECTED", page.Unprotected);
    }
    addAgeScript(d);
  };
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  render(w, "replication/replica_page.tpl", data);
}

}  // namespace varnel::frontend
