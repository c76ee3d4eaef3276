// The landing overview: "GET /" with its three polled fragments, gathered afresh on every request
// from this Comb's keeperd and, per Comb, from that Comb's own.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/accounts.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/overview_views.h"
#include "internal/frontend/server.h"
#include "internal/frontend/update_views.h"
#include "internal/frontend/workloads.h"
#include "internal/invariant/invariant.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Collects the Colony's state into one overviewBundle and renders it, as the whole landing page or
// as one of three fragments. gatherOverview does the collecting from a single Status answer and a
// single timestamp, in an order where later steps read what earlier ones wrote. The fill functions
// only copy the bundle into template dictionaries and ask nothing of keeperd. Each fragment
// handler gathers the full bundle although it shows one part of it. The chosen Comb view travels
// apart from the bundle, by query or cookie, and must be set on it before rendering.
constexpr char kCombViewCookie[] = "varnel_combview";
// Bounds how many replicated workloads one request asks about, and with it the number of threads
// that overviewHASTSummary starts.
constexpr size_t kHASTSummaryCap = 10;
// Shared by both ends of one resource: if the owner takes 7 seconds to answer, the replica has 3
// left.
constexpr std::chrono::seconds kHASTResourceLimit{10};

// Compares the Combs' digests and writes each one's badge into its record; the Colony-wide badge.
stateDigestColony applyDigestVerdicts(std::vector<clusterNodeView>& records) {
  // A digest can only be judged against the others, so the observations of all Combs are collected
  // before the first badge is written.
  std::vector<statedigest::Observation> observations;
  observations.reserve(records.size());
  for (const auto& e : records) observations.push_back({e.NodeID, e.StateDigest, e.AppliedIndex});
  auto verdicts = stateDigestVerdicts(observations);
  for (auto& e : records) {
    stateDigestView dv;
    // The second branch only gives both arms the same type. That empty iterator is never compared,
    // because the next line tests verdicts.ok() first.
    auto it = verdicts.ok() ? verdicts->Nodes.find(e.NodeID) : decltype(verdicts->Nodes.end()){};
    if (verdicts.ok() && it != verdicts->Nodes.end()) {
      dv = it->second;
    } else {
      // Reached when the comparison failed as a whole and also when it has no entry for this Comb,
      // so no record is left without a badge.
      dv = stateDigestUnobservedView(e.NodeID, "", 0, static_cast<int>(records.size()));
    }
    e.DigestState = dv.State;
    e.DigestBadgeClass = dv.BadgeClass;
    e.DigestBadgeLabel = dv.Label;
    e.DigestDetail = dv.Detail;
  }
  if (verdicts.ok()) return verdicts->Colony;
  // With no comparison at all the Colony badge still carries the number of Combs, and the error
  // text becomes its detail.
  stateDigestColony none;
  none.Total = static_cast<int>(records.size());
  none.Detail = verdicts.error().message();
  none.BadgeClass = "unknown";
  none.BadgeLabel = "State unobserved";
  return none;
}

// An unknown reading shows the UNKNOWN section, never a 0 that could pass for a measurement.
// PERCENT keeps the true figure while BAR is held within 0 to 100: a reading of 130 prints 130
// beside a full bar.
void fillMeter(ctemplate::TemplateDictionary* parent, const char* name, const overviewMeter& m) {
  auto* d = parent->AddIncludeDictionary(name);
  d->SetFilename("overview/ov_meter.tpl");
  d->SetValue("LABEL", m.Label);
  d->SetValue("DETAIL", m.Detail);
  if (m.Warn) d->ShowSection("WARN");
  if (m.Known) {
    auto* k = d->AddSectionDictionary("KNOWN");
    k->SetIntValue("PERCENT", m.Percent);
    k->SetIntValue("BAR", std::clamp(m.Percent, 0, 100));
  } else {
    d->ShowSection("UNKNOWN");
  }
}

