// The automated assumption results of every Comb, with the purge of a Comb's stale results, and
// this Comb's claim register. The pages read and show; what a result or a claim means is keeperd's.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Takes the place of an RPC answer when no client was configured, so a page shows this text
// instead of calling through a null pointer.
core::Error noClient() { return core::Error::New("keeperd client is not configured"); }

// The assumption results page and the purge both start here, because the Colony's member list and
// this Comb's own ID come from this answer.
core::Result<api::StatusResponse> localStatus(const std::shared_ptr<managerrpc::ManagerServiceClient>& client,
                                              const core::Context& ctx) {
  if (!client) return noClient();
  return client->Status(ctx, api::StatusRequest());
}

// Serves current and stale rows alike. With kind "vm" and ID "v1" the subject reads "vm v1";
// without an ID the kind is dropped and it reads "this node". Dependency "d1" with qualifier "q"
// reads "d1 [q]".
void fillResultRow(ctemplate::TemplateDictionary* row, const assumptionResultView& r) {
  row->SetValue("KIND", r.Kind);
  row->SetValue("SUBJECT", r.SubjectID.empty() ? "this node" : r.SubjectKind + " " + r.SubjectID);
  row->SetValue("DEPENDS_ON", r.Qualifier.empty() ? r.DependencyID : r.DependencyID + " [" + r.Qualifier + "]");
  row->SetValue("STATUS", r.Status);
  row->SetValue("REASON", r.ReasonCode);
  row->SetValue("DETAIL", r.Detail);
  row->SetValue("LAST_OBSERVED", r.LastObservedAt);
  if (r.Stale) row->ShowSection("STALE");
}

// Sections nest as NODE, then READ, then HAS_STALE, each opened only when the level above has
// something to show. When the status could not be read, the callers pass an error and no nodes, so
// HAS_ERROR and NO_NODES appear together.
void fillAssumptions(ctemplate::TemplateDictionary* d, const std::string& error,
                     const std::vector<nodeAssumptionsView>& nodes, bool canOperate) {
  if (!error.empty()) d->SetValueAndShowSection("ERROR", error, "HAS_ERROR");
  if (nodes.empty()) d->ShowSection("NO_NODES");
  for (const auto& n : nodes) {
    auto* node = d->AddSectionDictionary("NODE");
    node->SetValue("NODE_ID", n.NodeID);
    node->ShowSection(n.AllGreen() ? "ALL_GREEN" : "NEEDS_ATTENTION");
    if (!n.Error.empty()) {
      node->SetValueAndShowSection("NODE_ERROR", n.Error, "HAS_NODE_ERROR");
      // Leaving READ closed keeps a Comb that could not be read from being shown as one with no
      // results.
      continue;
    }
    auto* body = node->AddSectionDictionary("READ");
    if (n.StorageDegraded) body->SetValueAndShowSection("STORAGE_DETAIL", n.StorageDegradedDetail, "STORAGE_DEGRADED");
    if (n.Results.empty()) body->ShowSection("NO_RESULTS");
    for (const auto& r : n.Results) fillResultRow(body->AddSectionDictionary("RESULT"), r);
    // With nothing stale, the whole HAS_STALE section stays closed, so neither a count of 0 nor a
    // purge control is drawn.
    if (n.StaleResults.empty()) continue;
    auto* stale = body->AddSectionDictionary("HAS_STALE");
    stale->SetIntValue("STALE_COUNT", static_cast<long>(n.StaleResults.size()));
    if (canOperate) {
      auto* purge = stale->AddSectionDictionary("CAN_PURGE");
      // The text states the size of the purge: three stale results on comb1 begin "Clear 3 stale
      // result(s) on comb1?".
      purge->SetValue("CONFIRM", "Clear " + std::to_string(n.StaleResults.size()) + " stale result(s) on " + n.NodeID +
                                     "? Any check that resumes will simply reappear on its next observation.");
    }
    for (const auto& r : n.StaleResults) fillResultRow(stale->AddSectionDictionary("STALE_RESULT"), r);
  }
}

// The value of one option list entry, with the typed value selected.
void fillOption(ctemplate::TemplateDictionary* o, const std::string& value, const std::string& label,
                const std::string& chosen) {
  o->SetValue("VALUE", value);
  o->SetValue("LABEL", label);
  if (value == chosen) o->ShowSection("SELECTED");
}

