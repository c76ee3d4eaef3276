// The Colony update page, its live panel and the update request. The page decides nothing itself:
// which Comb is on offer comes from the update system's own reading, and which control is live
// from the rows' rules over a fresh reading, never from the request or the template.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/server.h"
#include "internal/frontend/shell.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;
namespace cu = ::varnel::colonyupdate;

namespace {

// Bounds one controller call. A posted request can use it twice, 5 seconds for the request itself
// and up to 5 more for the reading that rebuilds the page.
constexpr std::chrono::seconds kControllerLimit{5};

// Serves both the full page, through an include dictionary, and the standalone panel fragment.
// Whatever the panel template needs therefore has to be set here, not in fillPage. The action
// fields are filled only after a posted request; on a plain page load or a panel refresh they are
// empty and their sections stay hidden.
void fillState(ctemplate::TemplateDictionary* d, const colonyUpdatePageView& page) {
  const colonyUpdateStateView& s = page.ColonyUpdate;
  if (!page.ColonyUpdateActionError.empty())
    d->SetValueAndShowSection("ACTION_ERROR", page.ColonyUpdateActionError, "HAS_ACTION_ERROR");
  // A refusal may have no holder, as when no update system is attached, so HOLDER has its own
  // section.
  if (page.ColonyUpdateRefused) {
    auto* r = d->AddSectionDictionary("REFUSED");
    r->SetValue("REFUSAL", page.ColonyUpdateRefusal);
    if (!page.ColonyUpdateRefusalHolder.empty())
      r->SetValueAndShowSection("HOLDER", page.ColonyUpdateRefusalHolder, "HAS_HOLDER");
  }
  if (!page.ColonyUpdateRequested.empty())
    d->SetValueAndShowSection("REQUESTED", page.ColonyUpdateRequested, "HAS_REQUESTED");
  d->SetValue("PHASE", s.Phase);
  d->SetValue("PHASE_LABEL", s.PhaseLabel);
  d->SetValue("PHASE_CLASS", s.PhaseClass);
  d->SetValue("ENFORCED_HEADLINE", s.EnforcedHeadline);
  d->SetValue("ENFORCED", s.BackendEnforced ? "true" : "false");
  d->SetValue("OBSERVED", s.Observed ? "true" : "false");
  // An unread update system gets its reason here along with the nomination detail, since the
  // NONE_ON_OFFER branch further down is limited to observed states.
  if (!s.Observed) {
    auto* u = d->AddSectionDictionary("UNOBSERVED");
    u->SetValue("UNAVAILABLE_REASON", s.UnavailableReason);
    u->SetValue("NOMINATED_DETAIL", s.NominatedDetail);
  }
  if (!s.Contradiction.empty()) d->SetValueAndShowSection("CONTRADICTION", s.Contradiction, "HAS_CONTRADICTION");
  if (!s.Detail.empty()) d->SetValueAndShowSection("DETAIL", s.Detail, "HAS_DETAIL");
  if (!s.EnforcedDetail.empty()) d->SetValueAndShowSection("ENFORCED_DETAIL", s.EnforcedDetail, "HAS_ENFORCED_DETAIL");
  if (!s.SingleFlightHolder.empty())
    d->SetValueAndShowSection("SINGLE_FLIGHT_HOLDER", s.SingleFlightHolder, "HAS_SF_HOLDER");
  if (!s.OperationID.empty()) {
    auto* op = d->AddSectionDictionary("OPERATION");
    op->SetValue("OPERATION_ID", s.OperationID);
    if (!s.RequestedBy.empty()) op->SetValueAndShowSection("REQUESTED_BY", s.RequestedBy, "HAS_REQUESTED_BY");
    if (s.HasStartedAt) op->SetValueAndShowSection("STARTED_AT", s.StartedAt, "HAS_STARTED_AT");
    op->SetValue("PHASE_LABEL", s.PhaseLabel);
    op->SetValue("PHASE_CLASS", s.PhaseClass);
  }
  // Having no Comb on offer is stated only when the system was actually read. If it was not,
  // UNOBSERVED has already carried the detail, and the panel doesn't claim that nothing is on
  // offer.
  if (!s.NominatedNodeID.empty()) {
    auto* n = d->AddSectionDictionary("NOMINATED");
    n->SetValue("NOMINATED_NODE_ID", s.NominatedNodeID);
    n->SetValue("NOMINATED_DETAIL", s.NominatedDetail);
  } else if (s.Observed) {
    d->SetValueAndShowSection("NONE_ON_OFFER_DETAIL", s.NominatedDetail, "NONE_ON_OFFER");
  }
  for (const auto& step : s.Steps) {
    auto* st = d->AddSectionDictionary("STEP");
    st->SetValue("NAME", step.Name);
    st->SetValue("OUTCOME_LABEL", step.OutcomeLabel);
    st->SetValue("OUTCOME_CLASS", step.OutcomeClass);
    st->SetValue("DETAIL", step.Detail);
    if (!step.Evidence.empty()) st->SetValueAndShowSection("EVIDENCE", step.Evidence, "HAS_EVIDENCE");
    if (step.HasObservedAt) {
      st->SetValueAndShowSection("OBSERVED_AT", step.ObservedAt, "HAS_OBSERVED_AT");
    } else {
      st->ShowSection("NO_OBSERVED_AT");
    }
  }
  if (!s.Steps.empty()) d->ShowSection("HAS_STEPS");
  // Missing steps are worth reporting only while an operation exists. With no operation and no
  // steps, neither section appears.
  if (s.Steps.empty() && !s.OperationID.empty()) d->ShowSection("NO_STEPS");
}

// Fills the frame around the panel: the Colony digest, the Comb table and the controls. canOperate
// does not affect the rows' buttons, which follow CanUpdate alone; it only shows the
// BELOW_OPERATOR section.
void fillPage(ctemplate::TemplateDictionary* d, const colonyUpdatePageView& page, bool canOperate) {
  if (!page.Error.empty()) d->SetValueAndShowSection("ERROR", page.Error, "HAS_ERROR");
  // The include uses the same template file that handleColonyUpdatePanel renders, so a refreshed
  // panel has the same markup as the one first delivered. ctemplate needs the file name set on the
  // dictionary to expand the include.
  auto* panel = d->AddIncludeDictionary("COLONY_UPDATE_PANEL");
  panel->SetFilename("update/colony_update_panel.tpl");
  fillState(panel, page);
  d->SetValue("DIGEST_CLASS", page.StateDigestColony.BadgeClass);
  d->SetValue("DIGEST_LABEL", page.StateDigestColony.BadgeLabel);
  d->SetValue("DIGEST_DETAIL", page.StateDigestColony.Detail);
  d->SetIntValue("ENABLED_CONTROLS", page.ColonyUpdateEnabledControls);
  d->SetIntValue("ROW_COUNT", static_cast<long>(page.ColonyUpdateCombs.size()));
  if (page.ColonyUpdateCombs.empty()) d->ShowSection("NO_ROWS");
  for (const auto& row : page.ColonyUpdateCombs) {
    auto* t = d->AddSectionDictionary("COMB");
    t->SetValue("NODE_ID", row.NodeID);
    t->SetValue("HOST_HREF", "/host/" + pathSegment(row.NodeID));
    if (row.IsTarget) t->ShowSection("IS_TARGET");
    t->SetValue("ROLE_LABEL", row.RoleLabel);
    if (row.IsColonyLeader) t->ShowSection("IS_LEADER");
    t->ShowSection(row.Reachable ? "REACHABLE" : "UNREACHABLE");
    t->SetValue("HEALTH_STATUS", row.HealthStatus);
    t->SetValue("HEALTH_EXPLANATION", row.HealthExplanation);
    t->SetValue("DIGEST_CLASS", row.DigestBadgeClass);
    t->SetValue("DIGEST_LABEL", row.DigestBadgeLabel);
    t->SetValue("DIGEST_DETAIL", row.DigestDetail);
    t->SetValue("UPDATE_LABEL", row.UpdateLabel);
    t->SetValue("UPDATE_CLASS", row.UpdateClass);
    t->SetValue("UPDATE_DETAIL", row.UpdateDetail);
    // A row shows either a live control or the reason it is disabled, never both.
    if (row.CanUpdate) {
      t->ShowSection("CAN_UPDATE");
    } else {
      t->SetValueAndShowSection("DISABLED_REASON", row.DisabledReason, "DISABLED");
    }
  }
  if (!canOperate) d->ShowSection("BELOW_OPERATOR");
}

}  // namespace

