// "GET /maintenance": a read-only rehearsal of taking one Comb out at a time. Each candidate's loss
// is simulated by keeperd and judged here, and the Combs are listed as numbered waves, safest
// first. Nothing is restarted, moved or changed.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Builds one record per candidate Comb, ranks the records and renders them. maintenanceWaves
// starts each record as unknown with priority 2, and moves it only when the simulation carries a
// usable quorum record and assessSimulatedQuorum gives a firm answer: 0 when quorum survives, 3
// when it is lost. handleMaintenancePage hands the ordered records to the page's fill callback,
// where fillWave copies each into a section of its own. A failed simulation costs a Comb its
// verdict but not its place in the list.
void fillWave(ctemplate::TemplateDictionary* d, const maintenanceWaveView& w) {
  d->SetIntValue("WAVE", w.Wave);
  d->SetValue("NODE_ID", w.NodeID);
  d->SetValue("VERDICT", w.Verdict);
  d->SetValue("EXPLANATION", w.Explanation);
  // TotalVoters stays 0 unless maintenanceWaves accepted a quorum record, so this one test keeps a
  // table of meaningless zeros off the page.
  if (w.TotalVoters != 0) {
    auto* v = d->AddSectionDictionary("VOTERS");
    v->SetIntValue("TOTAL", w.TotalVoters);
    v->SetIntValue("QUORUM_SIZE", w.QuorumSize);
    v->SetIntValue("REACHABLE", w.ReachableVoters);
    v->SetIntValue("UNKNOWN", w.UnknownVoters);
  }
  d->SetIntValue("OWNED_COUNT", static_cast<long>(w.OwnedResources.size()));
  d->SetIntValue("UNPROTECTED", w.UnprotectedCount);
  d->SetIntValue("REPLICATED", w.ReplicatedCount);
  if (!w.OwnedResources.empty()) {
    auto* list = d->AddSectionDictionary("AFFECTED");
    for (const auto& o : w.OwnedResources) {
      auto* row = list->AddSectionDictionary("CELL");
      const std::string label = o.Name.empty() ? o.ID : o.Name;
      // VMs and jails link to their own pages; another kind is shown as plain text. pathSegment
      // keeps an ID with a slash in one path segment: db/1 becomes /vms/db%2F1.
      if (o.Kind == "vm" || o.Kind == "jail") {
        row->SetValue("HREF", std::string(o.Kind == "vm" ? "/vms/" : "/jails/") + pathSegment(o.ID));
        row->SetValueAndShowSection("LABEL", label, "LINKED");
      } else {
        row->SetValueAndShowSection("LABEL", label, "PLAIN");
      }
      const badgeView badge = recoveryBadge(o.Verdict);
      row->SetValue("BADGE_TEXT", badge.Text);
      row->SetValue("BADGE_CLASS", badge.Class);
      row->SetValue("EXPLANATION", o.Explanation);
    }
  }
  d->SetValue("PREVIEW_HREF", "/simulate?node_id=" + httpserver::QueryEscape(w.NodeID));
}

}  // namespace

std::vector<maintenanceWaveView> Server::maintenanceWaves(const core::Context& ctx) {
  std::vector<maintenanceWaveView> waves;
  for (const auto& id : simulateNodeChoices(ctx)) {
    maintenanceWaveView w;
    w.NodeID = id;
    // These defaults stand on each path that decides nothing. Priority 2 places an undecided Comb
    // after the preserved ones and before the blocked ones.
    w.Verdict = "unknown";
    w.Priority = 2;
    w.Explanation = "The simulation did not provide enough evidence to determine whether quorum is preserved.";
    api::SimulateNodeFailureRequest req;
    req.set_node_id(id);
    core::Result<api::SimulateNodeFailureResponse> answer =
        deps_.client ? deps_.client->SimulateNodeFailure(ctx, req)
                     : core::Result<api::SimulateNodeFailureResponse>(
                           core::Error::New("keeperd client is not configured"));
    if (!answer.ok()) {
      w.Explanation = "Failure simulation unavailable: " + answer.error().message();
    } else if (!answer->error().empty()) {
      w.Explanation = "Failure simulation unavailable: " + answer->error();
    } else if (!answer->has_quorum() || answer->quorum().total_voters() == 0 || answer->quorum().quorum_size() == 0) {
      w.Explanation = "Raft voter/quorum evidence is empty or unknown.";
    } else {
      const api::QuorumImpact& q = answer->quorum();
      w.TotalVoters = q.total_voters();
      w.QuorumSize = q.quorum_size();
      w.ReachableVoters = q.remaining_reachable_voters();
      w.UnknownVoters = q.remaining_unknown_voters();
      for (const auto& o : answer->owned_resources()) {
        w.OwnedResources.push_back(fromRPCOwnedResourceImpact(&o));
        // The conditional picks which counter to increment, so each workload counts once. The test
        // is whether a replica Comb is configured, not whether the replica is in sync.
        ++(w.OwnedResources.back().ReplicaNodeID.empty() ? w.UnprotectedCount : w.ReplicatedCount);
      }
      // The client cannot be null here, since a null one produced an error result above.
      // Leadership is read anew for each Comb, and a failed read is passed on as a null status
      // instead of ending the wave.
      core::Result<api::StatusResponse> status = deps_.client->Status(ctx, api::StatusRequest());
      const leaderConfirmation leader = confirmLeader(status.ok() ? &*status : nullptr);
      const simulatedQuorumVerdict judged = assessSimulatedQuorum(&q, id, leader.LeaderID, leader.Confirmed);
      if (judged.Verdict == "lost") {
        w.Verdict = "blocked";
        w.Priority = 3;
        w.Explanation = judged.Explanation;
      } else if (judged.Verdict == "survives") {
        w.Verdict = "quorum-preserved";
        w.Priority = 0;
        w.Explanation =
            "The confirmed-reachable voters remaining after this one-Comb outage meet the Raft majority. Workload "
            "impact still needs review below.";
      } else {
        // Neither lost nor surviving, for example because this Comb is the leader: verdict and
        // priority keep their defaults, while the voter counts and workloads gathered above are
        // still shown.
        w.Explanation = judged.Explanation;
      }
    }
    waves.push_back(std::move(w));
  }
  // Wave numbers are set here, from 1, after sorting by priority and then by Comb id; until this
  // call the numbers mean nothing.
  orderWaves(waves);
  return waves;
}

void Server::handleMaintenancePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<maintenanceWaveView> waves = maintenanceWaves(r.Context());
  pageData data;
  data.ActivePage = "maintenance";
  data.Header = pageHeader("Maintenance wave planner",
                           "One Comb per wave, safest first, from a read-only failure simulation of each.",
                           {trustedHTML{"<a class=\"btn btn-secondary\" href=\"/\">Back to command center</a>"}});
  data.Fill = [waves = std::move(waves)](ctemplate::TemplateDictionary* d) {
    if (waves.empty()) d->ShowSection("NO_WAVES");
    for (const auto& wave : waves) fillWave(d->AddSectionDictionary("WAVE"), wave);
  };
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  render(w, "simulate/maintenance_page.tpl", data);
}

}  // namespace varnel::frontend
