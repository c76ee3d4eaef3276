/*
 * Runs the cell trace through a Server built on a scripted raft client and a scripted peer
 * forwarder, then checks the two helpers that turn stored records into trace terms. A test sets
 * the Fixture's VMs, networks or scripted answers, calls Trace, and compares the response with the
 * peer calls that were recorded. The scripts are read when the server calls them, so a test can
 * change an answer between two traces on one Fixture. Recorded calls are not cleared between
 * traces, so a check on them covers everything since the Fixture was built.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace trace_handlers_test {

namespace api = ::varnel::rpc::v1;
namespace rep = ::varnel::internal::v1;

// The follower test scripts this text as the VM list's refusal and expects it back unchanged when
// no forward succeeds.
constexpr char kNotLeader[] = "raft: this node is not the leader";

// The owner Comb's answers, and the calls made to it.
struct OwnerPeer : testing::UnscriptedPeerForwarder {
  // Guards the append in Note, should the server ask its peers from more than one thread. Tests
  // read the list without the lock, so they must do so only after the trace has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  // The three owner answers start as empty successes, so a test scripts just the one it is about.
  // Empty host stats carry neither a packet-filter figure nor an error.
  core::Result<api::GetLocalNetworkBridgeStatusResponse> bridge = api::GetLocalNetworkBridgeStatusResponse();
  core::Result<api::HostStatsResponse> stats = api::HostStatsResponse();
  core::Result<api::ListAssumptionResultsResponse> nat = api::ListAssumptionResultsResponse();
  // Starts as an error, unlike the others: a test that expects a leader's answer has to script
  // one.
  core::Result<api::TraceCellPathResponse> trace = core::Error::New("unscripted");

  void Note(const std::string& what, const PeerCall& call, const std::string& address) {
    std::lock_guard lock(mu);
    calls.push_back(what + " " + address + (call.forwarded ? " marked" : ""));
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(const PeerCall& c,
                                                                                     const std::string& a,
                                                                                     const std::string& id) override {
    // The network id becomes part of the entry, which lets a test prove which network the owner
    // was asked about. The other calls record no request contents.
    Note("GetLocalNetworkBridgeStatus(" + id + ")", c, a);
    return bridge;
  }
  core::Result<api::HostStatsResponse> HostStats(const PeerCall& c, const std::string& a) override {
    Note("HostStats", c, a);
    return stats;
  }
  core::Result<api::ListAssumptionResultsResponse> ListAssumptionResults(
      const PeerCall& c, const std::string& a, const api::ListAssumptionResultsRequest&) override {
    Note("ListAssumptionResults", c, a);
    return nat;
  }
  core::Result<api::TraceCellPathResponse> TraceCellPath(const PeerCall& c, const std::string& a,
                                                         const api::TraceCellPathRequest&) override {
    Note("TraceCellPath", c, a);
    return trace;
  }
};

rep::VMDefinition VM(const std::string& id, const std::string& node, const std::string& network) {
  rep::VMDefinition vm;
  vm.set_id(id);
  vm.set_name("web");
  vm.set_node_id(node);
  vm.set_network_id(network);
  vm.set_desired_state(rep::VM_STATE_RUNNING);
  vm.set_phase(rep::VM_PHASE_READY);
  vm.set_ip_address("10.20.0.5");
  vm.set_mac_address("02:00:00:00:00:01");
  return vm;
}

// The server keeps pointers to raft and peers, and the scripts capture this, so a Fixture must
// stay where it was built. The server is declared after both fakes and is therefore destroyed
// before them.
struct Fixture {
  testing::FakeRaftClient raft;
  OwnerPeer peers;
  std::unique_ptr<Server> server;
  std::vector<rep::VMDefinition> vms;
  std::vector<rep::NetworkDefinition> networks;
  // Counts reads through listNetworks only; a read through listNetworksLocal leaves it unchanged.
  int networkReads = 0;

  explicit Fixture(bool withPeers = true) {
    // Copies vms on each call, so a test can fill the vector after the server exists and the next
    // trace sees it.
    raft.listVMs = [this] {
      rep::ListVMsResponse r;
      for (const auto& v : vms) *r.add_vms() = v;
      return core::Result<rep::ListVMsResponse>(r);
    };
    raft.listNetworks = [this] {
      ++networkReads;
      rep::ListNetworksResponse r;
      for (const auto& n : networks) *r.add_networks() = n;
      return core::Result<rep::ListNetworksResponse>(r);
    };
    // This node is comb-a and the one remote Comb is comb-b. The addresses carry raft's port 7000,
    // while the tests expect peer calls at port 17700, so the server has to swap the port.
    raft.status = [] {
      rep::StatusResponse s;
      s.set_node_id("comb-a");
      auto* a = s.add_servers();
      a->set_id("comb-a");
      a->set_address("10.0.0.1:7000");
      auto* b = s.add_servers();
      b->set_id("comb-b");
      b->set_address("10.0.0.2:7000");
      return core::Result<rep::StatusResponse>(s);
    };
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb-a";
    // A null forwarder stands for a keeperd with no way to reach its peers; the tests then expect
    // a trace or a refusal, not a failed call.
    deps.peers = withPeers ? &peers : nullptr;
    server = NewServer(std::move(deps));
    rep::NetworkDefinition n;
    n.set_id("net-1");
    n.set_name("lan");
    n.set_vlan_id(5);
    n.set_subnet("10.20.0.0/24");
    n.set_bridge_name("br5");
    networks.push_back(n);
  }

  // The gRPC status must be OK even when the trace is refused, because refusals travel in the
  // response's error field. Tests therefore look at error() on the returned message.
  api::TraceCellPathResponse Trace(const std::string& cell, const std::string& dest = "1.1.1.1") {
    api::TraceCellPathRequest req;
    req.set_cell_id(cell);
    req.set_destination(dest);
    api::TraceCellPathResponse out;
    EXPECT_TRUE(server->TraceCellPath({}, req, &out).ok());
    return out;
  }
};

// Returns the first step with that stage, or null when there is none. The pointer leads into r, so
// the response must be a named variable that outlives its use.
const api::PathTraceStep* Step(const api::TraceCellPathResponse& r, const std::string& stage) {
  for (const auto& s : r.steps()) {
    if (s.stage() == stage) return &s;
  }
  return nullptr;
}

// The cell id is checked before the destination, and values made only of blanks count as missing.
TEST(TraceCellPath, Refusals) {
  Fixture f;
  f.vms = {VM("vm-1", "comb-b", "")};
  EXPECT_EQ(f.Trace("  ").error(), "cell_id is required");
  EXPECT_EQ(f.Trace("vm-1", " \t").error(), "destination is required");
  // A jail's id names no VM; the quoted id is the trimmed one.
  EXPECT_EQ(f.Trace(" jail-1 ").error(), "cell_id \"jail-1\" is not recognized");

  f.raft.listVMs = [] { return core::Result<rep::ListVMsResponse>(core::Error::New("tallyd gone")); };
  api::TraceCellPathResponse gone = f.Trace("vm-1");
  api::TraceCellPathResponse only;
  only.set_error("tallyd gone");
  // Comparing the serialized bytes proves that nothing but the error is set, which a check of
  // error() alone would miss.
  EXPECT_EQ(gone.SerializeAsString(), only.SerializeAsString());
}

// The owner comb-b has an address in Status and the forwarder is present, so it is the empty
// network id alone that keeps the peers from being asked.
TEST(TraceCellPath, AVMWithoutANetworkIsTracedWithoutOwnerCalls) {
  Fixture f;
  f.vms = {VM("vm-1", "comb-b", "")};
  api::TraceCellPathResponse r = f.Trace(" vm-1 ");
  ASSERT_EQ(r.error(), "");
  std::vector<std::string> stages;
  for (const auto& s : r.steps()) stages.push_back(s.stage());
  // The whole list is compared, so both the order of the stages and the absence of bridge and NAT
  // steps are fixed here.
  EXPECT_EQ(stages, (std::vector<std::string>{"Cell", "Tap attachment", "Virtual interface", "Destination response"}));
  EXPECT_EQ(r.cell().id(), "vm-1");
  EXPECT_FALSE(r.has_network());
  EXPECT_TRUE(r.non_atomic());
  EXPECT_FALSE(r.active_probe());
  EXPECT_EQ(Step(r, "Destination response")->status(), api::PATH_TRACE_STATUS_NOT_APPLICABLE);
  // With no network id on the VM, the network list is not even read.
  EXPECT_EQ(f.networkReads, 0);
  EXPECT_TRUE(f.peers.calls.empty());

  // An IPv6 destination is the trace's refusal, with the Cell filled.
  api::TraceCellPathResponse v6 = f.Trace("vm-1", "::1");
  EXPECT_EQ(v6.error(), "IPv6 destinations are not supported in Cell Path Trace v1");
  EXPECT_EQ(v6.cell().id(), "vm-1");
  EXPECT_TRUE(v6.steps().empty());
}

TEST(TraceCellPath, AMissingNetworkOrOwnerMakesNoOwnerCall) {
  Fixture f;
  // vm-1 has a reachable owner but names a network that is not in the list; vm-2 has a listed
  // network but no owner. Each lacks one of the two things an owner call needs.
  f.vms = {VM("vm-1", "comb-b", "net-gone"), VM("vm-2", "", "net-1")};
  api::TraceCellPathResponse gone = f.Trace("vm-1");
  // A dangling network reference is a finding within the trace, not a refusal of it.
  EXPECT_EQ(gone.error(), "");
  EXPECT_FALSE(gone.has_network());
  bool notFound = false;
  for (const auto& s : gone.steps()) notFound = notFound || s.summary() == "Referenced managed network was not found";
  EXPECT_TRUE(notFound);

  // Without an owner the evidence is empty: the bridge is unknown and nothing explains it.
  api::TraceCellPathResponse ownerless = f.Trace("vm-2");
  EXPECT_EQ(ownerless.network().id(), "net-1");
  const api::PathTraceStep* bridge = Step(ownerless, "Owner-Comb bridge");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->status(), api::PATH_TRACE_STATUS_UNKNOWN);
  EXPECT_EQ(bridge->explanation(), "");
  EXPECT_TRUE(f.peers.calls.empty());
}

TEST(TraceCellPath, ARemoteOwnerIsAskedThreeThingsAtItsKeeperd) {
  Fixture f;
  f.vms = {VM("vm-1", "comb-b", "net-1")};
  api::GetLocalNetworkBridgeStatusResponse bridge;
  bridge.set_bridge_status("up");
  f.peers.bridge = bridge;
  api::HostStatsResponse stats;
  stats.add_errors("memory: unreadable");
  // Placed second on purpose of the check below: code that reported just the first host error
  // would show the memory text and fail to show this one.
  stats.add_errors("pf: pfctl(8) failed: permission denied");
  f.peers.stats = stats;
  f.peers.nat = core::Error::New("connection refused");
  api::TraceCellPathResponse r = f.Trace("vm-1");
  // One owner question has failed, yet the trace as a whole succeeds; the failure shows up only as
  // evidence in a step.
  ASSERT_EQ(r.error(), "");
  // Sorting makes the comparison independent of the order in which the three questions arrive. The
  // entries also lack " marked", so these calls do not have the forwarded flag set.
  std::sort(f.peers.calls.begin(), f.peers.calls.end());
  EXPECT_EQ(f.peers.calls, (std::vector<std::string>{"GetLocalNetworkBridgeStatus(net-1) 10.0.0.2:17700",
                                                     "HostStats 10.0.0.2:17700",
                                                     "ListAssumptionResults 10.0.0.2:17700"}));
  // Joins the texts of all steps, so the checks below hold whichever step carries the sentence.
  std::string all;
  for (const auto& s : r.steps()) all += s.stage() + "|" + s.evidence() + "|" + s.explanation() + "\n";
  EXPECT_NE(all.find("pf: pfctl(8) failed: permission denied"), std::string::npos) << all;
  EXPECT_NE(all.find("Owner Comb comb-b reported br5 as up."), std::string::npos) << all;

  // With PF known and enabled the NAT evidence decides the route step.
  api::HostStatsResponse enabled;
  // The earlier stats had errors and no pf message. This answer sets pf, while the assumption
  // query still fails as scripted above.
  enabled.mutable_pf()->set_enabled(true);
  f.peers.stats = enabled;
  r = f.Trace("vm-1");
  const api::PathTraceStep* nat = Step(r, "Route and NAT");
  ASSERT_NE(nat, nullptr);
  EXPECT_EQ(nat->status(), api::PATH_TRACE_STATUS_UNKNOWN);
  // The scripted "connection refused" reappears behind a prefix that names the failed query.
  EXPECT_EQ(nat->explanation(), "Assumption query failed: connection refused");
}

// The first round has a forwarder but an owner, comb-z, that Status does not list. The second has
// the listed comb-b but no forwarder. Both must give the same sentence and no recorded call.
TEST(TraceCellPath, AnOwnerWithoutAnAddressOrPeerClientIsNotAsked) {
  for (bool withPeers : {true, false}) {
    Fixture f(withPeers);
    f.vms = {VM("vm-1", withPeers ? "comb-z" : "comb-b", "net-1")};
    api::TraceCellPathResponse r = f.Trace("vm-1");
    ASSERT_EQ(r.error(), "");
    std::string all;
    for (const auto& s : r.steps()) all += s.evidence() + "|" + s.explanation() + "\n";
    const std::string owner = withPeers ? "comb-z" : "comb-b";
    EXPECT_NE(all.find("No packet-filter observation was available from owner Comb " + owner + "."),
              std::string::npos)
        << all;
    EXPECT_TRUE(f.peers.calls.empty());
  }
}

TEST(TraceCellPath, ALocalOwnerIsAnsweredByThisCombsOwnHandlers) {
  Fixture f;
  f.vms = {VM("vm-1", "comb-a", "net-1")};
  // The Fixture scripts only listNetworks. This gives the local read the same net-1, so the
  // handlers on this Comb and the trace see one network.
  f.raft.listNetworksLocal = [&f] {
    rep::ListNetworksResponse r;
    *r.add_networks() = f.networks[0];
    return core::Result<rep::ListNetworksResponse>(r);
  };
  api::TraceCellPathResponse r = f.Trace("vm-1");
  ASSERT_EQ(r.error(), "");
  EXPECT_TRUE(f.peers.calls.empty());
  std::string all;
  for (const auto& s : r.steps()) all += s.evidence() + "|" + s.explanation() + "\n";
  // Without a packet-filter figure of its own the local HostStats reports pf disabled.
  EXPECT_NE(all.find("Owner Comb comb-a reported PF disabled."), std::string::npos) << all;

  // tallyd's Status failing: the owner is recognised by this keeperd's own id.
  f.raft.status = [] { return core::Result<rep::StatusResponse>(core::Error::New("status down")); };
  EXPECT_EQ(f.Trace("vm-1").error(), "");
  EXPECT_TRUE(f.peers.calls.empty());
}

TEST(TraceCellPath, AFollowerForwardsToTheLeadersKeeperd) {
  Fixture f;
  f.raft.listVMs = [] {
    rep::ListVMsResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("10.0.0.9:7000");
    return core::Result<rep::ListVMsResponse>(r);
  };
  api::TraceCellPathResponse leaders;
  leaders.set_summary("from the leader");
  f.peers.trace = leaders;
  api::TraceCellPathResponse got = f.Trace("vm-1");
  // The leader's answer must pass through byte for byte, with nothing added by the follower.
  EXPECT_EQ(got.SerializeAsString(), leaders.SerializeAsString());
  // The single marked entry shows that the forward sets the forwarded flag and that the follower
  // asks no owner itself.
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"TraceCellPath 10.0.0.9:17700 marked"});

  // A failed forward is not reported: tallyd's refusal and the hint, nothing else.
  f.peers.trace = core::Error::New("down");
  api::TraceCellPathResponse failed = f.Trace("vm-1");
  api::TraceCellPathResponse want;
  want.set_error(kNotLeader);
  want.set_leader_hint("10.0.0.9:7000");
  EXPECT_EQ(failed.SerializeAsString(), want.SerializeAsString());

  Fixture alone(false);
  // The copied script captures nothing, so it does not tie this Fixture to the other one. Without
  // a forwarder the answer must equal that of a failed forward.
  alone.raft.listVMs = f.raft.listVMs;
  EXPECT_EQ(alone.Trace("vm-1").SerializeAsString(), want.SerializeAsString());
}

// Builds a row of the kind the evidence function looks for. An empty observer is accepted as the
// owner's own row, as is the owner's id; another id rules the row out.
api::AssumptionResult NAT(api::AssumptionStatus status, int64_t at, const std::string& dep = "",
                          const std::string& by = "") {
  api::AssumptionResult r;
  r.mutable_key()->set_kind(api::ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE);
  r.mutable_key()->set_dependency_id(dep);
  r.mutable_key()->set_observed_by_node_id(by);
  r.set_status(status);
  r.set_last_observed_at_unix(at);
  return r;
}

// The latest timestamp among the owner's NAT rows decides. FALSE at 4 and TRUE at 6 give "clear",
// but TRUE and FALSE both at 5 conflict and give "unknown". Equal times are harmless when status
// and dependency also agree, and a disagreement with an older row is ignored.
TEST(PathTraceNATEvidence, Table) {
  const std::string conflict = "Owner Comb o returned conflicting NAT observations with the same timestamp.";
  auto Answer = [](std::vector<api::AssumptionResult> rows) {
    api::ListAssumptionResultsResponse a;
    for (auto& r : rows) *a.add_latest() = r;
    return a;
  };
  api::ListAssumptionResultsResponse withError;
  withError.set_error("store unreadable");
  api::ListAssumptionResultsResponse degraded;
  degraded.set_storage_degraded(true);
  degraded.set_storage_degraded_detail("disk full");
  api::AssumptionResult described = NAT(api::ASSUMPTION_STATUS_FALSE, 5);
  described.set_detail("no default route");
  api::AssumptionResult stale = NAT(api::ASSUMPTION_STATUS_UNKNOWN, 5);
  stale.set_stale(true);
  stale.set_detail("uplink owns the route");
  api::AssumptionResult staleTrue = NAT(api::ASSUMPTION_STATUS_TRUE, 5);
  staleTrue.set_stale(true);
  // Time 9 would make this row the newest, so the "no candidate" case shows that the kind is
  // filtered and not merely outvoted.
  api::AssumptionResult otherKind = NAT(api::ASSUMPTION_STATUS_TRUE, 9);
  otherKind.mutable_key()->set_kind(api::ASSUMPTION_KIND_UNSPECIFIED);

  struct Case {
    std::string name;
    // An empty optional is passed to the function as a null pointer, the case where the owner gave
    // no answer at all; an answer with an error inside is a separate case.
    std::optional<api::ListAssumptionResultsResponse> answer;
    std::string status, detail;
  } cases[] = {
      {"no answer", std::nullopt, "unknown", "Owner Comb o did not return assumption evidence."},
      {"answer error", withError, "unknown", "store unreadable"},
      {"degraded", degraded, "unknown", "The owner Comb's assumption store is degraded: disk full"},
      {"no candidate", Answer({otherKind, NAT(api::ASSUMPTION_STATUS_TRUE, 9, "", "someone-else")}), "unknown",
       "Owner Comb o has no NAT-uplink/default-route observation."},
      {"newest wins", Answer({NAT(api::ASSUMPTION_STATUS_FALSE, 4), NAT(api::ASSUMPTION_STATUS_TRUE, 6, "", "o")}),
       "clear", "Owner Comb o reported a NAT-uplink/default-route observation."},
      {"same time, status differs", Answer({NAT(api::ASSUMPTION_STATUS_TRUE, 5), NAT(api::ASSUMPTION_STATUS_FALSE, 5)}),
       "unknown", conflict},
      {"same time, dependency differs",
       Answer({NAT(api::ASSUMPTION_STATUS_TRUE, 5, "em0"), NAT(api::ASSUMPTION_STATUS_TRUE, 5, "em1")}), "unknown",
       conflict},
      {"same time, same status and dependency",
       Answer({NAT(api::ASSUMPTION_STATUS_TRUE, 5, "em0"), NAT(api::ASSUMPTION_STATUS_TRUE, 5, "em0")}), "clear",
       "Owner Comb o reported a NAT-uplink/default-route observation."},
      {"an older disagreement does not conflict",
       Answer({NAT(api::ASSUMPTION_STATUS_TRUE, 4), NAT(api::ASSUMPTION_STATUS_NOT_APPLICABLE, 5)}), "not_applicable",
       "Owner Comb o reported a NAT-uplink/default-route observation."},
      {"detail", Answer({described}), "blocked", "no default route"},
      // A stale result reads UNKNOWN in its status, so the trace says "unknown", with the prefix.
      {"stale", Answer({stale}), "unknown", "The stored observation is stale. uplink owns the route"},
      {"stale but true", Answer({staleTrue}), "clear",
       "The stored observation is stale. Owner Comb o reported a NAT-uplink/default-route observation."},
  };
  for (const auto& c : cases) {
    auto [status, detail] = pathTraceNATEvidence("o", c.answer ? &*c.answer : nullptr);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
}

// A state or phase without a word of its own becomes an empty string: RESTARTING as a desired
// state and STOPPED as a phase both do, just like the unspecified values.
TEST(ToPathTraceCell, StatesPhasesAndRules) {
  struct Case {
    rep::VMState state;
    rep::VMPhase phase;
    std::string wantState, wantPhase;
  } cases[] = {
      {rep::VM_STATE_STOPPED, rep::VM_PHASE_CREATING, "stopped", "creating"},
      {rep::VM_STATE_RUNNING, rep::VM_PHASE_READY, "running", "ready"},
      {rep::VM_STATE_DELETING, rep::VM_PHASE_DELETING, "deleting", "deleting"},
      {rep::VM_STATE_RESTARTING, rep::VM_PHASE_ERROR, "", "error"},
      {rep::VM_STATE_UNSPECIFIED, rep::VM_PHASE_STOPPED, "", ""},
      {rep::VM_STATE_RUNNING, rep::VM_PHASE_UNSPECIFIED, "running", ""},
  };
  for (const auto& c : cases) {
    // The helper presets RUNNING and READY, so both fields are overwritten for every row.
    rep::VMDefinition vm = VM("vm-1", "n", "net");
    vm.set_desired_state(c.state);
    vm.set_phase(c.phase);
    pathtrace::Cell cell = toPathTraceCell(vm);
    EXPECT_EQ(cell.DesiredState, c.wantState);
    EXPECT_EQ(cell.Phase, c.wantPhase);
  }
  rep::VMDefinition vm = VM("vm-1", "n", "net");
  auto* r1 = vm.add_firewall_rules();
  r1->set_direction("out");
  r1->set_action("pass");
  r1->set_protocol("tcp");
  r1->set_port_range("443");
  // Priority 9 is stored ahead of priority 1, so a conversion that sorted by priority would swap
  // the two rules and fail below.
  r1->set_priority(9);
  auto* r2 = vm.add_firewall_rules();
  r2->set_direction("out");
  r2->set_action("block");
  r2->set_priority(1);
  vm.set_firewall_paused(true);
  pathtrace::Cell cell = toPathTraceCell(vm);
  ASSERT_EQ(cell.Rules.size(), 2u);
  EXPECT_EQ(cell.Rules[0].PortRange, "443");  // stored order, not priority order
  EXPECT_EQ(cell.Rules[1].Action, "block");
  EXPECT_TRUE(cell.FirewallPaused);
  EXPECT_EQ(cell.MACAddress, "02:00:00:00:00:01");
}

}  // namespace trace_handlers_test
}  // namespace varnel::manager