// Shares ownership of the controller; passing null puts the Inert fallback back in use. Handlers
// read this member without a lock, so it has to be set before requests are served.
void Server::SetColonyUpdateController(std::shared_ptr<cu::Controller> controller) {
  colonyUpdate_ = std::move(controller);
}

// Always returns a state and never an error: a failed or timed-out reading becomes an unreadable
// state holding its reason. Callers can go on to build rows without a separate failure path.
cu::State Server::readColonyUpdateState(const core::Context& ctx) {
  static cu::Inert inert;
  cu::Controller* c = colonyUpdate_ ? colonyUpdate_.get() : &inert;
  auto [bounded, cancel] = core::WithTimeout(ctx, kControllerLimit);
  auto state = c->ColonyUpdateState(bounded);
  cancel();
  if (state.ok()) return std::move(*state);
  // Having no system attached gets a plain sentence of its own; other failures show the
  // controller's message.
  if (core::Is(state.error(), cu::ErrNotAttached()))
    return colonyUpdateUnreadableState("no Colony update system is attached to this frontend");
  return colonyUpdateUnreadableState(state.error().message());
}

// Builds the whole view from fresh readings for the page, the panel and the result of a post. The
// steps depend on each other: membership gives the ids, the ids give the evidence, the evidence
// gives the digest verdicts, and the rows need all of these plus the update state.
Server::colonyUpdateBuild Server::colonyUpdateView(httpserver::Request& r) {
  colonyUpdateBuild out;
  colonyUpdatePageView& v = out.view;
  // 1. Membership, the only source of which Combs to list.
  core::Result<api::StatusResponse> answer = deps_.client ? deps_.client->Status(r.Context(), api::StatusRequest())
                                                          : core::Error::New("keeperd client is not configured");
  // Without membership there is nothing to list, so this returns early with statusErr set and
  // status left null. The renderer tells the two outcomes apart by that null.
  if (!answer.ok()) {
    out.statusErr = answer.error();
    v.Error = "could not read current Colony membership: " + answer.error().message();
    v.ColonyUpdate =
        colonyUpdateStateViewFrom(colonyUpdateUnreadableState("Colony membership could not be read, so no Comb can be listed"));
    return out;
  }
  // Held by shared pointer because the result hands the response on to the renderer after this
  // function has returned.
  auto status = std::make_shared<const api::StatusResponse>(std::move(*answer));
  out.status = status;
  // 2-4. Every Comb's evidence at once, each bounded, aged against one instant.
  const std::vector<std::string> ids = colonyCombIDs(*status);
  combCauseIndex index;
  {
    // The index gather has its own deadline and its context ends with this block, so the per-Comb
    // round that follows does not inherit what is left of it.
    auto [ctx, cancel] = core::WithTimeout(r.Context(), evidenceGatherTimeout);
    index = gatherCombCauseIndex(ctx);
    cancel();
  }
  // Taken once after the index gather and passed to every Comb, so their ages can be compared with
  // one another.
  const evidenceTime now = std::chrono::system_clock::now();
  // Sized in advance so that each callback writes only its own slot. Appending from callbacks that
  // run at once would need a lock and could move elements still being written.
  std::vector<clusterNodeView> evidence(ids.size());
  forEachCombBounded(r.Context(), ids.size(), [&](size_t i, const core::Context& ctx) {
    evidence[i] = clusterNodeEvidence(ctx, ids[i], status->manager_node_id(), status.get(), &index, now);
  });
  // Sorting has to wait until the gather is done, because slot i belongs to ids[i] until then.
  std::stable_sort(evidence.begin(), evidence.end(),
                   [](const clusterNodeView& a, const clusterNodeView& b) { return a.NodeID < b.NodeID; });
  // 5. The digest comparison across the Colony.
  std::vector<statedigest::Observation> observations;
  for (const auto& e : evidence) observations.push_back({e.NodeID, e.StateDigest, e.AppliedIndex});
  auto verdicts = stateDigestVerdicts(observations);
  // Null when the comparison failed. It points into verdicts, which therefore has to stay alive
  // through the loop below.
  const stateDigestResult* compared = verdicts.ok() ? &*verdicts : nullptr;
  if (compared) v.StateDigestColony = compared->Colony;
  for (auto& e : evidence) {
    // The default iterator is only a filler for the failed case; the next condition tests compared
    // first and so never looks at it.
    auto it = compared ? compared->Nodes.find(e.NodeID) : std::map<std::string, stateDigestView>::const_iterator{};
    // A Comb without a verdict is marked unobserved, so every row has a digest badge even when the
    // comparison failed.
    const stateDigestView dv = compared && it != compared->Nodes.end()
                                   ? it->second
                                   : stateDigestUnobservedView(e.NodeID, "", 0, static_cast<int>(evidence.size()));
    e.DigestState = dv.State;
    e.DigestBadgeClass = dv.BadgeClass;
    e.DigestBadgeLabel = dv.Label;
    e.DigestDetail = dv.Detail;
  }
  // A failed comparison is reported above the table, but the rows are still built and shown.
  if (!verdicts.ok()) v.Error = verdicts.error().message();
  // 6. The update system's reading; an offer of a Comb outside the membership is withdrawn.
  cu::State state = readColonyUpdateState(r.Context());
  // Has to run before the rows and the state view are built, as both read the nomination from this
  // state.
  if (!state.NominatedNodeID.empty() && !knownColonyMember(state.NominatedNodeID, *status)) {
    state.NominatedNodeID.clear();
    state.NominatedDetail =
        "the Comb the update system offered is not a current member of this Colony, so no Comb is on offer until the "
        "update system re-reads membership";
  }
  // 7. Only an admin may start one (login off: as the shell's admin flag).
  pageData session;
  // The session data is filled only to learn CanAdmin and is then dropped; the page's own login
  // fields are set later by the renderer.
  withAuthFieldsForFragment(r, session);
  const bool mayStart = session.CanAdmin;
  // 8.
  v.ColonyUpdateCombs = colonyUpdateCombRows(evidence, mayStart, state);
  // Counted from the finished rows, so the number agrees with the controls on the page: three rows
  // of which one has CanUpdate give 1.
  v.ColonyUpdateEnabledControls = static_cast<int>(std::count_if(
      v.ColonyUpdateCombs.begin(), v.ColonyUpdateCombs.end(), [](const colonyUpdateCombView& c) { return c.CanUpdate; }));
  v.ColonyUpdate = colonyUpdateStateViewFrom(state);
  return out;
}

