// "GET /why-not": three independent questions (a Cell, a Comb, a managed network), each gathered
// from keeperd, answered by package whynot and shown with its blockers, evidence, remedies and
// disclosed limits. Read-only; every call is made on the request's own task, one after another.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/server.h"
#include "internal/frontend/whynot_views.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

// A zero ObservedAt means the evidence was never observed. It becomes a flag with an empty time
// text, so the page can say so instead of printing the zero time as a date.
whyNotEvidenceView fromWhyNotEvidence(const whynot::Evidence& e) {
  const bool never = e.ObservedAt == core::Clock::WallTime{};
  return {e.Source, e.Detail, never ? "" : evidenceTimeText(e.ObservedAt), never};
}

// Keeps the order of blockers and of their evidence. fillAnswer relies on it, since it reads a
// quorum blocker's first evidence entry differently from the rest.
whyNotAnswerView fromWhyNotAnswer(const whynot::Answer& a) {
  whyNotAnswerView v{a.Question, a.Scope, a.Verdict, {}, {}, {}};
  for (const auto& b : a.Blockers) {
    whyNotBlockerView bv{b.Invariant, b.Detail, {}};
    for (const auto& e : b.Evidence) bv.Evidence.push_back(fromWhyNotEvidence(e));
    v.Blockers.push_back(std::move(bv));
  }
  for (const auto& r : a.Remedies) v.Remedies.push_back({r.Detail, r.Proven});
  for (const auto& c : a.Caveats) v.Caveats.push_back(fromWhyNotEvidence(c));
  return v;
}

// With kind VM, id 7, name web and node c1 the label is "VM web (7) · c1". Without a name it is
// "VM 7 · c1", and without a node the last part is left out.
std::string whyNotCellChoiceLabel(const whyNotCellChoiceView& c) {
  std::string out = c.Kind + " " + (c.Name.empty() ? c.ID : c.Name + " (" + c.ID + ")");
  if (!c.NodeID.empty()) out += " \u00b7 " + c.NodeID;
  return out;
}

// Kind comes first, so "Jail" entries precede "VM" ones, then the name, then the id to separate
// equal names. The comparison is by bytes, so upper case sorts before lower case.
void sortWhyNotCellChoices(std::vector<whyNotCellChoiceView>& choices) {
  std::stable_sort(choices.begin(), choices.end(), [](const whyNotCellChoiceView& a, const whyNotCellChoiceView& b) {
    return std::tie(a.Kind, a.Name, a.ID) < std::tie(b.Kind, b.Name, b.ID);
  });
}

