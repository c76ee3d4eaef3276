// The invariants page's gatherings against fake keeperds over gRPC that each answer 1 s after a
// call arrives: a Colony of 31 Combs (this one and 30 fakes, all voters) holding 100 replicated
// Cells, beside one of 3 Cells. Prints, per stage, the calls made and the most in flight at once
// (at most 10 by the caps), and the wall time of each stage at both sizes with their ratio (near
// 1 when a stage costs one answer's delay whatever the Colony's size).
//
//   invariants_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/managerrpc/client.h"
#include "tests/e2e/fake_colony.h"

namespace {

using namespace varnel;
namespace api = ::varnel::rpc::v1;
using clock_ = std::chrono::steady_clock;

// Counts the peer calls of a stage and the most that ran at once.
struct inFlight {
  // Atomic because a stage's peer calls may overlap on several threads, and each of them updates
  // all three counters.
  std::atomic<int> now{0}, peak{0}, total{0};
  void enter() {
    ++total;
    int n = ++now;
    // Raises peak without a lock. A failed exchange reloads p with the current peak, so the loop
    // ends once this caller has stored its n or another has stored as much. With peak at 2 and
    // callers holding 3 and 4, if 4 lands first the caller with 3 reads p = 4 and stops, leaving
    // 4.
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
  }
  void leave() { --now; }
  // Call this only when no guard is alive: a call that began before the reset would still run
  // leave() after it and take now below zero.
  void reset() { now = 0, peak = 0, total = 0; }
};

// Holds one call in the count for its whole scope. In the methods below the result is built before
// the destructor runs, so the call counts as in flight until its answer is in, whichever way it
// ends.
struct guard {
  inFlight& f;
  explicit guard(inFlight& x) : f(x) { f.enter(); }
  ~guard() { f.leave(); }
};

// Every peer call of the front end, to the fake of the Comb at that address.
class countingPeers final : public frontend::peerHostStatsClient, public frontend::peerHASTStatusClient {
 public:
  // Fills the address map once. After this it is only looked up, so concurrent calls can share it
  // without a lock.
  countingPeers(e2e::FakeColony& colony, inFlight& f) : f_(f) {
    for (const auto& id : colony.Ids()) {
      const std::string a = colony.Address(id);
      byAddress_[a] = colony.Client(id);
    }
  }
  core::Result<api::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    guard g(f_);
    return client(address)->HostStats(ctx, api::HostStatsRequest());
  }
  core::Result<api::StatusResponse> Status(const core::Context& ctx, const std::string& address) override {
    guard g(f_);
    return client(address)->Status(ctx, api::StatusRequest());
  }
  core::Result<api::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context& ctx, const std::string& address, const std::string& name) override {
    guard g(f_);
    api::GetLocalHASTResourceStatusRequest req;
    req.set_resource_name(name);
    return client(address)->GetLocalHASTResourceStatus(ctx, req);
  }
  // Not an override: the front end reaches it through the peerBridgeStatus function set in
  // measure(), so bridge calls land in the same counters as the others.
  core::Result<api::GetLocalNetworkBridgeStatusResponse> Bridge(const core::Context& ctx, const std::string& address,
                                                                const std::string& network) {
    guard g(f_);
    api::GetLocalNetworkBridgeStatusRequest req;
    req.set_network_id(network);
    return client(address)->GetLocalNetworkBridgeStatus(ctx, req);
  }

 private:
  // Ends the program on an unknown address. An error returned at once would skip the fake's delay
  // and make a stage look faster than it is.
  std::shared_ptr<managerrpc::ManagerServiceClient> client(const std::string& address) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) {
      std::fprintf(stderr, "no fake at %s\n", address.c_str());
      std::exit(1);
    }
    return it->second;
  }
  // Borrowed, so the counters must outlive this object; measure() declares them before the peers
  // and the server.
  inFlight& f_;
  std::map<std::string, std::shared_ptr<managerrpc::ManagerServiceClient>> byAddress_;
};

// The name is a bare pointer, which stays valid after measure() returns because string literals
// are passed in.
struct stage {
  const char* name;
  double seconds = 0;
  int calls = 0, peak = 0;
};

