// A hint that leads back to this keeperd: the forwarded call is answered where it lands, once.

#include <atomic>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/wire_testing.h"
#include "internal/managerrpc/server.h"

namespace varnel::manager {
namespace forward_loop_test {

namespace api = ::varnel::rpc::v1;


TEST(ForwardedMark, AHintNamingThisHostIsFollowedOnceAndAnsweredThere) {
  testing::FakeRaftClient raft;
  std::atomic<int> applies{0};
  std::atomic<int> lists{0};
  std::atomic<int> vmLists{0};
  const std::string kNotLeader = "raft: this node is not the leader";
  // tallyd believes the leader is at this very host (a Raft address naming this Comb).
  raft.apply = [&](const std::string&, std::chrono::nanoseconds) {
    ++applies;
    v1::ApplyResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("127.0.0.1:17600");
    return core::Result<v1::ApplyResponse>(r);
  };
  raft.listNetworks = [&] {
    ++lists;
    v1::ListNetworksResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("127.0.0.1:17600");
    return core::Result<v1::ListNetworksResponse>(r);
  };

  raft.listVMs = [&] {
    ++vmLists;
    v1::ListVMsResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("127.0.0.1:17600");
    return core::Result<v1::ListVMsResponse>(r);
  };

  PeerReporter peers;
  peers.UseTLS = false;
  const int port = testing::FreePort();
  ServerDeps deps;
  deps.raft = &raft;
  deps.peers = &peers;
  deps.peerKeeperdPort = std::to_string(port);
  std::unique_ptr<Server> server = NewServer(std::move(deps));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  auto service = managerrpc::RegisterManagerServiceServer(builder, server.get());
  auto grpc_server = builder.BuildAndStart();
  ASSERT_NE(grpc_server, nullptr);

  api::CreateNetworkRequest req;
  req.mutable_network()->set_id("net-1");
  // Only a bound for the unmended fault, whose chain would otherwise never end.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  managerrpc::CallContext call;
  call.ctx = ctx;
  api::CreateNetworkResponse resp;
  ASSERT_TRUE(server->CreateNetwork(call, req, &resp).ok());
  // The answer is the second keeperd's local outcome, passed back unchanged.
  EXPECT_EQ(resp.error(), kNotLeader);
  EXPECT_EQ(resp.leader_hint(), "127.0.0.1:17600");
  EXPECT_EQ(applies.load(), 2);

  api::ListNetworksResponse list;
  ASSERT_TRUE(server->ListNetworks(call, {}, &list).ok());
  EXPECT_EQ(list.error(), kNotLeader);
  EXPECT_EQ(lists.load(), 2);

  // The diagnostic calls follow the same rule: one hop, then the landing keeperd's own refusal.
  api::TraceCellPathRequest trace;
  trace.set_cell_id("vm-1");
  trace.set_destination("1.1.1.1");
  api::TraceCellPathResponse traced;
  ASSERT_TRUE(server->TraceCellPath(call, trace, &traced).ok());
  EXPECT_EQ(traced.error(), kNotLeader);
  EXPECT_EQ(traced.leader_hint(), "127.0.0.1:17600");
  EXPECT_EQ(vmLists.load(), 2);
  api::SimulateNodeFailureRequest node;
  node.set_node_id("comb-b");
  api::SimulateNodeFailureResponse simulated;
  ASSERT_TRUE(server->SimulateNodeFailure(call, node, &simulated).ok());
  EXPECT_EQ(simulated.error(), kNotLeader);
  EXPECT_EQ(vmLists.load(), 4);
  api::SimulateNetworkFailureResponse network;
  ASSERT_TRUE(server->SimulateNetworkFailure(call, {}, &network).ok());
  EXPECT_EQ(network.error(), kNotLeader);
  EXPECT_EQ(lists.load(), 4);

  grpc_server->Shutdown();
}

}  // namespace forward_loop_test
}  // namespace varnel::manager
