// How long ClusterHealth takes when every other Comb is slow.
//
// One keeperd Server with the real peer client asks N peers, every one of which takes 1 s to
// answer HostStats (Status comes back at once). The peers are one gRPC server in this process,
// listening on every loopback address, so that each peer has an address of its own. The nodes
// are probed in parallel, so the wall time should stay near one delay whatever N is; probing them
// one after another would take N delays.
//
// Usage: cluster_health_bench [max_peers]   (default 32)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/managerrpc/server.h"

namespace {

namespace api = ::varnel::rpc::v1;
namespace manager = ::varnel::manager;
using Steady = std::chrono::steady_clock;

constexpr auto kDelay = std::chrono::seconds(1);

class SlowPeer final : public varnel::managerrpc::UnimplementedManagerServiceServer {
 public:
  grpc::Status HostStats(const varnel::managerrpc::CallContext&, const api::HostStatsRequest&,
                         api::HostStatsResponse*) override {
    std::this_thread::sleep_for(kDelay);
    return grpc::Status::OK;
  }
  grpc::Status Status(const varnel::managerrpc::CallContext&, const api::StatusRequest&,
                      api::StatusResponse* response) override {
    response->set_raft_reachable(true);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int max_peers = argc > 1 ? std::atoi(argv[1]) : 32;
  SlowPeer peer;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("0.0.0.0:0", grpc::InsecureServerCredentials(), &port);
  auto registration = varnel::managerrpc::RegisterManagerServiceServer(builder, &peer);
  auto server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "cluster_health_bench: cannot serve the peers\n");
    return 1;
  }

  std::printf("%8s %12s %14s\n", "peers", "wall (s)", "wall / delay");
  for (int n = 1; n <= max_peers; n *= 2) {
    manager::testing::FakeRaftClient raft;
    raft.status = [n] {
      varnel::internal::v1::StatusResponse st;
      auto* self = st.add_servers();
      self->set_id("local");
      self->set_address("127.0.0.1:17600");
      self->set_suffrage("Voter");
      for (int i = 0; i < n; ++i) {
        auto* s = st.add_servers();
        s->set_id("peer-" + std::to_string(i));
        s->set_address("127.0.1." + std::to_string(i + 1) + ":17600");
        s->set_suffrage("Voter");
      }
      return varnel::core::Result<varnel::internal::v1::StatusResponse>(st);
    };
    manager::PeerReporter peers;
    peers.UseTLS = false;
    manager::ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "local";
    deps.peers = &peers;
    deps.peerKeeperdPort = std::to_string(port);
    auto s = manager::NewServer(std::move(deps));

    api::ClusterHealthResponse resp;
    const auto start = Steady::now();
    (void)s->ClusterHealth({}, {}, &resp);  // never a call error; the verdicts are checked below
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    int healthy = 0;
    for (const auto& node : resp.nodes()) healthy += node.status() == "healthy";
    if (healthy != n + 1) {
      std::fprintf(stderr, "cluster_health_bench: %d of %d nodes healthy\n", healthy, n + 1);
      return 1;
    }
    std::printf("%8d %12.3f %14.2f\n", n, wall, wall / std::chrono::duration<double>(kDelay).count());
  }
  server->Shutdown();
  registration.reset();
  return 0;
}
