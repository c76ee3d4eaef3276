// "GET /simulate": keeperd's what-if analysis of losing one Comb or one managed network, judged
// again here for the quorum. Read-only: keeperd changes nothing to answer.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Stands in for keeperd's answer when there is no client, and reaches the page as an ordinary
// error message.
const char kNoClient[] = "keeperd client is not configured";

// The separator goes in front of an id once there is text before it, so {"a", "b"} gives "a, b"
// with nothing trailing.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// The same two names are set on the result section and again on its rows. A ctemplate row inherits
// unset values from its parent, so a row with a verdict of its own must call this or it would show
// the outer badge.
void fillBadge(ctemplate::TemplateDictionary* d, const badgeView& b) {
  d->SetValue("BADGE_TEXT", b.Text);
  d->SetValue("BADGE_CLASS", b.Class);
}

// Fills both question forms, whether or not anything was asked. Each offers a list when choices
// are known and a text field otherwise, so a failed lookup never stops a user from typing an id.
void fillForms(ctemplate::TemplateDictionary* d, const simulatePageView& v) {
  if (v.SimulateNodes.empty()) {
    d->SetValue("NODE_ID", v.SimulateTargetNodeID);  // shown even when empty
    d->ShowSection("NODE_TEXT");
  } else {
    auto* sel = d->AddSectionDictionary("NODE_SELECT");
    for (const auto& id : v.SimulateNodes) {
      auto* o = sel->AddSectionDictionary("NODE_OPTION");
      o->SetValue("VALUE", id);
      // A target that is not among the choices marks no option as selected.
      if (id == v.SimulateTargetNodeID) o->ShowSection("SELECTED");
    }
  }
  if (v.SimulateNetworks.empty()) {
    d->SetValue("NETWORK_ID", v.SimulateTargetNetworkID);
    d->ShowSection("NETWORK_TEXT");
  } else {
    auto* sel = d->AddSectionDictionary("NETWORK_SELECT");
    for (const auto& n : v.SimulateNetworks) {
      auto* o = sel->AddSectionDictionary("NETWORK_OPTION");
      o->SetValue("VALUE", n.ID);
      o->SetValue("LABEL", core::NameWithID(n.Name, n.ID));
      if (n.ID == v.SimulateTargetNetworkID) o->ShowSection("SELECTED");
    }
  }
}

