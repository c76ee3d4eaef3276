/*
 * Runs one pass of checks on a node's surroundings and stores what it saw. RunOnce reads the Raft
 * status, which gives the peers and their addresses, then judges the peers, the NAT uplink and the
 * replicas of local VMs in turn. The steps share a Pass, which collects the results and remembers
 * each peer answer, so the replica step can reuse calls made by the peer step. Small classifying
 * functions turn an answer or error into a status, reason code and detail. The results are written
 * in one append at the end.
 */
#include "internal/assumecheck/assumecheck.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"

namespace varnel::assumecheck {
namespace {

using assumptions::Key;
using assumptions::Result;

constexpr char kNoPeers[] = "no peer forwarding configured on this node";

// For details that carry text from elsewhere, such as a peer's error message, whose length is not
// known here.
Outcome Clamped(std::string status, std::string reason, std::string_view detail) {
  return {std::move(status), std::move(reason), assumptions::ClampDetail(detail)};
}

Outcome PeersNotConfigured() { return {assumptions::kStatusUnknown, "peers_not_configured", kNoPeers}; }

// A call's answer or its error, kept for the rest of the pass so that each question goes to a
// peer once however many results need it.
template <class Answer>
using Cached = core::Result<Answer>;

// What one pass shares between its steps.
struct Pass {
  const Checker& checker;
  core::Context ctx;
  // Read once at the start, so all results of a pass carry the same time however long its calls
  // take.
  assumptions::Time now;
  std::map<std::string, Cached<rpc::v1::HostStatsResponse>> hostStats;
  std::map<std::pair<std::string, std::string>, Cached<rpc::v1::GetLocalNetworkBridgeStatusResponse>> bridges;
  std::vector<Result> results;

  // Failures are cached too, so an unresponsive peer costs one wait here even if many VMs have
  // replicas on it. The returned reference stays valid while later entries are added, because
  // std::map does not move its elements.
  const Cached<rpc::v1::HostStatsResponse>& HostStatsOf(const std::string& address) {
    auto it = hostStats.find(address);
    if (it == hostStats.end()) {
      auto [call, cancel] = core::WithTimeout(ctx, kPeerCallLimit);
      it = hostStats.emplace(address, checker.Peers->HostStats(call, address)).first;
    }
    return it->second;
  }

  // The key needs both parts: one peer can hold bridges for several networks, and the same network
  // exists on several peers.
  const Cached<rpc::v1::GetLocalNetworkBridgeStatusResponse>& BridgeOf(const std::string& address,
                                                                      const std::string& network) {
    auto key = std::make_pair(address, network);
    auto it = bridges.find(key);
    if (it == bridges.end()) {
      auto [call, cancel] = core::WithTimeout(ctx, kPeerCallLimit);
      it = bridges.emplace(key, checker.Peers->GetLocalNetworkBridgeStatus(call, address, network)).first;
    }
    return it->second;
  }

