// The host page (one Comb's raw host statistics) and the evidence page (its verdict, causes and
// the observations behind them). Both are read-only and check that the id names a current Colony
// member before any other Comb is contacted.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include <algorithm>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/server.h"
#include "internal/frontend/templates.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Zero takes the plural form, as in "0 cores".
std::string plural(uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Error is the failure of the whole reading, while s.Errors holds failures of single parts.
// Neither stops the rest: after a failed reading the page still renders, with its empty-list
// sections showing. Sections in ctemplate stay hidden until shown, so each either-or below must
// show one of its sides.
void fillStats(ctemplate::TemplateDictionary* d, const StatsView& s, const std::string& error) {
  if (!error.empty()) d->SetValueAndShowSection("ERROR", error, "HAS_ERROR");
  for (const auto& e : s.Errors) d->AddSectionDictionary("STATS_ERROR")->SetValue("TEXT", e);
  d->SetValue("LOAD1", fmt::format("{:.2f}", s.LoadAvg1));
  d->SetValue("LOAD5", fmt::format("{:.2f}", s.LoadAvg5));
  d->SetValue("LOAD15", fmt::format("{:.2f}", s.LoadAvg15));
  // The clamp has to come before the cast, since -1 as uint64_t would print as
  // 18446744073709551615 cores.
  d->SetValue("CORES", plural(static_cast<uint64_t>(std::max(s.Cores, 0)), "core", "cores"));
  d->SetValue("MEM_PCT", fmt::format("{:.1f}", s.MemUsedPct));
  d->SetValue("MEM_FREE", s.MemFree);
  d->SetValue("MEM_TOTAL", s.MemTotal);
  d->ShowSection(s.PF.Enabled ? "PF_ENABLED" : "PF_DISABLED");
  d->SetValue("PF_STATES", plural(s.PF.CurrentStates, "active state", "active states"));
  d->SetValue("PF_MATCHES", plural(s.PF.Matches, "rule match", "rule matches"));
  if (s.Pools.empty()) d->ShowSection("NO_POOLS");
  for (const auto& p : s.Pools) {
    auto* row = d->AddSectionDictionary("POOL");
    row->SetValue("NAME", p.Name);
    row->SetValue("SIZE", p.Size);
    row->SetValue("ALLOC", p.Alloc);
    row->SetValue("FREE", p.Free);
    row->SetIntValue("CAPACITY", static_cast<long>(p.CapacityPct));
    row->SetValue("HEALTH", p.Health);
    // ONLINE is the only word that counts as good, so DEGRADED and any word not known here are
    // marked as errors.
    row->SetValue("HEALTH_CLASS", p.Health == "ONLINE" ? "cell-success" : "cell-error");
  }
  if (s.Disks.empty()) d->ShowSection("NO_DISKS");
  for (const auto& k : s.Disks) {
    auto* row = d->AddSectionDictionary("DISK");
    row->SetValue("NAME", k.Name);
    row->SetValue("MODEL", k.Model);
    row->SetValue("SERIAL", k.Serial);
    // A disk that reports an error was not read as healthy, whatever its flag says.
    if (!k.Error.empty()) {
      row->SetValue("HEALTH", "unknown");
      row->SetValue("HEALTH_CLASS", "cell-unknown");
      // The error text goes into the cell's title, so the reason for "unknown" can be read on the
      // page.
      row->SetValueAndShowSection("HEALTH_TITLE", k.Error, "HAS_TITLE");
    } else if (k.Healthy) {
      row->SetValue("HEALTH", "healthy");
      row->SetValue("HEALTH_CLASS", "cell-success");
    } else {
      row->SetValue("HEALTH", "FAILING");
      row->SetValue("HEALTH_CLASS", "cell-error");
    }
  }
  if (s.Net.empty()) d->ShowSection("NO_IFACES");
  for (const auto& n : s.Net) {
    auto* row = d->AddSectionDictionary("IFACE");
    row->SetValue("NAME", n.Name);
    row->SetValue("RX", n.Rx);
    row->SetValue("TX", n.Tx);
    row->SetValue("STATUS", n.Up ? "up" : "down");
  }
}

// Fills one row of the causes table. The template holds alternative sections for the resource and
// the staleness, and the branches below choose between them.
void fillCause(ctemplate::TemplateDictionary* row, const combCauseView& c) {
  row->SetValue("STATE", c.State);
  row->SetValue("BADGE_CLASS", c.BadgeClass);
  row->SetValue("BADGE_LABEL", c.BadgeLabel);
  row->SetValue("SOURCE", c.Source);
  row->SetValue("SUMMARY", c.Summary);
  row->SetValue("DETAIL", c.Detail);
  if (!c.RelatedRefs.empty()) {
    std::string refs;
    // The separator is added before every entry but the first, giving "a; b" with nothing
    // trailing.
    for (const auto& r : c.RelatedRefs) refs += (refs.empty() ? "" : "; ") + r;
    row->SetValueAndShowSection("RELATED", refs, "HAS_RELATED");
  }
  if (!c.WrittenAtUnknown.empty()) row->SetValueAndShowSection("WRITTEN", c.WrittenAtUnknown, "HAS_WRITTEN");
  // Prefers the name, as in "web (vm)", then the id. A cause with neither concerns the Comb
  // itself.
  if (!c.ResourceName.empty()) {
    row->SetValueAndShowSection("RESOURCE", c.ResourceName + " (" + c.ResourceKind + ")", "HAS_RESOURCE");
  } else if (!c.ResourceID.empty()) {
    row->SetValueAndShowSection("RESOURCE", c.ResourceID + " (" + c.ResourceKind + ")", "HAS_RESOURCE");
  } else {
    row->ShowSection("COMB_LEVEL");
  }
  // Independent of the label above: without a link the resource is still named, just not
  // clickable.
  if (!c.ResourceLink.empty()) {
    auto* link = row->AddSectionDictionary("RESOURCE_LINK");
    link->SetValue("HREF", c.ResourceLink);
    link->SetValue("KIND", c.ResourceKind);
  }
  // In these two states a time says when somebody looked, not when something was seen. The flag
  // keeps both the time and the age texts below from presenting it as an observation.
  const bool nothingObserved = c.State == "never_observed" || c.State == "not_applicable";
  // Comes before the flag, because without a known time there is not even a check to report.
  if (!c.ObservedAtKnown) {
    row->SetValue("OBSERVED", "never observed");
  } else if (nothingObserved) {
    row->SetValue("OBSERVED", "checked " + c.ObservedAt + " - nothing was observed");
  } else {
    row->SetValue("OBSERVED", c.ObservedAt);
  }
  row->SetValue("AGE", c.Age);
  // Staleness is tested first, so a stale cause shows its note even when nothing was observed.
  if (c.Stale) {
    row->SetValueAndShowSection("STALE_NOTE", c.StaleNote, "STALE");
  } else if (nothingObserved) {
    row->SetValueAndShowSection("STALENESS", "no age - there is no observation to age", "NOT_STALE");
  } else {
    // An age of 0 reads "current", an age of 12 reads "age 12s".
    row->SetValueAndShowSection("STALENESS", c.AgeSeconds == 0 ? "current" : fmt::format("age {}s", c.AgeSeconds),
                                "NOT_STALE");
  }
}

// Writes the verdict, the causes and the observations first, then either the host's readings or
// the reason it could not be reached. The digest part at the end is filled in both cases.
void fillEvidence(ctemplate::TemplateDictionary* d, const clusterNodeView& v) {
  d->SetValue("NODE_ID", v.NodeID);
  // The id is one path segment here and a query value in the next link, and each place needs its
  // own escaping. "a/b?c#d" becomes /host/a%2Fb%3Fc%23d; unescaped, the slash would split the id
  // and the rest would be read as query and fragment.
  d->SetValue("HOST_HREF", "/host/" + pathSegment(v.NodeID));
  d->SetValue("WHY_NOT_HREF", "/why-not?node_id=" + httpserver::QueryEscape(v.NodeID));
  d->SetValue("HEALTH_STATUS", v.HealthStatus);
  d->SetValue("HEALTH_EXPLANATION", v.HealthExplanation);
  if (v.IsColonyLeader) d->ShowSection("IS_LEADER");
  if (!v.Suffrage.empty()) d->SetValueAndShowSection("SUFFRAGE", v.Suffrage, "HAS_SUFFRAGE");
  d->SetValue("CAUSE_STATE", v.CauseState);
  d->SetValue("CAUSE_HEADLINE", v.CauseHeadline);
  d->SetValue("CAUSE_BADGE_CLASS", v.CauseBadgeClass);
  d->SetValue("CAUSE_BADGE_LABEL", v.CauseBadgeLabel);
  if (v.Causes.empty()) d->ShowSection("NO_CAUSES");
  for (const auto& c : v.Causes) fillCause(d->AddSectionDictionary("CAUSE"), c);
  if (v.HealthObservations.empty()) d->ShowSection("NO_OBSERVATIONS");
  for (const auto& o : v.HealthObservations) {
    auto* row = d->AddSectionDictionary("OBSERVATION");
    row->SetValue("SOURCE", o.Source);
    row->SetValue("VALUE", o.Value);
    row->SetValue("DETAIL", o.Detail);
    // A default-constructed time marks an observation that has no moment of its own, and
    // formatting it would show a meaningless date.
    row->SetValue("OBSERVED_AT", o.ObservedAt == evidenceTime{} ? "not runtime-observed" : evidenceTimeText(o.ObservedAt));
  }
  if (v.Reachable) {
    auto* host = d->AddSectionDictionary("REACHABLE");
    host->SetValue("POOLS_CLASS", v.PoolsOK ? "ready" : "error");
    host->SetValue("POOLS_LABEL", v.PoolsOK ? "healthy" : "degraded");
    host->SetValue("PF_CLASS", v.PFEnabled ? "ready" : "error");
    host->SetValue("PF_LABEL", v.PFEnabled ? "enabled" : "disabled");
    if (v.ZFSKnown) {
      host->SetValueAndShowSection("ZFS_FULLEST", fmt::format("{} at {}%", v.ZFSPool, v.ZFSPct), "HAS_ZFS");
    }
    // Tells the reader that the observations above were not made by this Comb itself.
    if (!v.ObservationsAreItsOwn) host->ShowSection("NOT_ITS_OWN");
    // The list holds pointers, so the gauges are not copied. Both names include the same template
    // file, each with its own dictionary; an include dictionary needs a filename before it renders
    // anything.
    for (const auto& [name, gauge] : {std::pair{"CPU_GAUGE", &v.CPUGauge}, std::pair{"MEM_GAUGE", &v.MemGauge}}) {
      auto* g = host->AddIncludeDictionary(name);
      g->SetFilename("layout/gauge.tpl");
      tpl::FillGauge(g, *gauge);
    }
  } else {
    d->SetValueAndShowSection("HOST_ERROR", v.Error, "UNREACHABLE");
  }
  d->SetValue("DIGEST_CLASS", v.DigestBadgeClass);
  d->SetValue("DIGEST_LABEL", v.DigestBadgeLabel);
  d->SetValue("DIGEST_DETAIL", v.DigestDetail);
  // The applied index is shown only beside a digest.
  if (!v.StateDigest.empty()) {
    d->SetValueAndShowSection("DIGEST", v.StateDigest, "HAS_DIGEST");
    d->SetIntValue("APPLIED_INDEX", static_cast<long>(v.AppliedIndex));
  }
}

}  // namespace