void fillRegister(ctemplate::TemplateDictionary* d, const assumptionRegisterView& v, bool canOperate) {
  if (!v.AssumptionRegisterErr.empty()) d->SetValueAndShowSection("ERROR", v.AssumptionRegisterErr, "HAS_ERROR");
  if (!v.AssumptionRegisterOK.empty()) d->SetValueAndShowSection("OK", v.AssumptionRegisterOK, "HAS_OK");
  const assumptionClaimForm& f = v.Form;
  if (canOperate) {
    auto* form = d->AddSectionDictionary("CAN_OPERATE_FORM");
    form->SetValue("F_ID", f.ID);
    form->SetValue("F_OWNER", f.Owner);
    form->SetValue("F_EXPIRES_AT", f.ExpiresAt);
    form->SetValue("F_LAST_VERIFIED", f.LastVerified);
    form->SetValue("F_STATEMENT", f.Statement);
    form->SetValue("F_EVIDENCE", f.Evidence);
    form->SetValue("F_VERIFICATION_METHOD", f.VerificationMethod);
    form->SetValue("F_CONSEQUENCE", f.ConsequenceIfFalse);
    fillOption(form->AddSectionDictionary("SCOPE_OPTION"), "colony", "colony (Whole Colony)", f.Scope);
    // The option's value is "hive:" plus the ID while its label says "Comb". The offered test
    // below builds the same "hive:" string, so the two must change together.
    for (const auto& n : v.Nodes) fillOption(form->AddSectionDictionary("SCOPE_OPTION"), "hive:" + n, "Comb " + n, f.Scope);
    // A scope the form no longer offers (a Comb that left) is kept as typed, not silently replaced.
    const bool offered = f.Scope.empty() || f.Scope == "colony" ||
                         std::any_of(v.Nodes.begin(), v.Nodes.end(), [&](const std::string& n) { return f.Scope == "hive:" + n; });
    // With Combs c1 and c2 and a typed scope "hive:c9", this adds a selected option that shows the
    // raw text. Without it no option would be selected, and a browser's drop-down would normally
    // fall back to the first one, colony. An empty scope counts as offered, as there is nothing to
    // keep.
    if (!offered) fillOption(form->AddSectionDictionary("SCOPE_OPTION"), f.Scope, f.Scope, f.Scope);
    for (const auto& o : v.AssumptionEvidenceStatuses)
      fillOption(form->AddSectionDictionary("STATUS_OPTION"), o.Value, o.Label, f.EvidenceStatus);
  }
  if (v.AssumptionClaims.empty()) d->ShowSection("NO_CLAIMS");
  // The heading and each row's CAN_DELETE section depend on the same flag, which keeps the header
  // in step with the cells below it.
  if (canOperate) d->ShowSection("CAN_OPERATE_HEAD");
  for (const auto& c : v.AssumptionClaims) {
    auto* row = d->AddSectionDictionary("CLAIM");
    row->SetValue("ID", c.ID);
    row->SetValue("STATEMENT", c.Statement);
    if (!c.ConsequenceIfFalse.empty()) row->SetValueAndShowSection("CONSEQUENCE", c.ConsequenceIfFalse, "HAS_CONSEQUENCE");
    row->SetValue("OWNER", c.Owner);
    row->SetValue("SCOPE", c.Scope);
    row->SetValue("EVIDENCE", c.Evidence);
    if (!c.VerificationMethod.empty())
      row->SetValueAndShowSection("VERIFICATION_METHOD", c.VerificationMethod, "HAS_METHOD");
    row->SetValue("EVIDENCE_STATUS", c.EvidenceStatus);
    row->SetValue("EVIDENCE_STATUS_LABEL", c.EvidenceStatusLabel);
    row->SetValue("LAST_VERIFIED", c.LastVerified);
    row->SetValue("STATE", c.State);
    row->SetValue("STATE_BADGE", c.StateBadge);
    row->SetValue("STATE_SHORT", c.StateShort);
    row->SetValue("STATE_LABEL", c.StateLabel);
    // A detail that only repeats the label is said once.
    if (c.StateDetail != c.StateLabel) row->SetValueAndShowSection("STATE_DETAIL", c.StateDetail, "HAS_STATE_DETAIL");
    if (c.Expired) row->ShowSection("EXPIRED");
    row->SetValue("EXPIRES_AT", c.ExpiresAt);
    // The ID becomes a single segment of the URL, hence pathSegment; the delete handler reads it
    // back as the path value "id".
    if (canOperate) row->SetValueAndShowSection("DELETE_HREF", "/assumption-register/" + pathSegment(c.ID), "CAN_DELETE");
  }
}

}  // namespace

