// How long the diagnostic calls wait on Combs that never answer: a Cell path trace whose owner
// hangs, beside the one 3 s limit its three owner calls share, and a node failure what-if over a
// Colony of N members that all hang, beside the 3 s per probe its calls in turn add up to. Every
// hanging call ends at its own limit, so the figures are what an operator waits in the worst case.
//
// Usage: diagnostic_latency_bench [MEMBERS ...]   (default 2 4)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace {

using namespace varnel;
namespace api = ::varnel::rpc::v1;
namespace rep = ::varnel::internal::v1;
using Steady = std::chrono::steady_clock;

// Every Comb holds each call until its limit ends it.
struct HangingPeers : manager::testing::UnscriptedPeerForwarder {
  static core::Error Hang(const manager::PeerCall& c) {
    c.ctx.Wait();
    return core::Error::New("deadline exceeded");
  }
  core::Result<api::HostStatsResponse> HostStats(const manager::PeerCall& c, const std::string&) override {
    return Hang(c);
  }
  core::Result<api::ListISOsResponse> ListISOs(const manager::PeerCall& c, const std::string&) override {
    return Hang(c);
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(const manager::PeerCall& c,
                                                                                     const std::string&,
                                                                                     const std::string&) override {
    return Hang(c);
  }
  core::Result<api::ListAssumptionResultsResponse> ListAssumptionResults(
      const manager::PeerCall& c, const std::string&, const api::ListAssumptionResultsRequest&) override {
    return Hang(c);
  }
};

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2, 4};

  for (int members : sizes) {
    manager::testing::FakeRaftClient raft;
    raft.status = [members] {
      rep::StatusResponse s;
      s.set_node_id("comb0");
      for (int i = 0; i < members; ++i) {
        auto* m = s.add_servers();
        m->set_id("comb" + std::to_string(i));
        m->set_address("10.0.0." + std::to_string(i + 1) + ":7000");
        m->set_suffrage("Voter");
      }
      return core::Result<rep::StatusResponse>(s);
    };
    raft.listVMs = [] {
      rep::ListVMsResponse r;
      auto* vm = r.add_vms();
      vm->set_id("web");
      vm->set_node_id("comb1");
      vm->set_network_id("net-1");
      vm->set_desired_state(rep::VM_STATE_RUNNING);
      vm->set_phase(rep::VM_PHASE_READY);
      return core::Result<rep::ListVMsResponse>(r);
    };
    raft.listJails = [] { return core::Result<rep::ListJailsResponse>(rep::ListJailsResponse()); };
    raft.listNetworks = [] {
      rep::ListNetworksResponse r;
      auto* n = r.add_networks();
      n->set_id("net-1");
      n->set_subnet("10.40.41.0/24");
      return core::Result<rep::ListNetworksResponse>(r);
    };
    HangingPeers peers;
    manager::ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb0";
    deps.peers = &peers;
    auto server = manager::NewServer(std::move(deps));

    api::TraceCellPathRequest trace;
    trace.set_cell_id("web");
    trace.set_destination("1.1.1.1");
    api::TraceCellPathResponse traced;
    auto start = Steady::now();
    (void)server->TraceCellPath({}, trace, &traced);  // never a call error
    const double traceSeconds = Seconds(Steady::now() - start);

    api::SimulateNodeFailureRequest node;
    node.set_node_id("comb1");
    api::SimulateNodeFailureResponse simulated;
    start = Steady::now();
    (void)server->SimulateNodeFailure({}, node, &simulated);
    const double simulateSeconds = Seconds(Steady::now() - start);
    // Reachability of every other member but the target, then the inventory of the same ones.
    const int probes = 2 * (members - 2);
    std::printf("members=%d trace=%.2fs (one limit 3.00s, three calls in parallel) "
                "node_failure=%.2fs (%d probes in turn, %.2fs of limits) error=%s\n",
                members, traceSeconds, simulateSeconds, probes, 3.0 * probes,
                simulated.error().empty() ? "none" : simulated.error().c_str());
  }
  return 0;
}