// A plain visit is the after-action page with no outcome: nothing requested, nothing refused, no
// error and no earlier status.
void Server::handleColonyUpdatePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderColonyUpdateAfterAction(w, r, nullptr, false, "", "", "", "");
}

void Server::renderColonyUpdateAfterAction(httpserver::ResponseWriter& w, httpserver::Request& r,
                                           const api::StatusResponse* status, bool refused,
                                           const std::string& requested, const std::string& refusal,
                                           const std::string& holder, const std::string& actionError) {
  // The view is read first and the action's outcome laid over it, so a request that succeeded does
  // not alter the displayed state by itself.
  colonyUpdateBuild built = colonyUpdateView(r);
  built.view.ColonyUpdateRequested = requested;
  built.view.ColonyUpdateRefused = refused;
  built.view.ColonyUpdateRefusal = refusal;
  built.view.ColonyUpdateRefusalHolder = holder;
  built.view.ColonyUpdateActionError = actionError;
  pageData data;
  data.ActivePage = "colony-update";
  data.Header = pageHeader("Colony update", "One Comb at a time, as the Colony update system reports it",
                           {trustedHTML{"<a href=\"/\">Back to overview</a>"}});
  // The newest membership reading is preferred. If that reading failed, the status the post
  // handler had already verified is used, and only without either does the header get the error. A
  // plain visit passes null and so has no middle case.
  if (built.status) {
    withAuthFieldsFrom(r, built.status.get(), nullptr, data);
  } else if (status) {
    withAuthFieldsFrom(r, status, nullptr, data);
  } else {
    withAuthFieldsFrom(r, nullptr, &built.statusErr, data);
  }
  // The view is moved into the closure, so built.view must not be used after this. canOperate is
  // copied at this point, which is why the login fields have to be filled first.
  data.Fill = [view = std::move(built.view), canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    fillPage(d, view, canOperate);
  };
  render(w, "update/colony_update_page.tpl", data);
}