// ---- Assumption results

nodeAssumptionsView Server::nodeAssumptions(const core::Context& ctx, const std::string& nodeID,
                                            const std::string& localNodeID) {
  // The lambda is called on the spot so that each source can return early with its answer or its
  // error, and both meet in the one check below.
  core::Result<api::ListAssumptionResultsResponse> answer = [&]() -> core::Result<api::ListAssumptionResultsResponse> {
    if (nodeID != localNodeID) {
      // Another Comb's results come from its own keeperd or not at all: this Comb's keeperd
      // would answer with its own store under the other Comb's name.
      auto* peers = dynamic_cast<peerAssumptionsClient*>(deps_.peers.get());
      // The cast gives null both when no peers object is configured and when the one present lacks
      // this interface, so both cases report the Comb as unreachable.
      if (!peers) return core::Error::New(assumptionPeerUnreachableText(nodeID));
      return peers->ListAssumptionResults(ctx, peerAddr(nodeID));
    }
    if (!deps_.client) return noClient();
    return deps_.client->ListAssumptionResults(ctx, api::ListAssumptionResultsRequest());
  }();
  if (!answer.ok()) {
    // A failure becomes a view carrying its text instead of an error passed upward, so one
    // unreachable Comb costs only its own entry and the others still show.
    nodeAssumptionsView v;
    v.NodeID = nodeID;
    v.Error = answer.error().message();
    return v;
  }
  return nodeAssumptionsFromAnswer(nodeID, *answer);
}

// Asks every Comb named by the status for its results. The vector gets its full size first and
// each callback writes only its own slot, so callbacks that overlap need no lock; appending
// instead would not have that property.
std::vector<nodeAssumptionsView> Server::gatherAssumptions(const core::Context& ctx,
                                                           const api::StatusResponse& status) {
  const std::vector<std::string> ids = colonyCombIDs(status);
  std::vector<nodeAssumptionsView> nodes(ids.size());
  forEachCombBounded(ctx, ids.size(), [&](size_t i, const core::Context& one) {
    // The callback's own context goes to the call, not the outer one, so that any limit the helper
    // sets for a single Comb takes effect.
    nodes[i] = nodeAssumptions(one, ids[i], status.manager_node_id());
  });
  // Gives the page a fixed order by plain string comparison, in which "c10" comes before "c2".
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const nodeAssumptionsView& a, const nodeAssumptionsView& b) { return a.NodeID < b.NodeID; });
  return nodes;
}

// Common end of the page view and the purge. A null status means it was not obtained, and then
// error should say why. A status together with an error means that the purge failed but the
// results below are still current.
void Server::renderAssumptionsPage(httpserver::ResponseWriter& w, httpserver::Request& r, pageData& data,
                                   const api::StatusResponse* status, std::string error,
                                   std::vector<nodeAssumptionsView> nodes) {
  data.ActivePage = "assumptions";
  data.Header = pageHeader("Automated Assumption Checks",
                           "Observations the system measures and re-verifies by itself, complementary to the "
                           "operator-authored Assumption Register; neither changes the other's computed health or "
                           "recovery verdicts.");
  // The page frame receives either the status or an error, never both. A purge failure therefore
  // reaches only the page body, through fillAssumptions.
  if (status) {
    withAuthFieldsFrom(r, status, nullptr, data);
  } else {
    core::Error err = core::Error::New(error.empty() ? "Status was not read" : error);
    withAuthFieldsFrom(r, nullptr, &err, data);
  }
  // Must follow the calls above: error is moved away here, and CanOperate is copied now, so a
  // later change to data would not reach the lambda.
  data.Fill = [error = std::move(error), nodes = std::move(nodes),
               canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    fillAssumptions(d, error, nodes, canOperate);
  };
  render(w, "update/assumptions_page.tpl", data);
}

void Server::handleAssumptionsPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  pageData data;
  auto status = localStatus(deps_.client, r.Context());
  // Without a status there is no member list to ask, so the page is rendered with the error and no
  // nodes.
  if (!status.ok()) return renderAssumptionsPage(w, r, data, nullptr, status.error().message(), {});
  auto nodes = gatherAssumptions(r.Context(), *status);
  renderAssumptionsPage(w, r, data, &*status, "", std::move(nodes));
}