// Adds the cells directly to the row or card it is given. An empty list adds nothing, and the
// cards view alone puts a notice in its place.
void fillCells(ctemplate::TemplateDictionary* d, const overviewView& card) {
  for (const auto& c : card.Cells) {
    auto* cell = d->AddSectionDictionary("CELL");
    cell->SetValue("CELL_ID", c.ID);
    cell->SetValue("CELL_KIND", c.Kind);
    cell->SetValue("CELL_HREF", c.Href);
    if (c.Stopped) cell->ShowSection("STOPPED");
  }
}

// Used by all three views, so their templates share these names and a rename must be made in each
// of them.
void fillCardCommon(ctemplate::TemplateDictionary* d, const overviewView& card) {
  d->SetValue("NODE_ID", card.NodeID);
  d->SetValue("HREF", card.Href);
  d->SetValue("STATE", card.State);
  d->SetValue("STATE_DETAIL", card.StateDetail);
  if (card.IsLeader) d->ShowSection("LEADER");
}

// Optional parts such as cause, suffrage and digest get a section only when their text is not
// empty, which keeps empty badges out of the row. Uptime differs: when it is unknown, the reason
// is shown in its place.
void fillTableView(ctemplate::TemplateDictionary* body, const overviewCombView& v) {
  auto* t = body->AddSectionDictionary("TABLE");
  if (v.Combs.empty()) t->ShowSection("NO_COMBS");
  for (const auto& card : v.Combs) {
    auto* row = t->AddSectionDictionary("ROW");
    fillCardCommon(row, card);
    if (!card.CauseHeadline.empty()) {
      auto* c = row->AddSectionDictionary("CAUSE");
      c->SetValue("CAUSE_STATE", card.CauseState);
      c->SetValue("CAUSE_BADGE", card.CauseBadge);
      c->SetValue("CAUSE_LABEL", card.CauseLabel);
      c->SetValue("CAUSE_HEADLINE", card.CauseHeadline);
    }
    row->SetValue("ROLE", card.Role);
    if (!card.Suffrage.empty()) row->SetValueAndShowSection("SUFFRAGE_TEXT", card.Suffrage, "SUFFRAGE");
    if (!card.DigestLabel.empty()) {
      auto* dg = row->AddSectionDictionary("DIGEST");
      dg->SetValue("DIGEST_CLASS", card.DigestClass);
      dg->SetValue("DIGEST_LABEL", card.DigestLabel);
      dg->SetValue("DIGEST_DETAIL", card.DigestDetail);
    }
    fillMeter(row, "CPU", card.CPU);
    fillMeter(row, "MEMORY", card.Memory);
    fillMeter(row, "ZFS", card.ZFS);
    row->SetIntValue("CELL_COUNT", card.CellCount);
    fillCells(row, card);
    if (card.UptimeKnown) {
      row->SetValueAndShowSection("UPTIME", card.Uptime, "UPTIME_KNOWN");
    } else {
      row->SetValueAndShowSection("UPTIME_DETAIL", card.UptimeDetail, "UPTIME_UNKNOWN");
    }
  }
}

void fillCardsView(ctemplate::TemplateDictionary* body, const overviewCombView& v) {
  auto* t = body->AddSectionDictionary("CARDS");
  if (v.Combs.empty()) t->ShowSection("NO_COMBS");
  for (const auto& card : v.Combs) {
    auto* c = t->AddSectionDictionary("CARD");
    fillCardCommon(c, card);
    if (card.State == "warn") c->ShowSection("IS_WARN");
    if (card.State == "critical") c->ShowSection("IS_CRITICAL");
    if (card.OSKnown) {
      auto* os = c->AddSectionDictionary("OS_KNOWN");
      os->SetValue("OS", card.OS);
      // Uptime sits inside the OS section here, so a card with an unknown OS shows no uptime even
      // when it is known; the table view shows it either way.
      if (card.UptimeKnown) os->SetValueAndShowSection("UPTIME", card.Uptime, "UP");
    } else {
      c->SetValueAndShowSection("OS_DETAIL", card.OSDetail, "OS_UNKNOWN");
    }
    fillMeter(c, "CPU", card.CPU);
    fillMeter(c, "MEMORY", card.Memory);
    fillMeter(c, "ZFS", card.ZFS);
    if (card.Cells.empty()) c->ShowSection("NO_CELLS");
    fillCells(c, card);
  }
}