void Server::handleColonyUpdatePanel(httpserver::ResponseWriter& w, httpserver::Request& r) {
  colonyUpdateBuild built = colonyUpdateView(r);
  // Headers have to be set before the fragment is written. The panel shows live state, and a
  // cached copy would present an old phase as current.
  w.Header().Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  writeFragment(w, "update/colony_update_panel.tpl",
                [&](ctemplate::TemplateDictionary* d) { fillState(d, built.view); });
}

void Server::handleColonyUpdateRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // 1. The id as posted, trimmed; never the requester.
  const std::string id(core::TrimSpace(r.FormValue("node_id")));
  // 2-3. Membership before anything reaches the update system.
  core::Result<api::StatusResponse> status = deps_.client ? deps_.client->Status(r.Context(), api::StatusRequest())
                                                          : core::Error::New("keeperd client is not configured");
  // Unverified membership stops the request with 503 before the controller is called, so an
  // unknown id is never passed on.
  if (!status.ok())
    return httpserver::WriteText(w, 503, "could not verify current Colony membership: " + status.error().message());
  // An empty or blank node_id ends here as well, because knownColonyMember rejects an empty id.
  if (!knownColonyMember(id, *status))
    return httpserver::WriteText(w, 404, "not a current member of this Colony: " + id);
  // 4. Who asked, from the session alone.
  auto [session, ok] = currentSession(r);
  // A missing session or an empty username is recorded as "unknown" rather than left blank.
  cu::Request request{id, ok && !session.username.empty() ? session.username : "unknown"};
  // 5-6.
  static cu::Inert inert;
  cu::Controller* c = colonyUpdate_ ? colonyUpdate_.get() : &inert;
  auto [ctx, cancel] = core::WithTimeout(r.Context(), kControllerLimit);
  auto answer = c->RequestColonyUpdate(ctx, request);
  cancel();
  // A failure ends in one of two forms. A refusal, or the lack of an attached system, sets refused
  // with its text; another error sets actionError and leaves refused false, since a failed call is
  // not a decision by the update system. The requested id is shown in all of these cases.
  bool refused = false;
  std::string refusal, holder, actionError;
  if (!answer.ok()) {
    // rf points into the answer's error, so the holder is copied out while answer is still alive.
    if (const cu::RefusedError* rf = cu::Refusal(answer.error())) {
      refused = true;
      refusal = answer.error().message();
      holder = rf->Holder;
    } else if (core::Is(answer.error(), cu::ErrNotAttached())) {
      refused = true;
      refusal =
          "no Colony update system is attached to this frontend, so the request could not be recorded. Nothing was "
          "attempted against any Comb";
    } else {
      actionError = answer.error().message();
    }
  }
  // 7. A page built from a new reading, never from what the request said.
  renderColonyUpdateAfterAction(w, r, &*status, refused, id, refusal, holder, actionError);
}

}  // namespace varnel::frontend