// Expects a view whose node question succeeded. Each list either shows its "NO_" section or adds
// one dictionary per row, and ctemplate repeats the section for every dictionary added.
void fillNodeResult(ctemplate::TemplateDictionary* d, const simulatePageView& v) {
  d->SetValue("TARGET", v.SimulateTargetNodeID);
  const quorumImpactView& q = v.SimulateQuorum;
  d->SetValue("VOTER", q.TargetIsVoter ? "yes" : "no");
  d->SetIntValue("REMAINING", q.RemainingVoters);
  d->SetIntValue("TOTAL", q.TotalVoters);
  d->SetIntValue("QUORUM_SIZE", q.QuorumSize);
  d->SetIntValue("REACHABLE", q.Reachable);
  d->SetIntValue("UNKNOWN", q.Unknown);
  d->SetValue("VERDICT", q.Verdict);
  // The verdict here is the one simulateView put in place of keeperd's, so text and badge agree.
  fillBadge(d, quorumBadge(q.Verdict));
  d->SetValue("NOTE", q.Note);

  if (v.SimulateOwnedResources.empty()) d->ShowSection("NO_OWNED");
  for (const auto& o : v.SimulateOwnedResources) {
    auto* row = d->AddSectionDictionary("OWNED");
    row->SetValue("ID", o.ID);
    row->SetValue("NAME", o.Name);
    row->SetValue("KIND", o.Kind);
    row->SetValue("REPLICA", o.ReplicaNodeID.empty() ? "none" : o.ReplicaNodeID);
    row->SetValue("VERDICT", o.Verdict);
    fillBadge(row, recoveryBadge(o.Verdict));
    row->SetValue("EXPLANATION", o.Explanation);
    // Without sync data neither section appears, which keeps "not looked at" apart from "looked at
    // but unreadable".
    if (o.ReplicaSync) {
      const replicaSyncView& e = *o.ReplicaSync;
      if (e.Observed) {
        auto* seen = row->AddSectionDictionary("SYNC_OBSERVED");
        seen->SetValue("NODE", e.NodeID);
        seen->SetValue("ROLE", e.Role);
        seen->SetValue("STATUS", e.ResourceStatus);
        seen->SetValue("REPLICATION", e.Replication);
      } else {
        // SetValueAndShowSection does nothing for an empty value, so the fallback text is what
        // keeps the unreadable state visible when no reason came back.
        row->SetValueAndShowSection("SYNC_DETAIL", e.Detail.empty() ? "no reason reported" : e.Detail,
                                    "SYNC_UNREADABLE");
      }
    }
  }
  if (v.SimulateReplicaBacked.empty()) d->ShowSection("NO_BACKED");
  for (const auto& b : v.SimulateReplicaBacked) {
    auto* row = d->AddSectionDictionary("BACKED");
    row->SetValue("ID", b.ID);
    row->SetValue("NAME", b.Name);
    row->SetValue("KIND", b.Kind);
    row->SetValue("OWNER", b.OwnerNodeID);
    row->SetValue("EXPLANATION", b.Explanation);
  }
  if (v.SimulateImageAvailability.empty()) d->ShowSection("NO_IMAGES");
  for (const auto& i : v.SimulateImageAvailability) {
    auto* row = d->AddSectionDictionary("IMAGE");
    row->SetValue("CELL", i.ResourceName + " (" + i.ResourceID + ")");
    row->SetValue("IMAGE_NAME", i.ImageName);
    row->SetValue("ROLE", i.Role);
    row->SetValue("VERDICT", i.Verdict);
    fillBadge(row, imageBadge(i.Verdict));
    row->SetValue("EXPLANATION", i.Explanation);
    // Unlike the verdict, the node lists are optional: an empty one leaves its whole section out,
    // label included.
    if (!i.SourceNodes.empty()) row->SetValueAndShowSection("SOURCES", joined(i.SourceNodes), "HAS_SOURCES");
    if (!i.UnknownNodes.empty()) row->SetValueAndShowSection("UNKNOWNS", joined(i.UnknownNodes), "HAS_UNKNOWNS");
  }
  if (v.SimulateClaims.empty()) d->ShowSection("NO_CLAIMS");
  for (const auto& c : v.SimulateClaims) {
    auto* row = d->AddSectionDictionary("CLAIM");
    row->SetValue("ID", c.ID);
    row->SetValue("STATEMENT", c.Statement);
    if (!c.ConsequenceIfFalse.empty()) row->SetValueAndShowSection("CONSEQUENCE", c.ConsequenceIfFalse, "HAS_CONSEQUENCE");
    row->SetValue("OWNER", c.Owner);
    row->SetValue("SCOPE", c.Scope);
    row->SetValue("EVIDENCE", c.Evidence);
    row->SetValue("EVIDENCE_STATUS_LABEL", c.EvidenceStatusLabel);
    row->SetValue("LAST_VERIFIED", c.LastVerified);
    row->SetValue("STATE", c.State);
    row->SetValue("STATE_BADGE", c.StateBadge);
    row->SetValue("STATE_SHORT", c.StateShort);
    row->SetValue("STATE_LABEL", c.StateLabel);
    // The detail is shown only when it adds something to the label already on the row.
    if (c.StateDetail != c.StateLabel) row->SetValueAndShowSection("STATE_DETAIL", c.StateDetail, "HAS_STATE_DETAIL");
    if (c.Expired) row->ShowSection("EXPIRED");
    row->SetValue("EXPIRES_AT", c.ExpiresAt);
  }
}

// Counterpart of fillNodeResult for a network; it reads the network fields alone, so both results
// can stand on one page.
void fillNetworkResult(ctemplate::TemplateDictionary* d, const simulatePageView& v) {
  const NetworkView& n = v.SimulateNetwork;
  d->SetValue("NOTE", v.SimulateNetworkNote);
  d->SetValue("NAME", core::NameOrID(n.Name, n.ID));
  d->SetValue("ID", n.ID);
  d->SetValue("SUBNET", n.Subnet);
  d->SetIntValue("VLAN", n.VLANID);
  d->SetValue("GATEWAY", n.ExternalGateway.empty() ? "Varnel-managed" : n.ExternalGateway);
  if (v.SimulateNetworkImpacts.empty()) d->ShowSection("NO_AFFECTED");
  for (const auto& a : v.SimulateNetworkImpacts) {
    auto* row = d->AddSectionDictionary("AFFECTED");
    row->SetValue("ID", a.ID);
    row->SetValue("NAME", a.Name);
    row->SetValue("OWNER", a.NodeID);
    row->SetValue("EXPLANATION", a.Explanation);
  }
}

}  // namespace

