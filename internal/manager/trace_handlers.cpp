// TraceCellPath: the replicated Cell and network from the leader, three observations from the
// Cell's owner Comb, and the pure trace over them.
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/fanout.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/pathtrace/pathtrace.h"

namespace varnel::manager {

namespace {

// Applies to each of the three owner calls, not to their sum.
constexpr std::chrono::seconds kOwnerCallLimit(3);

// Translates the words used by the trace. A word not listed becomes UNSPECIFIED, so a new status
// must be added here to reach the caller.
api::PathTraceStatus TraceStatus(const std::string& s) {
  if (s == "clear") return api::PATH_TRACE_STATUS_CLEAR;
  if (s == "blocked") return api::PATH_TRACE_STATUS_BLOCKED;
  if (s == "unknown") return api::PATH_TRACE_STATUS_UNKNOWN;
  if (s == "not_applicable") return api::PATH_TRACE_STATUS_NOT_APPLICABLE;
  return api::PATH_TRACE_STATUS_UNSPECIFIED;
}

// A state without a text of its own gives an empty string, as PhaseText below does for phases.
std::string DesiredStateText(rep::VMState s) {
  switch (s) {
    case rep::VM_STATE_STOPPED: return "stopped";
    case rep::VM_STATE_RUNNING: return "running";
    case rep::VM_STATE_DELETING: return "deleting";
    default: return "";
  }
}

std::string PhaseText(rep::VMPhase p) {
  switch (p) {
    case rep::VM_PHASE_CREATING: return "creating";
    case rep::VM_PHASE_READY: return "ready";
    case rep::VM_PHASE_DELETING: return "deleting";
    case rep::VM_PHASE_ERROR: return "error";
    default: return "";
  }
}

// A leader read for the trace. Unlike the other leader reads, a forward that fails is not
// reported: the caller sees tallyd's refusal and the hint, which is what it can act on.
template <class Answer>
std::optional<Answer> TraceLeaderRead(Server& server, const managerrpc::CallContext& call,
                                      core::Result<Answer> read, PeerForwarder* peers,
                                      const api::TraceCellPathRequest& request, api::TraceCellPathResponse* response) {
  // The read itself failed, so there is no leader hint to follow. Like every empty return here, it
  // leaves the response complete and the caller has only to stop.
  if (!read.ok()) {
    response->set_error(read.error().message());
    return std::nullopt;
  }
  // An empty error means tallyd answered with data.
  if (read->error().empty()) return std::move(*read);
  std::string ignored;
  // When the forward succeeds, the leader's answer is already in `response` and nothing may be
  // added to it.
  if (server.forwardToLeader(call, read->leader_hint(), &ignored, response,
                             [&](const PeerCall& pc, const std::string& a) {
                               return peers->TraceCellPath(pc, a, request);
                             })) {
    return std::nullopt;
  }
  response->set_error(read->error());
  response->set_leader_hint(read->leader_hint());
  return std::nullopt;
}

// A failed query changes only the detail text. BridgeStatus then stays unset, so a failure is not
// taken for an observed state.
void ApplyBridge(const std::string& owner, const rep::NetworkDefinition& network,
                 const core::Result<api::GetLocalNetworkBridgeStatusResponse>& r, pathtrace::OwnerEvidence* ev) {
  if (!r.ok()) {
    ev->BridgeDetail = "Bridge status query failed: " + r.error().message();
    return;
  }
  if (!r->error().empty()) {
    ev->BridgeDetail = r->error();
    return;
  }
  ev->BridgeStatus = r->bridge_status();
  // An empty status is spelled "unknown" in this sentence only; BridgeStatus keeps the empty
  // value.
  ev->BridgeDetail = "Owner Comb " + owner + " reported " + resolveBridgeName(network) + " as " +
                     (r->bridge_status().empty() ? std::string("unknown") : r->bridge_status()) + ".";
}

void ApplyPF(const std::string& owner, const core::Result<api::HostStatsResponse>& r, pathtrace::OwnerEvidence* ev) {
  if (!r.ok()) {
    ev->PFDetail = "HostStats query failed: " + r.error().message();
    return;
  }
  // HostStats reports errors per area. Only one that starts with "pf:" spoils this observation;
  // the others leave the PF data usable.
  for (const std::string& e : r->errors()) {
    if (e.starts_with("pf:")) {
      ev->PFDetail = e;
      return;
    }
  }
  // Set only once no PF error was found, so PFEnabled being false means "disabled" just when
  // PFKnown is true. An answer without a PF section counts as disabled.
  ev->PFKnown = true;
  ev->PFEnabled = r->has_pf() && r->pf().enabled();
  ev->PFDetail = "Owner Comb " + owner + " reported PF " + (ev->PFEnabled ? "enabled" : "disabled") + ".";
}

void ApplyNAT(const std::string& owner, const core::Result<api::ListAssumptionResultsResponse>& r,
              pathtrace::OwnerEvidence* ev) {
  if (!r.ok()) {
    ev->NATDetail = "Assumption query failed: " + r.error().message();
    return;
  }
  auto [status, detail] = pathTraceNATEvidence(owner, &*r);
  ev->NATStatus = status;
  ev->NATDetail = detail;
}

}  // namespace

// Copies the replicated record into the plain types of the trace, with states as words. The
// firewall rules keep their order.
pathtrace::Cell toPathTraceCell(const rep::VMDefinition& vm) {
  pathtrace::Cell c;
  c.ID = vm.id();
  c.Name = vm.name();
  c.NodeID = vm.node_id();
  c.DesiredState = DesiredStateText(vm.desired_state());
  c.Phase = PhaseText(vm.phase());
  c.PhaseError = vm.phase_error();
  c.NetworkID = vm.network_id();
  c.IPAddress = vm.ip_address();
  c.MACAddress = vm.mac_address();
  for (const rep::FirewallRule& r : vm.firewall_rules()) {
    // Filled by position: direction, action, protocol, port range.
    c.Rules.push_back({r.direction(), r.action(), r.protocol(), r.port_range()});
  }
  c.FirewallPaused = vm.firewall_paused();
  return c;
}

// Reduces the owner's stored observations to one status and a text to explain it. It keeps the
// default-route results of this owner, takes the newest, and answers "unknown" whenever the
// evidence is absent, degraded or contradictory.
std::pair<std::string, std::string> pathTraceNATEvidence(const std::string& owner,
                                                         const api::ListAssumptionResultsResponse* answer) {
  const std::string unknown = "unknown";
  if (answer == nullptr) return {unknown, "Owner Comb " + owner + " did not return assumption evidence."};
  if (!answer->error().empty()) return {unknown, answer->error()};
  // Tested before the results, because a degraded store may hold some that no longer count.
  if (answer->storage_degraded()) {
    return {unknown, "The owner Comb's assumption store is degraded: " + answer->storage_degraded_detail()};
  }
  // Points into `answer`, which must outlive the list.
  std::vector<const api::AssumptionResult*> candidates;
  for (const api::AssumptionResult& r : answer->latest()) {
    if (r.key().kind() != api::ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE) continue;
    // A result without an observer is accepted as the owner's own; one that names another Comb is
    // dropped.
    if (!r.key().observed_by_node_id().empty() && r.key().observed_by_node_id() != owner) continue;
    candidates.push_back(&r);
  }
  if (candidates.empty()) return {unknown, "Owner Comb " + owner + " has no NAT-uplink/default-route observation."};
  const api::AssumptionResult* chosen = candidates[0];
  for (const api::AssumptionResult* c : candidates) {
    // Strictly newer, so the first of equals stays chosen. With times 100, 250 and 250 the second
    // is taken, and the next loop compares the third with it.
    if (c->last_observed_at_unix() > chosen->last_observed_at_unix()) chosen = c;
  }
  for (const api::AssumptionResult* c : candidates) {
    if (c == chosen || c->last_observed_at_unix() != chosen->last_observed_at_unix()) continue;
    // Equal times give no way to prefer one, so a different status or dependency makes the outcome
    // unknown. Two results that agree on both are accepted as duplicates.
    if (c->status() != chosen->status() || c->key().dependency_id() != chosen->key().dependency_id()) {
      return {unknown, "Owner Comb " + owner + " returned conflicting NAT observations with the same timestamp."};
    }
  }
  std::string detail = chosen->detail().empty()
                           ? "Owner Comb " + owner + " reported a NAT-uplink/default-route observation."
                           : chosen->detail();
  // Staleness is told in the text alone; the status is still the one observed.
  if (chosen->stale()) detail = "The stored observation is stale. " + detail;
  switch (chosen->status()) {
    case api::ASSUMPTION_STATUS_TRUE: return {"clear", detail};
    case api::ASSUMPTION_STATUS_FALSE: return {"blocked", detail};
    case api::ASSUMPTION_STATUS_NOT_APPLICABLE: return {"not_applicable", detail};
    default: return {unknown, detail};
  }
}

// Gathers bridge, PF and NAT observations for the owner, from this node directly or from the peer.
// It returns no error: what could not be learned stays as the default text set first, and the
// trace goes on with less evidence.
pathtrace::OwnerEvidence Server::cellPathEvidence(const managerrpc::CallContext& call, const std::string& owner,
                                                  const rep::NetworkDefinition& network) {
  pathtrace::OwnerEvidence ev;
  ev.BridgeDetail = "No bridge observation was available from owner Comb " + owner + ".";
  ev.PFDetail = "No packet-filter observation was available from owner Comb " + owner + ".";
  ev.NATStatus = "unknown";
  ev.NATDetail = "No NAT-uplink observation was available from owner Comb " + owner + ".";

  bool local = false;
  std::string address;
  // Supplies both this node's id and the peers' addresses. If it fails, the configured id can
  // still show that the owner is local, but a remote owner has no address and keeps the defaults.
  auto status = raft_->Status(call.ctx);
  if (status.ok()) {
    local = owner == status->node_id();
    for (const v1::ServerInfo& s : status->servers()) {
      if (s.id() == owner) {
        // The listed address is converted to the one where that Comb's keeperd answers, using the
        // peer port.
        address = peerKeeperdAddrOf(s.address(), peerKeeperdPort_);
        break;
      }
    }
  } else {
    local = owner == nodeID_;
  }

  // Two levels: an empty optional means the question was never asked, and a failed Result means it
  // was asked and the call failed.
  std::optional<core::Result<api::GetLocalNetworkBridgeStatusResponse>> bridge;
  std::optional<core::Result<api::HostStatsResponse>> stats;
  std::optional<core::Result<api::ListAssumptionResultsResponse>> nat;
  if (local) {
    api::GetLocalNetworkBridgeStatusRequest breq;
    breq.set_network_id(network.id());
    api::GetLocalNetworkBridgeStatusResponse b;
    (void)GetLocalNetworkBridgeStatus(call, breq, &b);  // never a call error: failures travel in error
    // Wrapped as a successful Result so that local and remote answers pass through the same Apply
    // functions, which look at the error field inside.
    bridge = b;
    api::HostStatsResponse h;
    (void)HostStats(call, {}, &h);
    stats = h;
    api::ListAssumptionResultsResponse a;
    (void)ListAssumptionResults(call, {}, &a);
    nat = a;
  } else {
    if (address.empty() || peers_ == nullptr) return ev;
    // The three run together, so a hanging owner costs one limit, not three.
    FanOut(3, [&](size_t i) {
      // Each call has its own deadline and also ends with the caller's context.
      auto [ctx, cancel] = core::WithTimeout(call.ctx, kOwnerCallLimit);
      switch (i) {
        // Each index writes its own variable, so the parallel calls need no lock. They are read
        // right after FanOut, which must therefore have finished all three.
        case 0: bridge = peers_->GetLocalNetworkBridgeStatus(PeerCall(ctx), address, network.id()); break;
        case 1: stats = peers_->HostStats(PeerCall(ctx), address); break;
        default: nat = peers_->ListAssumptionResults(PeerCall(ctx), address, {}); break;
      }
    });
  }
  if (bridge) ApplyBridge(owner, network, *bridge, &ev);
  if (stats) ApplyPF(owner, *stats, &ev);
  if (nat) ApplyNAT(owner, *nat, &ev);
  return ev;
}

// Finds the Cell and its network through the leader, adds the owner's evidence and computes the
// trace. Failures are reported in the response's error field with an OK status.
grpc::Status Server::TraceCellPath(const managerrpc::CallContext& call, const api::TraceCellPathRequest& request,
                                   api::TraceCellPathResponse* response) {
  const std::string cellID(core::TrimSpace(request.cell_id()));
  if (cellID.empty()) {
    response->set_error("cell_id is required");
    return grpc::Status::OK;
  }
  if (core::TrimSpace(request.destination()).empty()) {
    response->set_error("destination is required");
    return grpc::Status::OK;
  }
  auto vms = TraceLeaderRead(*this, call, raft_->ListVMs(call.ctx), peers_, request, response);
  // The response is already filled, either by the leader or with the error.
  if (!vms) return grpc::Status::OK;
  const rep::VMDefinition* vm = nullptr;
  for (const rep::VMDefinition& v : vms->vms()) {
    if (v.id() == cellID) {
      // Points into `vms`, which stays alive to the end of the method.
      vm = &v;
      break;
    }
  }
  if (vm == nullptr) {
    response->set_error("cell_id " + core::Quote(cellID) + " is not recognized");
    return grpc::Status::OK;
  }

  // Stays empty when the Cell names no network or names one that is not listed. The trace then
  // runs without network and evidence, and Compute judges what that means.
  std::optional<rep::NetworkDefinition> network;
  if (!vm->network_id().empty()) {
    auto nets = TraceLeaderRead(*this, call, raft_->ListNetworks(call.ctx), peers_, request, response);
    if (!nets) return grpc::Status::OK;
    for (const rep::NetworkDefinition& n : nets->networks()) {
      if (n.id() == vm->network_id()) {
        // Copied, because `nets` ends with this block while the network is used further down.
        network = n;
        break;
      }
    }
  }

  pathtrace::Input in;
  in.Cell = toPathTraceCell(*vm);
  if (network) {
    in.Net = pathtrace::Network{network->id(), network->name(), network->vlan_id(), network->subnet(),
                                network->external_gateway()};
    // A Cell not yet placed on a node has no owner to ask.
    if (!vm->node_id().empty()) in.Evidence = cellPathEvidence(call, vm->node_id(), *network);
  }
  // Passed on as it was given; the trimming above served only to refuse a blank one.
  in.Destination = request.destination();
  in.Protocol = request.protocol();
  in.Port = request.port();

  *response->mutable_cell() = fromInternalVM(*vm);
  if (network) *response->mutable_network() = fromInternalNetwork(*network);
  // Cell and network are in the response by now, so a failed computation still returns them next
  // to its error.
  auto result = pathtrace::Compute(in);
  if (!result.ok()) {
    response->set_error(result.error().message());
    return grpc::Status::OK;
  }
  response->set_status(TraceStatus(result->Status));
  response->set_summary(result->Summary);
  for (const pathtrace::Step& s : result->Steps) {
    api::PathTraceStep* out = response->add_steps();
    out->set_stage(s.Stage);
    // Each step has its own status, translated by the same table as the overall one.
    out->set_status(TraceStatus(s.Status));
    out->set_summary(s.Summary);
    out->set_evidence(s.Evidence);
    out->set_explanation(s.Explanation);
  }
  response->set_non_atomic(result->NonAtomic);
  response->set_active_probe(result->ActiveProbe);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