// Works in a fixed order: read the form, read the status, check the member, purge, then gather
// again. It answers with the full page directly, not with a redirect.
void Server::handlePurgeStaleAssumptionResults(httpserver::ResponseWriter& w, httpserver::Request& r) {
  pageData data;
  if (auto err = r.ParseForm()) return renderAssumptionsPage(w, r, data, nullptr, err.message(), {});
  const std::string id = r.FormValue("node_id");
  auto status = localStatus(deps_.client, r.Context());
  if (!status.ok()) return renderAssumptionsPage(w, r, data, nullptr, status.error().message(), {});
  std::string error;
  // The ID comes from the submitted form, so it is matched against the Colony's members before
  // peerAddr turns it into an address to call.
  if (!knownColonyMember(id, *status)) {
    error = "not a current member of this Colony: " + id;
  } else {
    core::Result<api::PurgeStaleAssumptionResultsResponse> answer =
        [&]() -> core::Result<api::PurgeStaleAssumptionResultsResponse> {
      if (id == status->manager_node_id()) {
        if (!deps_.client) return noClient();
        return deps_.client->PurgeStaleAssumptionResults(r.Context(), api::PurgeStaleAssumptionResultsRequest());
      }
      // Purging another Comb through this Comb's keeperd would empty this Comb's store instead.
      auto* peers = dynamic_cast<peerAssumptionsClient*>(deps_.peers.get());
      if (!peers) return core::Error::New(assumptionPeerUnreachableText(id));
      return peers->PurgeStaleAssumptionResults(r.Context(), peerAddr(id));
    }();
    // A call can fail in two ways: the RPC itself returns an error, or it succeeds and the answer
    // carries error text. Both must be checked, or a refused purge would look like a completed
    // one.
    if (!answer.ok()) {
      error = answer.error().message();
    } else if (!answer->error().empty()) {
      error = answer->error();
    }
  }
  // Gathered after the purge so the page shows what remains. This also runs when the purge was
  // refused or failed, which puts the error above the current results.
  auto nodes = gatherAssumptions(r.Context(), *status);
  renderAssumptionsPage(w, r, data, &*status, std::move(error), std::move(nodes));
}

// ---- The claim register

void Server::assumptionRegisterData(httpserver::Request& r, assumptionRegisterView& view) {
  auto nodes = knownNodes(r.Context());
  // A failed node lookup only empties the list of scopes and the page still renders. A typed
  // "hive:c1" then survives through the extra option that fillRegister adds.
  view.Nodes = nodes.ok() ? *nodes : std::vector<std::string>{};
  view.AssumptionEvidenceStatuses = packageLabels().evidenceStatusOptions;
  view.AssumptionClaims.clear();
  core::Result<api::ListAssumptionClaimsResponse> answer =
      deps_.client ? deps_.client->ListAssumptionClaims(r.Context(), api::ListAssumptionClaimsRequest())
                   : core::Result<api::ListAssumptionClaimsResponse>(noClient());
  if (!answer.ok()) {
    // The error field is written only when the listing fails, so a refusal already set by the save
    // or delete handler remains after a successful listing.
    view.AssumptionRegisterErr = answer.error().message();
    return;
  }
  if (!answer->error().empty()) {
    view.AssumptionRegisterErr = answer->error();
    return;
  }
  for (const auto& c : answer->claims()) view.AssumptionClaims.push_back(fromRPCAssumptionClaim(&c));
}

// All three register handlers end here. They preset only the messages and the form; the claims are
// read afterwards, so the list already reflects a save or delete just made.
void Server::renderAssumptionRegister(httpserver::ResponseWriter& w, httpserver::Request& r,
                                      assumptionRegisterView view) {
  pageData data;
  data.ActivePage = "assumption-register";
  data.Header = pageHeader("Assumption Register",
                           "Operator-authored claims that expire, stored only on this Comb; they never change computed "
                           "health or recovery verdicts.");
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  // Has to run before the view is moved into the lambda below, which keeps its own copy for when
  // the template is filled.
  assumptionRegisterData(r, view);
  data.Fill = [view = std::move(view), canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    fillRegister(d, view, canOperate);
  };
  render(w, "update/assumption_register_page.tpl", data);
}