namespace {

// How many Combs one network question asks for their bridge.
constexpr size_t kWhyNotBridgeCap = 10;

// The two empty strings at the end are the destination's capability and its detail. lookupCell
// fills them in when the VM has a replica.
whynot::CellFact cellFactOf(const VMView& vm) {
  return {vm.ID, vm.Name, "vm", vm.DesiredState, vm.NodeID, vm.ReplicaNodeID, "", ""};
}

// Joins two sources: the counts and voters come from keeperd's simulation, the verdict and its
// explanation from assessSimulatedQuorum.
whynot::HiveQuorumFact quorumFactOf(const api::SimulateNodeFailureResponse& sim, const simulatedQuorumVerdict& verdict) {
  whynot::HiveQuorumFact q;
  const api::QuorumImpact& r = sim.quorum();  // the default record when absent: false, zero, empty
  q.Survives = r.survives();
  q.TotalVoters = r.total_voters();
  q.Note = r.note();
  q.QuorumSize = r.quorum_size();
  q.RemainingReachable = r.remaining_reachable_voters();
  q.RemainingUnknown = r.remaining_unknown_voters();
  for (const auto& v : r.voters()) q.Voters.push_back({v.node_id(), v.reachability()});
  q.Verdict = verdict.Verdict;
  q.VerdictExplanation = verdict.Explanation;
  return q;
}

// Shows at most one of the two sections. SetValueAndShowSection leaves its section hidden when the
// value is empty, so an empty time that is not flagged as never observed shows neither.
void fillEvidenceRow(ctemplate::TemplateDictionary* d, const whyNotEvidenceView& e) {
  d->SetValue("SOURCE", e.Source);
  d->SetValue("DETAIL", e.Detail);
  if (e.NeverObserved) {
    d->ShowSection("NEVER_OBSERVED");
  } else {
    d->SetValueAndShowSection("OBSERVED_AT", e.ObservedAt, "OBSERVED");
  }
}

// include names the place in the parent template where the answer goes. All answers share one
// template file, so a change there shows in each panel.
void fillAnswer(ctemplate::TemplateDictionary* parent, const char* include, const whyNotAnswerView& a) {
  auto* d = parent->AddIncludeDictionary(include);
  d->SetFilename("whynot/why_not_answer.tpl");
  d->SetValue("QUESTION", a.Question);
  d->SetValue("SCOPE", a.Scope);
  d->SetValue("VERDICT", a.Verdict);
  if (a.Blockers.empty()) d->ShowSection("NO_BLOCKERS");
  for (const auto& b : a.Blockers) {
    auto* bd = d->AddSectionDictionary("BLOCKER");
    bd->SetValue("INVARIANT", b.Invariant);
    bd->SetValue("DETAIL", b.Detail);
    // For this invariant the first evidence entry is the vote arithmetic and the others are the
    // voters. Four entries give one line of arithmetic and three rows; a single entry gives no
    // voter table. Without evidence neither branch runs.
    if (b.Invariant == "quorum-tolerance" && !b.Evidence.empty()) {
      auto* q = bd->AddSectionDictionary("QUORUM");
      q->SetValue("ARITHMETIC", b.Evidence.front().Detail);
      if (b.Evidence.size() > 1) {
        auto* voters = q->AddSectionDictionary("VOTERS");
        // Starts at 1 because entry 0 is already shown as the arithmetic.
        for (size_t i = 1; i < b.Evidence.size(); ++i) fillEvidenceRow(voters->AddSectionDictionary("ROW"), b.Evidence[i]);
      }
    } else if (!b.Evidence.empty()) {
      // The enclosing section is added only when there is a row to put in it, so no empty evidence
      // block appears.
      auto* ev = bd->AddSectionDictionary("EVIDENCE");
      for (const auto& e : b.Evidence) fillEvidenceRow(ev->AddSectionDictionary("ROW"), e);
    }
  }
  for (const auto& r : a.Remedies) {
    auto* rd = d->AddSectionDictionary("REMEDY");
    rd->SetValue("DETAIL", r.Detail);
    rd->ShowSection(r.Proven ? "PROVEN" : "PLAUSIBLE");
  }
  if (!a.Caveats.empty()) {
    auto* cd = d->AddSectionDictionary("CAVEATS");
    for (const auto& c : a.Caveats) {
      auto* row = cd->AddSectionDictionary("ROW");
      // Caveats do not go through fillEvidenceRow: one that was never observed is marked as
      // permanent, and no observation time is shown for the others.
      row->SetValue("SOURCE", c.Source);
      row->SetValue("DETAIL", c.Detail);
      if (c.NeverObserved) row->ShowSection("PERMANENT");
    }
  }
}

// What the page shows, gathered before rendering.
struct whyNotPage {
  // The ids as they came in the query, kept so that each form shows again what was asked.
  std::string cellID, nodeID, networkID;
  // Empty means no error. The handler sets either a panel's error or its answers, not both.
  std::string cellError, hiveError, networkError;
  // Unset when the question was not asked or could not be answered; the template section then
  // stays hidden.
  std::optional<whyNotAnswerView> migrate, recoverable, reboot, connect;
  // These lists are the choices of the three forms. An empty one turns its select box into a text
  // field.
  std::vector<whyNotCellChoiceView> cells;
  std::vector<std::string> nodes;
  std::vector<NetworkView> networks;
};

void fillWhyNotPage(ctemplate::TemplateDictionary* d, const whyNotPage& p) {
  // The Cell panel.
  if (p.cells.empty()) {
    // With nothing to choose from, the id can still be typed, so a question stays possible when
    // the lists could not be read.
    d->AddSectionDictionary("CELL_TEXT")->SetValue("CELL_ID", p.cellID);
  } else {
    auto* sel = d->AddSectionDictionary("CELL_SELECT");
    for (const auto& c : p.cells) {
      auto* o = sel->AddSectionDictionary("OPTION");
      o->SetValue("VALUE", c.ID);
      o->SetValue("LABEL", whyNotCellChoiceLabel(c));
      // An id that is not in the list selects nothing; the answer or error below still refers to
      // the id that was asked.
      if (c.ID == p.cellID) o->ShowSection("SELECTED");
    }
  }
  // The value is set inside the named section only, so the three panels can all use the name ERROR
  // without overwriting each other.
  if (!p.cellError.empty()) d->SetValueAndShowSection("ERROR", p.cellError, "CELL_ERROR");
  if (p.migrate) fillAnswer(d, "CELL_MIGRATE", *p.migrate);
  if (p.recoverable) fillAnswer(d, "CELL_RECOVERABLE", *p.recoverable);
  // The Comb panel.
  if (p.nodes.empty()) {
    d->AddSectionDictionary("NODE_TEXT")->SetValue("NODE_ID", p.nodeID);
  } else {
    auto* sel = d->AddSectionDictionary("NODE_SELECT");
    for (const auto& n : p.nodes) {
      auto* o = sel->AddSectionDictionary("OPTION");
      o->SetValue("VALUE", n);
      if (n == p.nodeID) o->ShowSection("SELECTED");
    }
  }
  if (!p.hiveError.empty()) d->SetValueAndShowSection("ERROR", p.hiveError, "HIVE_ERROR");
  if (p.reboot) fillAnswer(d, "HIVE_REBOOT", *p.reboot);
  // The network panel.
  if (p.networks.empty()) {
    d->AddSectionDictionary("NETWORK_TEXT")->SetValue("NETWORK_ID", p.networkID);
  } else {
    auto* sel = d->AddSectionDictionary("NETWORK_SELECT");
    for (const auto& n : p.networks) {
      auto* o = sel->AddSectionDictionary("OPTION");
      o->SetValue("VALUE", n.ID);
      o->SetValue("LABEL", core::NameWithID(n.Name, n.ID));
      if (n.ID == p.networkID) o->ShowSection("SELECTED");
    }
  }
  if (!p.networkError.empty()) d->SetValueAndShowSection("ERROR", p.networkError, "NETWORK_ERROR");
  if (p.connect) fillAnswer(d, "NETWORK_CONNECT", *p.connect);
}

}  // namespace