// Steps 1-3 of both pages: the local Status, then membership. Returns false once it has answered.
static bool memberOrAnswer(httpserver::ResponseWriter& w, httpserver::Request& r,
                           const std::shared_ptr<managerrpc::ManagerServiceClient>& client,
                           api::StatusResponse& status) {
  // A missing client is answered like a failed Status call: membership cannot be checked, so the
  // id is neither confirmed nor denied.
  if (!client) {
    httpserver::WriteText(w, 503, "could not verify current Colony membership");
    return false;
  }
  auto answer = client->Status(r.Context(), api::StatusRequest());
  if (!answer.ok()) {
    httpserver::WriteText(w, 503, "could not verify current Colony membership");
    return false;
  }
  // Stored before the membership check, which reads it. Callers may go on using it only after a
  // true result, because otherwise the response has already been written.
  status = std::move(*answer);
  // A wrong id ends here with 404, after the local Status call and before any peer is contacted.
  if (!knownColonyMember(r.PathValue("id"), status)) {
    httpserver::WriteText(w, 404, "404 page not found");
    return false;
  }
  return true;
}

void Server::handleHostPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  api::StatusResponse status;
  if (!memberOrAnswer(w, r, deps_.client, status)) return;
  // A failed reading arrives as error text beside the stats and does not end the request, so the
  // page answers 200 and shows the error.
  auto [stats, error] = nodeHostStats(r.Context(), id, status.manager_node_id());
  // After a failed reading the stats may name no node. The requested id has passed the membership
  // check and can stand in.
  if (stats.NodeID.empty()) stats.NodeID = id;
  pageData data;
  data.ActivePage = "stats";
  data.ActiveNodeID = id;
  data.Header = pageHeader("Host Detail", nodeSubtitle(id), {hostPackagesLink(id)});
  // The callback takes ownership of both values, so it does not depend on this function's locals.
  // They must not be used here after the move.
  data.Fill = [stats = std::move(stats), error = std::move(error)](ctemplate::TemplateDictionary* d) {
    d->SetValue("NODE_ID", stats.NodeID);
    fillStats(d, stats, error);
  };
  // Hands over the Status already fetched, so the page needs only one local Status call.
  withAuthFieldsFrom(r, &status, nullptr, data);
  render(w, "evidence/host_page.tpl", data);
}

void Server::handleClusterEvidencePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  api::StatusResponse status;
  if (!memberOrAnswer(w, r, deps_.client, status)) return;
  // The VM and jail lists are read before the Comb's own evidence, because the causes below draw
  // on them.
  combCauseIndex index = gatherCombCauseIndex(r.Context());
  const evidenceTime now = std::chrono::system_clock::now();
  // Gets the same Status that confirmed membership, along with one moment for judging the
  // evidence.
  clusterNodeView node = clusterNodeEvidence(r.Context(), id, status.manager_node_id(), &status, &index, now);
  pageData data;
  data.ActivePage = "stats";
  data.ActiveNodeID = id;
  data.Header = pageHeader("Comb Evidence", nodeSubtitle(id), {trustedHTML{"<a href=\"/\">Back to command center</a>"}});
  data.Fill = [node = std::move(node)](ctemplate::TemplateDictionary* d) { fillEvidence(d, node); };
  withAuthFieldsFrom(r, &status, nullptr, data);
  render(w, "evidence/cluster_evidence_page.tpl", data);
}

}  // namespace varnel::frontend