// Builds a Colony with its own server and counters, then runs the stages one after another, since
// they share those counters. The order of the returned stages is fixed, and main() relies on it.
std::vector<stage> measure(int cells) {
  constexpr int kCombs = 31;
  auto started = e2e::FakeColony::Start({.combs = kCombs, .net = e2e::FakeColony::UniqueNet()});
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    std::exit(1);
  }
  auto& colony = **started;
  // The Cells on the 30 other Combs, each replicated to the next one, on three networks.
  std::string vms = "", nets = "";
  for (int n = 1; n <= 3; ++n) nets += "networks { id: \"n" + std::to_string(n) + "\" name: \"net" + std::to_string(n) + "\" } ";
  for (int i = 0; i < cells; ++i) {
    // Owners and replicas stay within c2 to c31 and never coincide. Cell 0 is on c2 with its
    // replica on c3, cell 29 is on c31 and wraps to c2, and cell 30 starts again at c2.
    const int owner = 2 + i % 30, replica = 2 + (i + 1) % 30;
    vms += "vms { id: \"v" + std::to_string(i) + "\" name: \"vm" + std::to_string(i) + "\" node_id: \"c" +
           std::to_string(owner) + "\" replica_node_id: \"c" + std::to_string(replica) + "\" network_id: \"n" +
           std::to_string(1 + i % 3) + "\" } ";
  }
  colony.Comb("c1").Answer("ListVMsLocal", vms);
  colony.Comb("c1").Answer("ListNetworks", nets);
  colony.Comb("c1").Answer("ListJailsLocal", "");
  // Starts at 2, so c1 gets no delay and the seconds measured come from peer calls.
  for (int i = 2; i <= kCombs; ++i) {
    auto& fake = colony.Comb("c" + std::to_string(i));
    fake.Answer("GetLocalHASTResourceStatus", "role: \"secondary\" resource_status: \"complete\"");
    fake.Answer("GetLocalNetworkBridgeStatus", "bridge_status: \"up\"");
    fake.Answer("HostStats", "bhyve_configured: true");
    // With this delay a stage's time shows how many rounds of calls wait on one another: 30 calls,
    // 10 at a time, take about 3 s.
    fake.Delay(std::chrono::seconds(1));
  }

  inFlight f;
  auto peers = std::make_shared<countingPeers>(colony, f);
  frontend::Deps d;
  d.client = colony.Client("c1");
  d.peers = peers;
  d.hastPeers = peers;
  // The lambda holds its own shared_ptr, so the peers live as long as the server keeps the
  // function.
  d.peerBridgeStatus = [peers](const core::Context& ctx, const std::string& a, const std::string& n) {
    return peers->Bridge(ctx, a, n);
  };
  d.hostname = [] { return "c1"; };
  auto server = frontend::Server::NewServer(std::move(d));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    std::exit(1);
  }
  auto& s = **server;
  // The peer refresh, the status and the list of cells are obtained before the first run(), whose
  // reset drops any calls they made from the figures.
  auto ctx = core::Context::Background();
  (void)s.RefreshPeerHosts(ctx);
  api::StatusResponse status;
  auto answered = colony.Client("c1")->Status(ctx, api::StatusRequest());
  if (answered.ok()) status = *answered;

  std::vector<frontend::hastResource> resources;
  auto [views, vmsErr] = s.currentVMs(ctx, "id", "asc");
  for (const auto& v : views) resources.push_back({"vm-" + v.ID, v.Name, "vm", v.NodeID, v.ReplicaNodeID});

  std::vector<stage> out;
  // Zeroes the counters, times fn, then reads them. The figures are complete only if fn waits for
  // its peer calls before it returns.
  auto run = [&](const char* name, const std::function<void()>& fn) {
    f.reset();
    auto t0 = clock_::now();
    fn();
    stage st{name};
    st.seconds = std::chrono::duration<double>(clock_::now() - t0).count();
    st.calls = f.total;
    st.peak = f.peak;
    out.push_back(st);
  };
  // The gathered results are dropped, here and in the stages below, as only time and calls matter.
  run("voters", [&] { (void)s.gatherQuorumTolerance(ctx, status, "c1"); });
  run("hast", [&] { (void)s.gatherHASTInvariants(ctx, resources, "c1"); });
  run("capability", [&] { (void)s.gatherCellRecoverability(ctx, "c1", nullptr); });
  run("bridges", [&] { (void)s.gatherNetworkRoute(ctx, "c1", views, vmsErr); });
  return out;
}

}  // namespace

int main() {
  auto small = measure(3);
  auto large = measure(100);
  std::printf("%-11s %14s %14s %10s %8s %8s\n", "stage", "3 Cells (s)", "100 Cells (s)", "ratio", "calls", "peak");
  // One index serves both vectors, as both runs record the same stages in the same order. The
  // calls and peak columns show the larger run only.
  for (size_t i = 0; i < large.size(); ++i) {
    std::printf("%-11s %14.2f %14.2f %10.2f %8d %8d\n", large[i].name, small[i].seconds, large[i].seconds,
                large[i].seconds / std::max(small[i].seconds, 1e-9), large[i].calls, large[i].peak);
  }
  std::printf("(the bridges stage first reads the network list, whose bridge column asks every Comb in turn "
              "within its own 10 s bound; those calls are counted with the stage)\n");
  return 0;
}