  // Stamps the observing node and the time, so callers leave ObservedByNodeID unset. The key is
  // taken by value because ReplicaChecks still uses its own copy afterwards.
  void Add(Key key, Outcome o) {
    key.ObservedByNodeID = checker.NodeID;
    results.push_back(Result{std::move(key), std::move(o.status), std::move(o.reasonCode), std::move(o.detail), now});
  }
};

// SubjectID stays unset: the subject is the observing node itself, which Add records.
Key NodeKey(const char* kind, std::string dependency) {
  Key k;
  k.Kind = kind;
  k.SubjectKind = "node";
  k.DependencyID = std::move(dependency);
  return k;
}

// One HostStats answer yields two rows per peer. When Peers is null, err stays empty and would
// read as success, so the flag passed beside it must be what decides.
void PeerChecks(Pass& pass, const internal::v1::StatusResponse& status) {
  const Checker& c = pass.checker;
  for (const auto& server : status.servers()) {
    if (server.id() == c.NodeID) continue;
    core::Error err;
    if (c.Peers != nullptr) err = pass.HostStatsOf(c.PeerKeeperdAddr(server.address())).error();
    pass.Add(NodeKey(kPeerManagerRPCSucceeded, server.id()), ClassifyPeerRPC(c.Peers != nullptr, err));
    pass.Add(NodeKey(kPeerSecurityPathAccepted, server.id()),
             ClassifySecurityPath(c.Peers != nullptr, c.PeerTLSConfigured, c.PeerAuthKeyConfigured, err));
  }
}

// Compares the default route's interface with the configured uplink, allowing for a bridge between
// them. With uplink em0 and the route via bridge0, the result is true if em0 is a member of
// bridge0 and false if it is not.
Outcome UplinkOutcome(Pass& pass) {
  const Checker& c = pass.checker;
  // Returning before Route or Bridges is touched is what lets both be null on a node without an
  // uplink.
  if (c.Uplink.empty()) {
    return {assumptions::kStatusNotApplicable, "uplink_not_configured", "this node is not running managed-network NAT"};
  }
  auto route = c.Route->DefaultRouteInterface(pass.ctx);
  if (!route.ok()) return Clamped(assumptions::kStatusUnknown, "route_check_failed", route.error().message());
  if (!route->found) return {assumptions::kStatusFalse, "no_default_route", "this node has no default route at all"};
  const std::string& via = route->interface;
  if (via == c.Uplink) return {assumptions::kStatusTrue, "", ""};
  const std::string mismatch =
      fmt::format("default route is via {}, not the configured uplink {}", core::Quote(via), core::Quote(c.Uplink));
  auto bridge = c.Bridges->BridgeMembers(pass.ctx, via);
  // Unknown rather than false, because the interface may still be a bridge that holds the uplink.
  if (!bridge.ok()) {
    return Clamped(assumptions::kStatusUnknown, "bridge_membership_unknown",
                   fmt::format("{}; cannot read {}'s bridge membership to tell a bridged uplink from a mismatch: {}",
                               mismatch, core::Quote(via), bridge.error().message()));
  }
  if (!bridge->isBridge) return {assumptions::kStatusFalse, "uplink_mismatch", mismatch};
  for (const std::string& m : bridge->members) {
    if (m == c.Uplink) {
      return {assumptions::kStatusTrue, "",
              fmt::format("default route is via {}, a bridge with the configured uplink {} attached as a member",
                          core::Quote(via), core::Quote(c.Uplink))};
    }
  }
  return Clamped(assumptions::kStatusFalse, "uplink_mismatch",
                 fmt::format("{}; {} is a bridge and does not have {} attached as a member", mismatch,
                             core::Quote(via), core::Quote(c.Uplink)));
}

Outcome BhyveOutcome(const Cached<rpc::v1::HostStatsResponse>& stats) {
  if (!stats.ok()) return Clamped(assumptions::kStatusUnknown, "observation_failed", stats.error().message());
  if (stats->bhyve_configured()) return {assumptions::kStatusTrue, "", ""};
  return {assumptions::kStatusFalse, "bhyve_not_configured",
          "replica node's keeperd was not started with -bhyve-bootrom"};
}

// Failure can arrive in two ways, as a failed call or as error text inside a successful answer,
// and both must be ruled out before the status is read. A status other than "up" or "down" counts
// as unknown, not as down.
Outcome BridgeOutcome(const Cached<rpc::v1::GetLocalNetworkBridgeStatusResponse>& answer) {
  if (!answer.ok()) return Clamped(assumptions::kStatusUnknown, "observation_failed", answer.error().message());
  if (!answer->error().empty()) return Clamped(assumptions::kStatusUnknown, "bridge_status_unknown", answer->error());
  if (answer->bridge_status() == "up") return {assumptions::kStatusTrue, "", ""};
  if (answer->bridge_status() == "down") return {assumptions::kStatusFalse, "bridge_down", "bridge exists but is not up"};
  return {assumptions::kStatusUnknown, "bridge_status_unknown",
          "underlying signal can't distinguish \"no VLAN support there\" from \"not yet created\""};
}

// Returns an error only when the VM list cannot be read, and then before any row is added. Trouble
// with a single replica becomes a result instead.
core::Error ReplicaChecks(Pass& pass, const std::map<std::string, std::string>& addresses) {
  const Checker& c = pass.checker;
  auto listed = c.Raft->ListVMsLocal(pass.ctx);
  if (!listed.ok()) return core::Wrap("assumecheck: listing VMs", listed.error());
  if (!listed->error().empty()) return core::Error::New("assumecheck: listing VMs: " + listed->error());
  for (const auto& vm : listed->vms()) {
    // Only VMs that this node owns and that name a replica node are checked.
    if (vm.node_id() != c.NodeID || vm.replica_node_id().empty()) continue;
    Key bhyve;
    bhyve.Kind = kReplicaBhyveConfigured;
    bhyve.SubjectKind = "vm";
    bhyve.SubjectID = vm.id();
    bhyve.DependencyID = vm.replica_node_id();
    // Stays empty for a VM without a network, which then gets no bridge row.
    std::optional<Key> bridge;
    if (!vm.network_id().empty()) {
      bridge = bhyve;
      bridge->Kind = kReplicaNetworkBridgeUp;
      bridge->Qualifier = vm.network_id();
    }
    auto addr = addresses.find(vm.replica_node_id());
    // Without an address or a peer client no call is possible, yet the rows are still written as
    // unknown. Missing membership is reported first when both are lacking.
    if (addr == addresses.end() || c.Peers == nullptr) {
      const Outcome fixed = addr == addresses.end()
                                ? Outcome{assumptions::kStatusUnknown, "replica_node_unknown",
                                          "replica node not found in current raft membership"}
                                : PeersNotConfigured();
      pass.Add(bhyve, fixed);
      if (bridge) pass.Add(*bridge, fixed);
      continue;
    }
    pass.Add(bhyve, BhyveOutcome(pass.HostStatsOf(addr->second)));
    if (bridge) pass.Add(*bridge, BridgeOutcome(pass.BridgeOf(addr->second, vm.network_id())));
  }
  return core::Error();
}

}  // namespace

// Any failed call makes this kind false, including a rejected login, since the question is whether
// the call succeeded. The code only selects the reason.
Outcome ClassifyPeerRPC(bool peersConfigured, const core::Error& err) {
  if (!peersConfigured) return PeersNotConfigured();
  if (!err) return {assumptions::kStatusTrue, "", ""};
  switch (err.StatusCode()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return Clamped(assumptions::kStatusFalse, "deadline_exceeded", err.message());
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return Clamped(assumptions::kStatusFalse, "authentication_rejected", err.message());
    case grpc::StatusCode::UNAVAILABLE:
      return Clamped(assumptions::kStatusFalse, "connection_refused", err.message());
    default:
      return Clamped(assumptions::kStatusFalse, "observation_failed", err.message());
  }
}

// Stricter about blame than ClassifyPeerRPC: a peer that is unavailable makes that kind false but
// this one unknown, since the call never tested the credentials. Only a permission or
// authentication refusal gives false.
Outcome ClassifySecurityPath(bool peersConfigured, bool tls, bool key, const core::Error& err) {
  // Tested before peersConfigured, so a node with neither TLS nor a key reports not applicable
  // even when it has no peer client.
  if (!tls && !key) {
    return {assumptions::kStatusNotApplicable, "auth_not_configured",
            "no TLS or API key configured for peer calls on this node"};
  }
  if (!peersConfigured) return PeersNotConfigured();
  if (!err) {
    return Clamped(assumptions::kStatusTrue, "",
                   fmt::format("call accepted over the configured {} security path; this does not confirm the peer "
                               "enforces it",
                               tls ? "TLS" : "plaintext"));
  }
  const int code = err.StatusCode();
  if (code == grpc::StatusCode::PERMISSION_DENIED || code == grpc::StatusCode::UNAUTHENTICATED) {
    return Clamped(assumptions::kStatusFalse, "authentication_rejected", err.message());
  }
  return Clamped(assumptions::kStatusUnknown, "observation_failed",
                 "call failed before the security path could be evaluated: " + err.message());
}

core::Error Checker::RunOnce(const core::Context& parent) const {
  // The checks run under ctx, but the test before storing looks at parent. A pass that merely
  // exceeds RunDeadline therefore still stores its results, with the cut-off calls recorded as
  // failures.
  auto [ctx, cancel] = core::WithTimeout(parent, RunDeadline);
  core::Clock& clock = Clock != nullptr ? *Clock : core::SystemClock();
  Pass pass{*this, ctx, clock.Now(), {}, {}, {}};
  std::vector<std::string> failures;

  auto status = Raft->Status(ctx);
  std::map<std::string, std::string> addresses;
  if (!status.ok()) {
    failures.push_back(core::Wrap("assumecheck: raft status", status.error()).message());
  } else {
    // Filled for all servers before any check runs; ReplicaChecks looks up replica nodes here by
    // id.
    for (const auto& server : status->servers()) addresses[server.id()] = PeerKeeperdAddr(server.address());
    PeerChecks(pass, *status);
  }
  {
    Key uplink = NodeKey(kNATUplinkDefaultRoute, Uplink);
    pass.Add(std::move(uplink), UplinkOutcome(pass));
  }
  // Without a status the address map is empty, and running this step would mark every replica node
  // as missing from the membership.
  if (status.ok()) {
    if (core::Error err = ReplicaChecks(pass, addresses)) failures.push_back(err.message());
  }
  // Calls cut short because keeperd is shutting down observed nothing about the peers: storing
  // them would record every peer as failing.
  if (core::Error err = parent.Err()) return core::Wrap("assumecheck", err);
  // Results are stored even if an earlier step failed; that failure is still returned below.
  if (!pass.results.empty()) {
    if (core::Error err = Store->Append(pass.results, HeartbeatInterval, HistoryLimit, HistoryMaxAge)) {
      failures.push_back(core::Wrap("assumecheck: persisting results", err).message());
    }
  }
  if (failures.empty()) return core::Error();
  return core::Error::New(core::Join(failures, "\n"));
}

}  // namespace varnel::assumecheck