void fillMatrixView(ctemplate::TemplateDictionary* body, const overviewCombView& v) {
  auto* t = body->AddSectionDictionary("MATRIX");
  // The heads are the first card's check names; with no card, the names every card would have.
  const std::vector<overviewCheck> heads = v.Combs.empty() ? overviewChecksFor({}) : v.Combs.front().Checks;
  for (const auto& h : heads) t->AddSectionDictionary("HEAD")->SetValue("NAME", h.Name);
  // One more than the number of checks, for the cell that names the Comb: five checks give 6.
  t->SetIntValue("COLUMNS", static_cast<long>(heads.size() + 1));
  if (v.Combs.empty()) t->ShowSection("NO_COMBS");
  for (const auto& card : v.Combs) {
    auto* row = t->AddSectionDictionary("MROW");
    fillCardCommon(row, card);
    // Cells follow the card's own check order while the heads come from the first card. Each card
    // must therefore list the same checks in the same order, or values end up under the wrong
    // head.
    for (const auto& check : card.Checks) {
      auto* c = row->AddSectionDictionary("CHECK");
      c->SetValue("CHECK_STATE", check.State);
      // Spells out what the coloured cell means: Comb c2 with a check named CPU in state warn and
      // detail "high" reads "c2, CPU: warn - high". Without a detail the dash is left out too.
      std::string tip = card.NodeID + ", " + check.Name + ": " + check.State;
      if (!check.Detail.empty()) tip += " - " + check.Detail;
      c->SetValue("TIP", tip);
    }
  }
  for (const auto& e : statusLegend()) {
    auto* l = t->AddSectionDictionary("LEGEND");
    l->SetValue("STATE", e.State);
    l->SetValue("LABEL", e.Label);
  }
}

// A metric that is not known shows its UNKNOWN section, and whatever its Value holds is not
// printed.
void fillOverviewStatus(ctemplate::TemplateDictionary* d, const overviewStatusLine& line) {
  if (line.Stale) d->SetValueAndShowSection("STALE_DETAIL", line.StaleDetail, "STALE");
  for (const auto& m : line.Metrics) {
    auto* s = d->AddSectionDictionary("METRIC");
    s->SetValue("LABEL", m.Label);
    s->SetValue("DETAIL", m.Detail);
    if (m.Warn) s->ShowSection("WARN");
    if (m.Known) {
      s->SetValueAndShowSection("VALUE", m.Value, "KNOWN");
    } else {
      s->ShowSection("UNKNOWN");
    }
  }
}

void fillOverviewAttention(ctemplate::TemplateDictionary* d, const std::vector<overviewAttentionItem>& items) {
  if (items.empty()) d->ShowSection("EMPTY");
  for (const auto& it : items) {
    auto* s = d->AddSectionDictionary("ITEM");
    s->SetValue("STATE", it.State);
    s->SetValue("SUBJECT", it.Subject);
    s->SetValue("SENTENCE", it.Sentence);
    if (!it.Detail.empty()) s->SetValueAndShowSection("DETAIL_TEXT", it.Detail, "DETAIL");
    // Href decides for both parts of the link: without it the action text is dropped as well.
    if (!it.Href.empty()) {
      auto* l = s->AddSectionDictionary("LINK");
      l->SetValue("HREF", it.Href);
      l->SetValue("ACTION", it.Action);
    }
  }
}

// Expects the handler to have set v.View, since that selects both the pressed link and the body. A
// value other than "cards" or "matrix" draws the table, the same fallback that readCombView uses.
void fillOverviewCombs(ctemplate::TemplateDictionary* d, const overviewCombView& v) {
  d->SetValue("DIGEST_DETAIL", v.DigestColony.Detail);
  d->SetValue("DIGEST_CLASS", v.DigestColony.BadgeClass);
  d->SetValue("DIGEST_LABEL", v.DigestColony.BadgeLabel);
  for (const auto& name : combViewNames()) {
    auto* l = d->AddSectionDictionary("VIEW_LINK");
    l->SetValue("NAME", name);
    l->SetValue("LABEL", combViewLabel(name));
    const bool active = name == v.View;
    if (active) l->ShowSection("ACTIVE");
    l->SetValue("PRESSED", active ? "true" : "false");
  }
  auto* body = d->AddIncludeDictionary("OVERVIEW_COMBS_BODY");
  body->SetFilename("overview/overview_combs_body.tpl");
  body->SetValue("VIEW", v.View);
  if (v.View == "cards") {
    fillCardsView(body, v);
  } else if (v.View == "matrix") {
    fillMatrixView(body, v);
  } else {
    fillTableView(body, v);
  }
}

