// Time per request of the polled VM rows with 10, 100 and 1,000 VMs, and of the networks page with
// 3, 10 and 30 Combs of 10 networks, against fake keeperds: this Comb's answers the lists, each
// other Comb's bridge status is asked over a connection of its own, as the peer client does.
//
//   frontend_workloads_bench [seconds per point]
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "api/rpc/manager.pb.h"
#include "bench/bench_common.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"
#include "internal/managerrpc/client.h"
#include "tests/e2e/fake_keeperd.h"

namespace {

using namespace varnel;

// Builds the list in protobuf text format. The i % 3 places VMs on "comb-0" to "comb-2", the Combs
// that statusAnswer(3) names, so the two must be changed together. The i % 250 keeps the last part
// of the address valid, at the price of repeats: "vm-250" has the same address as "vm-0".
std::string vmsAnswer(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "vms { id: \"vm-" + std::to_string(i) + "\" name: \"web " + std::to_string(i) + "\" node_id: \"comb-" +
           std::to_string(i % 3) + "\" vcpus: 2 memory_mb: 2048 desired_state: VM_STATE_RUNNING phase: VM_PHASE_READY "
           "ip_address: \"10.60.0." + std::to_string(i % 250) + "\" mac_address: \"58:9c:fc:00:00:01\" } ";
  }
  return out;
}

// Names "comb-0" as both manager and leader, so combs must be at least 1 for it to be among the
// known ids.
std::string statusAnswer(int combs) {
  std::string out = "manager_node_id: \"comb-0\" raft_reachable: true raft_leader_id: \"comb-0\" ";
  for (int i = 0; i < combs; ++i) out += "known_node_ids: \"comb-" + std::to_string(i) + "\" ";
  return out;
}

std::string networksAnswer(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "networks { id: \"net-" + std::to_string(i) + "\" subnet: \"10." + std::to_string(i) +
           ".0.0/24\" vlan_id: " + std::to_string(100 + i) + " } ";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Applies to each of the six points, so the default asks for 18 seconds of measuring in all.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto local = e2e::FakeKeeperd::Start();
  auto peer = e2e::FakeKeeperd::Start();
  if (!local.ok() || !peer.ok()) return std::fprintf(stderr, "fake keeperd did not start\n"), 1;
  (*local)->Answer("GetLocalNetworkBridgeStatus", "bridge_status: \"up\"");
  (*peer)->Answer("GetLocalNetworkBridgeStatus", "bridge_status: \"up\"");
  (*local)->Answer("ListNetworks", networksAnswer(10));

  frontend::Deps deps;
  deps.client = managerrpc::NewManagerServiceClient(
      {grpc::CreateChannel((*local)->Address(), grpc::InsecureChannelCredentials()), {}});
  // Every other Comb answers at the peer fake's address, one connection per call.
  const std::string peerAddress = (*peer)->Address();
  // Ignores the Comb's address it is given and goes to the one peer fake. The channel and client
  // are built anew in each call and dropped on return, so their setup is part of the page time.
  deps.peerBridgeStatus = [peerAddress](const core::Context& ctx, const std::string&, const std::string& network)
      -> core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> {
    auto client = managerrpc::NewManagerServiceClient(
        {grpc::CreateChannel(peerAddress, grpc::InsecureChannelCredentials()), {}});
    rpc::v1::GetLocalNetworkBridgeStatusRequest req;
    req.set_network_id(network);
    return client->GetLocalNetworkBridgeStatus(ctx, req);
  };
  auto fe = frontend::Server::NewServer(std::move(deps));
  if (!fe.ok()) return std::fprintf(stderr, "%s\n", fe.error().message().c_str()), 1;
  auto handler = (*fe)->AsHandler();
  // Succeeds only if the answer is 200 and holds the expected text, so that a page served without
  // its rows does not pass as a good request.
  auto get = [&](const char* path, const char* mustHold) {
    httpserver::TestRequest r("GET", path);
    auto rec = httpserver::Serve(handler, r);
    return rec.code() == 200 && rec.body().find(mustHold) != std::string::npos;
  };

  std::vector<bench::Figures> rows;
  std::printf("%-24s %12s\n", "case", "ms/request");
  // The fake's answers are replaced before each measurement because the same server and handler
  // serve every point.
  for (int n : {10, 100, 1000}) {
    (*local)->Answer("ListVMsLocal", vmsAnswer(n));
    (*local)->Answer("Status", statusAnswer(3));
    auto f = bench::Measure("/vms/rows " + std::to_string(n) + " VMs", 1, std::chrono::seconds(seconds),
                            [&](int, long) { return get("/vms/rows", "vm-0"); });
    rows.push_back(f);
    std::printf("%-24s %12.3f\n", f.system.c_str(), f.p50);
  }
  // The networks stay at 10, so only the Combs vary: the pairs of peer and network grow from 20
  // with 3 Combs to 290 with 30.
  for (int combs : {3, 10, 30}) {
    (*local)->Answer("Status", statusAnswer(combs));
    // Looks for "net-9", the last network in the answer, so giving the fake fewer than 10 networks
    // would make this check fail.
    auto f = bench::Measure("/networks " + std::to_string(combs) + " Combs", 1, std::chrono::seconds(seconds),
                            [&](int, long) { return get("/networks", "net-9"); });
    rows.push_back(f);
    std::printf("%-24s %12.3f\n", f.system.c_str(), f.p50);
  }
  bench::Print(rows, "requests/s");
  return 0;
}