void Server::handleAssumptionRegisterPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderAssumptionRegister(w, r, {});
}

void Server::handleSaveAssumptionClaim(httpserver::ResponseWriter& w, httpserver::Request& r) {
  assumptionRegisterView view;
  // The parse error is held until the form has been collected and refuse exists, so that this
  // refusal takes the same path as the others.
  const core::Error parseErr = r.ParseForm();
  auto field = [&](std::string_view name) { return std::string(core::TrimSpace(r.PostFormValue(name))); };
  assumptionClaimForm& f = view.Form;
  // The values are matched to the members of assumptionClaimForm by position. They are all
  // strings, so the compiler would not notice two that changed places.
  f = {field("id"),           field("statement"),           field("owner"),
       field("scope"),        field("evidence"),            field("verification_method"),
       field("consequence_if_false"), field("evidence_status"), field("expires_at"),
       field("last_verified")};
  // Every refusal keeps what was typed in the form; a saved claim empties it.
  auto refuse = [&](std::string text) {
    // This moves the view away, and f refers to a part of it, so a caller must return at once and
    // not touch f again.
    view.AssumptionRegisterErr = std::move(text);
    renderAssumptionRegister(w, r, std::move(view));
  };
  if (parseErr) return refuse(parseErr.message());
  auto expires = parseClaimTime(f.ExpiresAt);
  if (!expires) return refuse("Expiration must be RFC 3339, for example 2026-12-31T23:59:59Z.");
  // Stays empty when the field was left blank, which is allowed here; text that is present but
  // does not parse is refused. The expiry has no such exemption.
  std::optional<std::chrono::system_clock::time_point> verified;
  if (!f.LastVerified.empty()) {
    verified = parseClaimTime(f.LastVerified);
    if (!verified)
      return refuse(
          "Last verified must be RFC 3339, for example 2026-09-29T09:00:00Z, or left blank if the evidence has never "
          "been checked.");
  }
  // Whole seconds since 1970: one minute past the epoch gives 60, and a fraction of a second is
  // cut off.
  auto unix = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  api::SaveAssumptionClaimRequest req;
  api::AssumptionClaim* c = req.mutable_claim();
  c->set_id(f.ID);
  c->set_statement(f.Statement);
  c->set_owner(f.Owner);
  c->set_scope(f.Scope);
  c->set_evidence(f.Evidence);
  c->set_verification_method(f.VerificationMethod);
  c->set_consequence_if_false(f.ConsequenceIfFalse);
  c->set_evidence_status(f.EvidenceStatus);
  c->set_expires_at_unix(unix(*expires));
  // A blank field is sent as 0, since the request holds a plain number with no separate mark for
  // "not verified".
  c->set_last_verified_unix(verified ? unix(*verified) : 0);
  core::Result<api::SaveAssumptionClaimResponse> answer =
      deps_.client ? deps_.client->SaveAssumptionClaim(r.Context(), req)
                   : core::Result<api::SaveAssumptionClaimResponse>(noClient());
  if (!answer.ok()) return refuse(answer.error().message());
  if (!answer->error().empty()) return refuse(answer->error());
  // The ID has to be read before the form is cleared on the next line, because f refers to that
  // same form.
  view.AssumptionRegisterOK = "Saved claim " + f.ID + ".";
  view.Form = {};
  renderAssumptionRegister(w, r, std::move(view));
}

// Needs only the ID from the path. The outcome, whether a failed call, error text in the answer or
// success, becomes one message above the freshly read list.
void Server::handleDeleteAssumptionClaim(httpserver::ResponseWriter& w, httpserver::Request& r) {
  assumptionRegisterView view;
  const std::string id = r.PathValue("id");
  api::DeleteAssumptionClaimRequest req;
  req.set_id(id);
  core::Result<api::DeleteAssumptionClaimResponse> answer =
      deps_.client ? deps_.client->DeleteAssumptionClaim(r.Context(), req)
                   : core::Result<api::DeleteAssumptionClaimResponse>(noClient());
  if (!answer.ok()) {
    view.AssumptionRegisterErr = answer.error().message();
  } else if (!answer->error().empty()) {
    view.AssumptionRegisterErr = answer->error();
  } else {
    view.AssumptionRegisterOK = "Deleted claim " + id + ".";
  }
  renderAssumptionRegister(w, r, std::move(view));
}

}  // namespace varnel::frontend