// Runs fill at once on the new include, so a lambda that holds references to the caller's locals
// may be passed.
template <class Fill>
void addFragment(ctemplate::TemplateDictionary* parent, const char* name, const char* file, Fill fill) {
  auto* d = parent->AddIncludeDictionary(name);
  d->SetFilename(file);
  fill(d);
}

}  // namespace

// The query outranks the cookie even when its value is wrong: combview=foo gives the table
// although the cookie says cards. The cookie is consulted only when the query has no value, and an
// unknown name in it also ends in the table.
std::string readCombView(httpserver::Request& r) {
  const std::string asked = r.Query().Get("combview");
  if (!asked.empty()) return isCombViewName(asked) ? asked : "table";
  if (auto cookie = cookieValue(r, kCombViewCookie); cookie && isCombViewName(*cookie)) return *cookie;
  return "table";
}

// The name is checked again here, so arbitrary request text cannot enter the header. Max-Age is
// 365 days in seconds.
void setCombViewCookie(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view view) {
  std::string cookie = std::string(kCombViewCookie) + "=" + (isCombViewName(view) ? std::string(view) : "table") +
                       "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax";
  // Browsers do not accept a Secure cookie over plain HTTP in general, so the attribute is added
  // only when the request came over TLS.
  if (r.TLS()) cookie += "; Secure";
  w.Header().Add("Set-Cookie", cookie);
}