// Answers up to two independent questions in one view; an empty id means that question was not
// asked and sends no simulation request. The choices and targets are filled first, so the forms
// can be drawn again even when an answer fails. Both questions share SimulateError, and the page
// shows results only while it is empty.
simulatePageView Server::simulateView(const core::Context& ctx, const std::string& nodeID,
                                      const std::string& networkID) {
  simulatePageView v;
  v.SimulateNodes = simulateNodeChoices(ctx);
  v.SimulateNetworks = currentNetworks(ctx).first;  // a failed list only loses the choices
  v.SimulateTargetNodeID = nodeID;
  v.SimulateTargetNetworkID = networkID;

  if (!nodeID.empty()) {
    api::SimulateNodeFailureRequest req;
    req.set_node_id(nodeID);
    // A missing client is turned into a failed Result, so the checks below handle it like a failed
    // call.
    core::Result<api::SimulateNodeFailureResponse> answer =
        deps_.client ? deps_.client->SimulateNodeFailure(ctx, req)
                     : core::Result<api::SimulateNodeFailureResponse>(core::Error::New(kNoClient));
    // Failure comes in two layers: the call itself may fail, or it may succeed and carry an error
    // text in the answer. Both must be ruled out before the answer's fields are used.
    if (!answer.ok()) {
      v.SimulateError = answer.error().message();
    } else if (!answer->error().empty()) {
      v.SimulateError = answer->error();
    } else {
      // An unset protobuf message reads as a default one full of zeros, so absence is passed on as
      // a null pointer to keep it distinct from real zero counts.
      const api::QuorumImpact* quorum = answer->has_quorum() ? &answer->quorum() : nullptr;
      v.SimulateQuorum = fromRPCQuorumImpact(quorum);
      // Starts as an error so that a missing client and a failed status call end the same way,
      // with confirmLeader given null. Otherwise it gets a pointer into this local, which stays
      // alive past the call.
      core::Result<api::StatusResponse> status = core::Error::New(kNoClient);
      if (deps_.client) status = deps_.client->Status(ctx, api::StatusRequest());
      const leaderConfirmation leader = confirmLeader(status.ok() ? &*status : nullptr);
      const simulatedQuorumVerdict judged = assessSimulatedQuorum(quorum, nodeID, leader.LeaderID, leader.Confirmed);
      // Overwrites the verdict and note converted from keeperd's answer with the local judgement,
      // which also weighs the leader; the voter counts stay as converted. This must come after the
      // assignment of SimulateQuorum above, which would otherwise wipe it out.
      v.SimulateQuorum.Verdict = judged.Verdict;
      v.SimulateQuorum.Note = judged.Explanation;
      for (const auto& o : answer->owned_resources()) v.SimulateOwnedResources.push_back(fromRPCOwnedResourceImpact(&o));
      for (const auto& b : answer->replica_backed_resources())
        v.SimulateReplicaBacked.push_back(fromRPCReplicaBackedImpact(&b));
      for (const auto& i : answer->image_availability())
        v.SimulateImageAvailability.push_back(fromRPCImageAvailability(&i));
      for (const auto& c : answer->relevant_claims()) v.SimulateClaims.push_back(fromRPCAssumptionClaim(&c));
      v.SimulateError.clear();
    }
  }

  if (!networkID.empty()) {
    api::SimulateNetworkFailureRequest req;
    req.set_network_id(networkID);
    core::Result<api::SimulateNetworkFailureResponse> answer =
        deps_.client ? deps_.client->SimulateNetworkFailure(ctx, req)
                     : core::Result<api::SimulateNetworkFailureResponse>(core::Error::New(kNoClient));
    if (!answer.ok()) {
      // If both questions fail, this message replaces the node's. If only the node question
      // failed, its message is left standing.
      v.SimulateError = answer.error().message();
    } else if (!answer->error().empty()) {
      v.SimulateError = answer->error();
    } else {
      // Absence is passed as null here too, for the same reason as the quorum above.
      v.SimulateNetwork = fromRPCNetwork(answer->has_network() ? &answer->network() : nullptr);
      v.SimulateNetworkNote = answer->note();
      for (const auto& a : answer->affected_resources())
        v.SimulateNetworkImpacts.push_back(fromRPCNetworkFailureImpact(&a));
    }
  }
  return v;
}

// Takes both ids from the query string, so a result can be reloaded or linked to. All calls to
// keeperd happen in simulateView, before any page is built; the fill step then only copies
// finished values into the template.
void Server::handleSimulatePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto& q = r.Query();
  simulatePageView v = simulateView(r.Context(), std::string(q.Get("node_id")), std::string(q.Get("network_id")));

  pageData data;
  data.ActivePage = "simulate";
  data.Header = pageHeader("Dependency Graph Simulator",
                           "Read-only what-if analysis: nothing is stopped, moved or changed to answer it.");
  // The lambda takes the view over by move and so does not depend on this function's local; v must
  // not be read after this point.
  data.Fill = [v = std::move(v)](ctemplate::TemplateDictionary* d) {
    fillForms(d, v);
    const bool asked = !v.SimulateTargetNodeID.empty() || !v.SimulateTargetNetworkID.empty();
    if (asked && !v.SimulateError.empty()) d->SetValueAndShowSection("ERROR", v.SimulateError, "HAS_ERROR");
    // An error from either question hides both results, so a page asking about a Comb and a
    // network shows either the full answer or the error with the forms.
    if (v.SimulateError.empty() && !v.SimulateTargetNodeID.empty()) fillNodeResult(d->AddSectionDictionary("NODE_RESULT"), v);
    if (v.SimulateError.empty() && !v.SimulateTargetNetworkID.empty())
      fillNetworkResult(d->AddSectionDictionary("NETWORK_RESULT"), v);
  };
  // Completes the page data, so it has to run before render receives it.
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  render(w, "simulate/simulate_page.tpl", data);
}

}  // namespace varnel::frontend
