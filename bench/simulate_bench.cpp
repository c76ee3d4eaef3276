// The coverage map and the maintenance planner against in-process fake keeperds whose simulations
// each take 50 ms (networks) or 20 ms (Combs) to answer. The coverage map over 5 and 50 networks
// of a 30-Comb Colony: wall time and the calls made (network simulations stay at 10). The planner
// over 3, 10 and 30 candidate Combs: wall time and time per candidate (one simulation and one
// Status each, one after another).
//
//   simulate_bench
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/frontend/simulate_testing.h"

namespace {

using namespace varnel;
namespace api = ::varnel::rpc::v1;
using clock_ = std::chrono::steady_clock;

class slowLocal : public frontend::testing::simulateLocal {
 public:
  using simulateLocal::simulateLocal;
  core::Result<api::SimulateNetworkFailureResponse> SimulateNetworkFailure(
      const core::Context& ctx, const api::SimulateNetworkFailureRequest& req,
      const managerrpc::CallOptions& opts) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return simulateLocal::SimulateNetworkFailure(ctx, req, opts);
  }
  core::Result<api::SimulateNodeFailureResponse> SimulateNodeFailure(const core::Context& ctx,
                                                                     const api::SimulateNodeFailureRequest& req,
                                                                     const managerrpc::CallOptions& opts) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return simulateLocal::SimulateNodeFailure(ctx, req, opts);
  }
};

// A Server on c1 of a Colony of `combs` voters (all answering), `networks` networks and one
// replicated VM per Comb.
struct bench {
  frontend::testing::simulateFakes f;
  std::shared_ptr<slowLocal> slow;
  bench(int combs, int networks) : f(combs) {
    slow = std::make_shared<slowLocal>(f.log);
    slow->status = f.local->status;
    f.local = slow;
    frontend::Deps d;
    d.client = slow;
    d.peers = f.peers;
    d.hostname = [] { return "c1"; };
    auto server = frontend::Server::NewServer(std::move(d));
    if (server.ok()) f.server = std::move(*server);
    (void)f.server->RefreshPeerHosts(core::Context::Background());
    for (int i = 1; i <= networks; ++i) f.Network("n" + std::to_string(i), "net" + std::to_string(i));
    for (int i = 1; i <= combs; ++i) {
      const std::string c = "c" + std::to_string(i), next = "c" + std::to_string(i % combs + 1);
      f.VM("vm" + std::to_string(i), c, next, "n" + std::to_string(i % (networks ? networks : 1) + 1));
      f.Simulation(c, combs, combs - 1, combs - 1, 0, combs / 2 + 1);
    }
    f.log->take();
  }
};

double ms(clock_::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  std::printf("coverage map, 30 Combs, network simulations answering after 50 ms\n");
  for (int networks : {5, 50}) {
    bench b(30, networks);
    const auto began = clock_::now();
    auto rec = b.f.Get("/resilience-coverage");
    const auto took = clock_::now() - began;
    auto calls = b.f.log->take();
    std::printf("  %2d networks: %7.1f ms, status %d, SimulateNetworkFailure %zu, local Status %zu, peer HostStats %zu\n",
                networks, ms(took), rec.code(), b.f.Count(calls, "local SimulateNetworkFailure "),
                b.f.Count(calls, "local Status"), b.f.Count(calls, "peer HostStats "));
  }
  std::printf("maintenance planner, node simulations answering after 20 ms\n");
  for (int combs : {3, 10, 30}) {
    bench b(combs, 2);
    const auto began = clock_::now();
    auto rec = b.f.Get("/maintenance");
    const auto took = clock_::now() - began;
    auto calls = b.f.log->take();
    std::printf("  %2d candidates: %7.1f ms, %5.1f ms per candidate, status %d, SimulateNodeFailure %zu, "
                "local Status %zu\n",
                combs, ms(took), ms(took) / combs, rec.code(), b.f.Count(calls, "local SimulateNodeFailure "),
                b.f.Count(calls, "local Status"));
  }
  return 0;
}