// Tries the id as a VM, then as a jail. The result has three forms: found with a fact, not found
// with an error, or not found with an empty error, which means that no such Cell exists.
cellLookup Server::lookupCell(const core::Context& ctx, const std::string& cellID, const std::string& localNodeID) {
  cellLookup out;
  if (!deps_.client) {
    out.error = "keeperd client is not configured";
    return out;
  }
  api::GetVMRequest vmReq;
  vmReq.set_id(cellID);
  auto vm = deps_.client->GetVM(ctx, vmReq);
  // A failed VM call does not end the lookup. If the id turns out to be a jail, that answer stands
  // and the VM error is dropped.
  if (vm.ok() && vm->found()) {
    const VMView v = fromRPCVM(vm->has_vm() ? &vm->vm() : nullptr);
    out.fact = cellFactOf(v);
    out.found = true;
    // Without a replica there is no destination to judge, so the capability stays empty, which is
    // different from "unknown".
    if (!v.ReplicaNodeID.empty()) {
      // The replica's Comb may be slow or down, so this call has its own time limit inside the
      // request's. A failure only makes the capability "unknown"; the Cell still counts as found.
      auto [statsCtx, cancel] = core::WithTimeout(ctx, evidenceCallTimeout);
      auto stats = fetchHostStats(statsCtx, v.ReplicaNodeID, localNodeID);
      cancel();
      if (!stats.ok()) {
        out.fact.DestinationCapable = "unknown";
        out.fact.DestinationCapableDetail = v.ReplicaNodeID + ": HostStats fetch failed - " + stats.error().message();
      } else if (stats->bhyve_configured()) {
        out.fact.DestinationCapable = "true";
        out.fact.DestinationCapableDetail = v.ReplicaNodeID + ": bhyve configured";
      } else {
        out.fact.DestinationCapable = "false";
        out.fact.DestinationCapableDetail = v.ReplicaNodeID + ": bhyve NOT configured";
      }
    }
    return out;
  }
  api::GetJailRequest jailReq;
  jailReq.set_id(cellID);
  auto jail = deps_.client->GetJail(ctx, jailReq);
  if (jail.ok() && jail->found()) {
    const JailView j = fromRPCJail(jail->has_jail() ? &jail->jail() : nullptr);
    // A jail's capability is "unknown" whether or not it has a replica, and no host statistics are
    // fetched for it.
    out.fact = {j.ID, j.Name, "jail", j.DesiredState, j.NodeID, j.ReplicaNodeID, "unknown",
                "no capability signal exists for jails in this codebase"};
    out.found = true;
    return out;
  }
  // Only two answers that both say "not found" make the Cell unknown. A failed call, or keeperd's
  // own error beside "not found" (its leader read failed), is an error, never a missing Cell.
  auto failure = [](const auto& answer) -> std::string {
    // The call's own failure is checked first, because there is no answer to read an error from in
    // that case.
    if (!answer.ok()) return answer.error().message();
    return answer->error();
  };
  // The VM error wins when both lookups failed. If both are empty, out.error stays empty and the
  // caller reports the Cell as not found.
  out.error = failure(vm);
  if (out.error.empty()) out.error = failure(jail);
  return out;
}