// A missing client is returned as an ordinary error, so callers have one failure path. The time
// limit keeps a silent keeperd from holding up the page for longer than evidenceGatherTimeout.
core::Result<api::StatusResponse> Server::overviewStatus(const core::Context& ctx) {
  if (!deps_.client) return core::Error::New("keeperd client is not configured");
  auto [bounded, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  auto answer = deps_.client->Status(bounded, api::StatusRequest());
  cancel();
  return answer;
}

// Returns a plain value and no error, because failures are carried inside the index, for instance
// in VMError and JailError.
combCauseIndex Server::gatherBoundedCauseIndex(const core::Context& ctx) {
  auto [bounded, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  combCauseIndex index = gatherCombCauseIndex(bounded);
  cancel();
  return index;
}

std::vector<clusterNodeView> Server::gatherCombEvidence(const core::Context& ctx, const api::StatusResponse& status,
                                                        const combCauseIndex& index, evidenceTime now) {
  std::vector<std::string> ids = colonyCombIDs(status);
  std::sort(ids.begin(), ids.end());
  // Sized before the calls begin, so each one writes to its own slot. The result then does not
  // depend on which Comb answers first, and the vector must not be resized while calls are
  // running.
  std::vector<clusterNodeView> records(ids.size());
  forEachCombBounded(ctx, ids.size(), [&](size_t i, const core::Context& one) {
    records[i] = clusterNodeEvidence(one, ids[i], status.manager_node_id(), &status, &index, now);
  });
  // Sorts by the id that each record itself carries, and the views list the Combs in this order.
  // The matrix takes its heads from the first of them.
  std::stable_sort(records.begin(), records.end(),
                   [](const clusterNodeView& a, const clusterNodeView& b) { return a.NodeID < b.NodeID; });
  return records;
}

// Returns whether both ends were observed, then whether both are in sync. If either end is silent
// the answer is {false, false}, which means not known and must not be read as out of sync.
std::pair<bool, bool> Server::overviewHASTSpec(const core::Context& ctx, const std::string& localNodeID,
                                               const hastResource& resource) {
  auto [bounded, cancel] = core::WithTimeout(ctx, kHASTResourceLimit);
  invariant::HASTObservation owner = askLocalHASTStatus(bounded, resource.ID, resource.OwnerNodeID, localNodeID);
  invariant::HASTObservation replica = askLocalHASTStatus(bounded, resource.ID, resource.ReplicaNodeID, localNodeID);
  cancel();
  if (!owner.Observed || !replica.Observed) return {false, false};
  return {true, hastEndInSync(owner) && hastEndInSync(replica)};
}

overviewHASTSummaryResult Server::overviewHASTSummary(const core::Context& ctx, const combCauseIndex* index,
                                                      const std::string& localNodeID) {
  if (index == nullptr) return overviewHASTUnreadable();
  std::vector<hastResource> candidates;
  // The two lists can fail separately: when the VMs could not be read, the replicated jails are
  // still counted, and the other way round. Workloads without a replica Comb have nothing to
  // compare and are left out.
  if (index->VMError.empty()) {
    for (const auto& vm : index->VMs) {
      // The prefix keeps the two kinds apart, since a VM and a jail could both have the ID 7; they
      // become vm-7 and jail-7.
      if (!vm.ReplicaNodeID.empty()) candidates.push_back({"vm-" + vm.ID, vm.Name, "vm", vm.NodeID, vm.ReplicaNodeID});
    }
  }
  if (index->JailError.empty()) {
    for (const auto& j : index->Jails) {
      if (!j.ReplicaNodeID.empty()) candidates.push_back({"jail-" + j.ID, j.Name, "jail", j.NodeID, j.ReplicaNodeID});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const hastResource& a, const hastResource& b) { return a.ID < b.ID; });
  // Cut after sorting, so the same workloads are asked on each refresh. As "jail-" sorts before
  // "vm-", 8 jails and 5 VMs leave all 8 jails and the first 2 VMs.
  if (candidates.size() > kHASTSummaryCap) candidates.resize(kHASTSummaryCap);

  // One element per candidate, sized before a thread starts. Each task writes only its own pair, a
  // separate object in memory, so no lock is needed.
  std::vector<std::pair<bool, bool>> outcomes(candidates.size());
  // A deadline over the whole batch. The limit per resource is derived from it, so no single
  // question can outlast the batch.
  auto [gather, endGather] = core::WithTimeout(ctx, evidenceGatherTimeout);
  {
    // Declared after the candidates, the outcomes and the context that its threads use, so it is
    // destroyed before them; the jthread destructor then waits for each thread.
    std::vector<std::jthread> tasks;
    tasks.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto task = [&, i, &g = gather] { outcomes[i] = overviewHASTSpec(g, localNodeID, candidates[i]); };
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // without a thread of its own the resource is asked here, never left out
      }
    }
  }  // every task joined here
  endGather();
  return overviewHASTCount(outcomes);
}

// Without an auth service the shell's own fields decide. With one, there must be a current session
// and its role must be exactly "admin".
bool Server::overviewCanAdmin(httpserver::Request& r) {
  if (!deps_.auth) {
    pageData shell;
    withAuthFieldsForFragment(r, shell);
    return shell.CanAdmin;
  }
  auto [session, ok] = currentSession(r);
  return ok && session.role == "admin";
}

std::vector<overviewAttentionItem> Server::overviewAttentionFrom(httpserver::Request& r, bool admin,
                                                                 const overviewCombView& combs, evidenceTime now) {
  // Asked even when Status failed, since a certificate about to expire matters most on a bad day;
  // each read is bounded, so a keeperd that answers nothing costs each open tab seconds, not a
  // request left waiting every 10 s.
  auto [certCtx, endCertificates] = core::WithTimeout(r.Context(), evidenceCallTimeout);
  auto [certificates, certErr] = currentCertificates(certCtx, now);
  endCertificates();
  std::vector<joinRequestView> joins;
  // Not even asked for when the viewer is no admin, which saves that viewer a call on each poll.
  if (admin) joins = boundedJoinRequests(r.Context());
  // Null means that a list was not read or is not for this viewer, which differs from an empty
  // list that was read and holds nothing.
  return overviewAttentionItems(combs, certErr.empty() ? &certificates : nullptr, admin ? &joins : nullptr);
}