// A listing that fails adds nothing and is not reported, so the form still offers the other kind.
std::vector<whyNotCellChoiceView> Server::whyNotCellChoices(const core::Context& ctx) {
  std::vector<whyNotCellChoiceView> out;
  if (auto [vms, err] = currentVMs(ctx, "id", "asc"); err.empty()) {
    for (const auto& vm : vms) out.push_back({vm.ID, vm.Name, "VM", vm.NodeID});
  }
  if (auto [jails, err] = currentJails(ctx); err.empty()) {
    for (const auto& j : jails) out.push_back({j.ID, j.Name, "Jail", j.NodeID});
  }
  sortWhyNotCellChoices(out);
  return out;
}

// Asks each Comb that runs a VM on this network for its bridge state. The Combs come from the VM
// list alone, so a failed listing leaves the fact without observations.
whynot::Answer Server::answerNetworkConnectivity(const core::Context& ctx, const std::string& localNodeID,
                                                 const NetworkView& network) {
  // The set asks a Comb once however many of its VMs are attached, and its order fixes which Combs
  // fall under the cap.
  std::set<std::string> nodes;  // ascending
  if (auto [vms, err] = currentVMs(ctx, "id", "asc"); err.empty()) {
    for (const auto& vm : vms) {
      if (vm.NetworkID == network.ID && !vm.NodeID.empty()) nodes.insert(vm.NodeID);
    }
  }
  invariant::NetworkFact fact{network.ID, network.Name, {}};
  // One time budget for the whole round. Each call's limit is nested in it, so a call ends at
  // whichever comes first and slow Combs cannot add up without bound.
  auto [gather, endGather] = core::WithTimeout(ctx, evidenceGatherTimeout);
  for (const auto& node : nodes) {
    invariant::BridgeObservation o{node, "", ""};
    // With 12 Combs the first ten are asked and the last two are recorded with both status and
    // error empty, so they still appear in the fact.
    if (fact.Observations.size() >= kWhyNotBridgeCap) {
      fact.Observations.push_back(o);  // not asked: reads as unreported, never as up
      continue;
    }
    auto [callCtx, cancel] = core::WithTimeout(gather, evidenceCallTimeout);
    core::Result<api::GetLocalNetworkBridgeStatusResponse> answer = core::Error::New("keeperd client is not configured");
    // The local keeperd is asked for this Comb's own bridge, and for any Comb when no peer call is
    // configured. Without a client the initial error stays in place.
    if (node == localNodeID || !deps_.peerBridgeStatus) {
      api::GetLocalNetworkBridgeStatusRequest req;
      req.set_network_id(network.ID);
      if (deps_.client) answer = deps_.client->GetLocalNetworkBridgeStatus(callCtx, req);
    } else {
      answer = deps_.peerBridgeStatus(callCtx, peerAddr(node), network.ID);
    }
    cancel();
    // A failed call and an error inside the answer both go to Err and leave Status empty, so an
    // unanswered Comb is not mistaken for one that reported a state.
    if (!answer.ok()) {
      o.Err = answer.error().message();
    } else if (!answer->error().empty()) {
      o.Err = answer->error();
    } else {
      o.Status = answer->bridge_status();
    }
    fact.Observations.push_back(std::move(o));
  }
  endGather();
  return whynot::AnswerNetworkConnectivity(invariantClock(), fact);
}