// Has its own evidenceCallTimeout, separate from the one for certificates, so in
// overviewAttentionFrom the two waits can add up.
std::vector<joinRequestView> Server::boundedJoinRequests(const core::Context& ctx) {
  auto [bounded, cancel] = core::WithTimeout(ctx, evidenceCallTimeout);
  std::vector<joinRequestView> joins = currentJoinRequests(bounded);
  cancel();
  return joins;
}

// Takes the Status answer instead of asking for it, so that the page can share one answer with its
// shell. Both callers pass either a status with an empty error or a null status with the error
// set. With a null status the records stay empty and the Colony has no title, but the cause index,
// the HAST summary and the attention items are still gathered.
overviewBundle Server::gatherOverview(const core::Context& ctx, httpserver::Request& r,
                                      const api::StatusResponse* status, const core::Error& statusErr) {
  overviewBundle b;
  // 1. One instant for every age of this request.
  const evidenceTime now = std::chrono::system_clock::now();
  // 2.
  if (statusErr) b.Error = statusErr.message();
  std::string localNodeID;
  if (status != nullptr) {
    std::tie(b.ColonyName, b.ColonyNameFull) = colonyTitle(status->raft_colony_id(), status->manager_node_id());
    localNodeID = status->manager_node_id();
  }
  // 3-6. The Comb list, the shared cause index and every Comb's evidence, each bounded.
  combCauseIndex index = gatherBoundedCauseIndex(ctx);
  std::vector<clusterNodeView> records;
  // Runs after the cause index because each Comb's evidence reads it, and uses the same instant as
  // the other steps so that ages agree.
  if (status != nullptr) records = gatherCombEvidence(ctx, *status, index, now);
  // 7.
  const stateDigestColony digest = applyDigestVerdicts(records);
  // 8.
  const colonyLeaderView leader = colonyLeaderFromStatus(status, statusErr, now);
  // A leader that was not observed, or whose state is not "known", is passed on as an empty id, so
  // the Combs view never receives a doubtful one.
  const std::string leaderID = leader.Observed && leader.State == "known" ? leader.NodeID : "";
  // 9-10.
  b.Combs = overviewCombViewFromNodes(records, leaderID, overviewCellsByComb(index), digest);
  // The records already carry their digest badges, because step 7 writes into them in place.
  // Moving that step below this point would hand the views records without badges.
  b.Warnings = overviewWarningCount(records);
  // 11.
  const overviewHASTSummaryResult hast = overviewHASTSummary(ctx, &index, localNodeID);
  // 12.
  b.Status = overviewStatusLineFrom(records, b.Warnings, leader, b.Combs, hast);
  b.Chip = overviewChipFrom(records, b.Warnings, status != nullptr, b.Error);
  // Reads b.Combs, so it has to follow steps 9 and 10.
  b.Attention = overviewAttentionFrom(r, overviewCanAdmin(r), b.Combs, now);
  return b;
}

overviewBundle Server::gatherOverviewForFragment(httpserver::Request& r) {
  auto status = overviewStatus(r.Context());
  // The failure is not returned from here: the bundle is still gathered, with the error in it, so
  // a fragment renders what can be known without Status.
  if (!status.ok()) return gatherOverview(r.Context(), r, nullptr, status.error());
  return gatherOverview(r.Context(), r, &*status, core::Error());
}