// Each question runs only if its id was given, and its failure stays in its own panel. The page is
// rendered whatever the outcome.
void Server::handleWhyNotPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const core::Context& ctx = r.Context();
  whyNotPage p;
  p.cellID = r.Query().Get("cell_id");
  p.nodeID = r.Query().Get("node_id");
  p.networkID = r.Query().Get("network_id");

  // Read once and used three times: for this Comb's node id, for confirming the leader, and for
  // the header's auth fields.
  core::Result<api::StatusResponse> status = core::Error::New("keeperd client is not configured");
  if (deps_.client) status = deps_.client->Status(ctx, api::StatusRequest());
  // Empty when Status failed. It then equals no Comb's id, so the network question treats each
  // Comb as remote.
  const std::string localNodeID = status.ok() ? status->manager_node_id() : "";

  if (!p.cellID.empty()) {
    auto cell = lookupCell(ctx, p.cellID, localNodeID);
    if (cell.found) {
      // Both answers rest on the same fact, so they cannot contradict each other over a change
      // between two reads.
      p.migrate = fromWhyNotAnswer(whynot::AnswerCellMigrate(cell.fact));
      p.recoverable = fromWhyNotAnswer(whynot::AnswerCellRecoverable(invariantClock(), cell.fact));
    } else if (!cell.error.empty()) {
      p.cellError = "Cell " + p.cellID + " could not be looked up: " + cell.error;
    } else {
      p.cellError = "Cell " + p.cellID + " was not found as either a VM or a jail.";
    }
  }

  if (!p.nodeID.empty()) {
    api::SimulateNodeFailureRequest req;
    req.set_node_id(p.nodeID);
    core::Result<api::SimulateNodeFailureResponse> sim = core::Error::New("keeperd client is not configured");
    if (deps_.client) sim = deps_.client->SimulateNodeFailure(ctx, req);
    if (!sim.ok()) {
      p.hiveError = sim.error().message();
    } else if (!sim->error().empty()) {
      p.hiveError = sim->error();
    } else {
      const leaderConfirmation leader = confirmLeader(status.ok() ? &*status : nullptr);
      // The verdict also depends on who leads and whether that is confirmed. With Status failed,
      // confirmLeader gets a null pointer and has to work without it.
      const auto verdict = assessSimulatedQuorum(sim->has_quorum() ? &sim->quorum() : nullptr, p.nodeID,
                                                 leader.LeaderID, leader.Confirmed);
      std::vector<whynot::OwnedResourceFact> owned;
      for (const auto& o : sim->owned_resources()) {
        const resourceImpactView v = fromRPCOwnedResourceImpact(&o);
        owned.push_back({v.ID, v.Name, v.Kind, v.ReplicaNodeID, v.Verdict, v.Explanation});
      }
      std::vector<whynot::ReplicaBackedFact> backed;
      for (const auto& b : sim->replica_backed_resources()) {
        // Any kind other than a jail is shown as "vm", including one that was not set.
        backed.push_back({b.id(), b.name(), b.kind() == api::RESOURCE_KIND_JAIL ? "jail" : "vm", b.owner_node_id(),
                          b.explanation()});
      }
      p.reboot = fromWhyNotAnswer(
          whynot::AnswerHiveReboot(invariantClock(), p.nodeID, owned, backed, quorumFactOf(*sim, verdict)));
    }
  }

  if (!p.networkID.empty()) {
    auto [networks, err] = currentNetworks(ctx);
    if (!err.empty()) {
      // A network list that could not be read is reported as that error, so it is not taken for a
      // network that does not exist.
      p.networkError = err;
    } else {
      auto it = std::find_if(networks.begin(), networks.end(), [&](const NetworkView& n) { return n.ID == p.networkID; });
      if (it == networks.end()) {
        p.networkError = "Network " + p.networkID + " was not found.";
      } else {
        p.connect = fromWhyNotAnswer(answerNetworkConnectivity(ctx, localNodeID, *it));
      }
    }
  }

  // The choices are loaded even when nothing was asked, because the forms need them. The error of
  // currentNetworks is not used here; with an empty list the form falls back to a text field.
  p.nodes = simulateNodeChoices(ctx);
  p.networks = currentNetworks(ctx).first;
  p.cells = whyNotCellChoices(ctx);

  pageData data;
  data.ActivePage = "why-not";
  data.Header = pageHeader("Why Not Engine",
                           "Answers concrete operator questions with the smallest blocker set and the evidence behind "
                           "it - read-only, it never blocks an action.");
  // Moves p into the closure, which keeps the gathered data alive until rendering. p must not be
  // read after this line.
  data.Fill = [p = std::move(p)](ctemplate::TemplateDictionary* d) { fillWhyNotPage(d, p); };
  if (status.ok()) {
    withAuthFieldsFrom(r, &*status, nullptr, data);
  } else {
    // A named copy, because its address is passed on. Exactly one of the two pointers, status or
    // error, is non-null in either branch.
    const core::Error err = status.error();
    withAuthFieldsFrom(r, nullptr, &err, data);
  }
  render(w, "whynot/why_not_page.tpl", data);
}

}  // namespace varnel::frontend