void Server::handleClusterOverviewPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // 1-2.
  const std::string view = readCombView(r);
  auto answer = overviewStatus(r.Context());
  // Points into answer, which must therefore outlive each use of status in this handler.
  const api::StatusResponse* status = answer.ok() ? &*answer : nullptr;
  const core::Error statusErr = answer.ok() ? core::Error() : answer.error();
  // 3. The shell from the same answer, so it makes no second Status call.
  pageData data;
  data.ActivePage = "stats";
  withAuthFieldsFrom(r, status, &statusErr, data);
  // 4-5.
  setCombViewCookie(w, r, view);
  // Gathering can take seconds, but nothing has been written yet, so the cookie header set above
  // still goes out with the page.
  overviewBundle bundle = gatherOverview(r.Context(), r, status, statusErr);
  // gatherOverview is not told which view was asked for, so the choice is added here for
  // fillOverviewCombs to read.
  bundle.Combs.View = view;
  // 6. The rail again, now with the overview's alerts.
  const navAlerts alerts = overviewNavAlerts(bundle);
  // Needs the rights and the known Combs that withAuthFieldsFrom stored in data, and the alerts
  // that exist only once the bundle is gathered. That is why the rail cannot be finished in step
  // 3.
  data.Nav = buildNav("stats", "", data.CanOperate, data.CanAdmin, &alerts, data.KnownCombs);
  // 7-9. Asked for every viewer, with or without a Status answer.
  std::vector<joinRequestView> joins = boundedJoinRequests(r.Context());
  joinRequestOutcome outcome = readJoinRequestOutcome(r);
  // The top bar: the Colony's title and the health chip.
  data.ColonyName = bundle.ColonyName;
  data.ColonyNameFull = bundle.ColonyNameFull;
  data.ChipState = bundle.Chip.State;
  data.ChipLabel = bundle.Chip.Label;
  data.ChipDetail = bundle.Chip.Detail;
  data.Header = pageHeader("Colony overview",
                           "Every Comb of this Colony as its own keeperd reports it, read afresh on each refresh.");
  // The callback takes over the bundle, so the copies into data above must come first; afterwards
  // the local bundle is moved from and must not be read.
  data.Fill = [bundle = std::move(bundle), joins = std::move(joins), outcome = std::move(outcome),
               admin = data.CanAdmin](ctemplate::TemplateDictionary* d) {
    // 10.
    if (!bundle.Error.empty()) d->SetValueAndShowSection("ERROR_TEXT", bundle.Error, "ERROR");
    addFragment(d, "OVERVIEW_STATUS", "overview/overview_status.tpl",
                [&](auto* s) { fillOverviewStatus(s, bundle.Status); });
    addFragment(d, "OVERVIEW_ATTENTION", "overview/overview_attention.tpl",
                [&](auto* s) { fillOverviewAttention(s, bundle.Attention); });
    addFragment(d, "OVERVIEW_COMBS", "overview/overview_combs.tpl",
                [&](auto* s) { fillOverviewCombs(s, bundle.Combs); });
    // The list was read for each viewer, but it reaches the page only when data.CanAdmin held at
    // the time the lambda was made.
    if (admin) fillPendingJoinRequests(d, joins, outcome);
  };
  // 11.
  render(w, "overview/cluster_overview_page.tpl", data);
}

// Uses one part of a full gathering, so each figure goes through the same steps as on the page and
// a poll costs as much as the page's own gathering.
void Server::handleOverviewStatus(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const overviewBundle bundle = gatherOverviewForFragment(r);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "overview/overview_status.tpl",
                [&](ctemplate::TemplateDictionary* d) { fillOverviewStatus(d, bundle.Status); });
}

// Attention items depend on the Combs and on the viewer's role, so this fragment cannot skip the
// steps before them either.
void Server::handleOverviewAttention(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const overviewBundle bundle = gatherOverviewForFragment(r);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "overview/overview_attention.tpl",
                [&](ctemplate::TemplateDictionary* d) { fillOverviewAttention(d, bundle.Attention); });
}

void Server::handleOverviewCombs(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // 1. Only the three names are ever taken from the query; anything else falls back.
  const std::string asked = r.Query().Get("view");
  // A wrong name here does not end in the table at once, as a wrong combview does: view=foo with a
  // cookie of cards still gives cards, because readCombView goes on to look at the cookie.
  const std::string view = isCombViewName(asked) ? asked : readCombView(r);
  // 2-3.
  setCombViewCookie(w, r, view);
  // The cookie has just been written back even when no view was asked for, so each poll renews its
  // year.
  overviewBundle bundle = gatherOverviewForFragment(r);
  bundle.Combs.View = view;
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "overview/overview_combs.tpl",
                [&](ctemplate::TemplateDictionary* d) { fillOverviewCombs(d, bundle.Combs); });
}

}  // namespace varnel::frontend
