/*
 * Checks the local and cluster health calls through a real Server whose tallyd client, peers and
 * clock are fakes. The fixture holds the fakes and the Server gets pointers to them, so a test
 * scripts the answers, builds the Server, makes the call and then reads the response and the call
 * counters. The expected verdicts come from the real health rules, so a change to those rules can
 * fail these tests too.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/assumptionregister/assumptionregister.h"
#include "internal/core/testutil.h"
#include "internal/hoststats/hoststats.h"
#include "internal/manager/health_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace health_handlers_test {

using namespace std::chrono_literals;
namespace api = ::varnel::rpc::v1;
using testing::PeerStatus;
using testing::TallydStatus;

class HealthCalls : public ::testing::Test {
 protected:
  // Copies the pointers as they are now, so register_ must be set before this call. Passing
  // with_peers as false leaves the forwarder null, which is the state of a node without peer
  // forwarding.
  std::unique_ptr<Server> Build(bool with_peers = true, std::string node = "a") {
    ServerDeps deps;
    deps.raft = &raft_;
    deps.clock = &clock_;
    deps.nodeID = std::move(node);
    deps.peerKeeperdPort = "17700";
    if (with_peers) deps.peers = &peers_;
    deps.hostStats = [](const core::Context&) { return hoststats::Snapshot{}; };
    deps.assumptionRegister = register_;
    return NewServer(std::move(deps));
  }
  // Each triple is id, raft address, suffrage. The answer has TallydStatus's defaults, applied
  // index 7 and digest "d-local", and the counter shows how often tallyd was asked.
  void Members(std::vector<std::tuple<std::string, std::string, std::string>> servers) {
    raft_.status = [this, servers] {
      ++tallydCalls_;
      return core::Result<v1::StatusResponse>(TallydStatus(servers));
    };
  }
  // The pointers lead into r, so the map is stale once the response is cleared or filled again.
  static std::map<std::string, const api::ClusterNodeHealth*> ByID(const api::ClusterHealthResponse& r) {
    std::map<std::string, const api::ClusterNodeHealth*> out;
    for (const auto& n : r.nodes()) out[n.node_id()] = &n;
    return out;
  }
  // Returns the first row with that source, or null. Null for "peer_probe" means that the probe
  // met no error.
  static const api::HealthObservation* Row(const api::ClusterNodeHealth& n, const std::string& source) {
    for (const auto& o : n.observations()) {
      if (o.source() == source) return &o;
    }
    return nullptr;
  }

  core::FakeClock clock_;
  testing::FakeRaftClient raft_;
  testing::ScriptedPeers peers_;
  assumptionregister::Manager* register_ = nullptr;
  int tallydCalls_ = 0;
};

TEST_F(HealthCalls, TallydDownCapsTheOneLocalVerdict) {
  // The client fails, yet ClusterHealth still answers OK: Status reports tallyd as unreachable
  // instead of failing, and with no known ids only the local node is left to judge.
  raft_.status = [] { return core::Result<v1::StatusResponse>(core::Error::New("connection refused")); };
  auto s = Build();
  api::ClusterHealthResponse resp;
  ASSERT_TRUE(s->ClusterHealth({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "raft membership could not be read from this node - every Comb's verdict is capped at unknown");
  EXPECT_EQ(resp.local_node_id(), "a");
  ASSERT_EQ(resp.nodes_size(), 1);
  EXPECT_EQ(resp.nodes(0).node_id(), "a");
  EXPECT_EQ(resp.nodes(0).status(), "unknown");
  ASSERT_EQ(resp.nodes(0).observations_size(), 1);
  EXPECT_EQ(resp.nodes(0).observations(0).source(), "raft_membership");
  EXPECT_EQ(resp.nodes(0).observations(0).value(), "unobserved");

  // With no node id there is nobody to fall back on, so the list is empty and the call still
  // succeeds.
  auto nameless = Build(true, "");
  resp.Clear();
  ASSERT_TRUE(nameless->ClusterHealth({}, {}, &resp).ok());
  EXPECT_EQ(resp.nodes_size(), 0);
}

TEST_F(HealthCalls, PeersAreJudgedFromTheirTwoAnswersAndSortedByID) {
  // Listed out of order on purpose for the sort check. Nodes c and d get the same kind of answers
  // and differ in suffrage, which alone separates "contradictory" from "degraded" below; e has no
  // address and cannot be dialed.
  Members({{"d", "10.0.0.4:17600", "Nonvoter"},
           {"a", "10.0.0.1:17600", "Voter"},
           {"c", "10.0.0.3:17600", "Voter"},
           {"b", "10.0.0.2:17600", "Voter"},
           {"e", "", "Voter"}});
  api::HostStatsResponse ok;
  // Scripted under port 17700, not the 17600 of the membership, because the Server replaces the
  // raft port with peerKeeperdPort before it dials.
  peers_.hostStats.insert_or_assign("10.0.0.2:17700", ok);
  peers_.status.insert_or_assign("10.0.0.2:17700", PeerStatus(true, 41, "d-b"));
  // c and d answer Status but not HostStats: unreachable.
  for (const std::string addr : {"10.0.0.3:17700", "10.0.0.4:17700"}) {
    peers_.hostStats.insert_or_assign(addr, core::Error::WithStatus(14, "rpc error: code = Unavailable desc = refused"));
    peers_.status.insert_or_assign(addr, PeerStatus(true, 40));
  }
  auto s = Build();
  api::ClusterHealthResponse resp;
  ASSERT_TRUE(s->ClusterHealth({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  ASSERT_EQ(resp.nodes_size(), 5);
  std::vector<std::string> order;
  for (const auto& n : resp.nodes()) order.push_back(n.node_id());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto by = ByID(resp);

  // This Comb: judged from the Status answer that listed the nodes; tallyd asked once.
  EXPECT_EQ(tallydCalls_, 1);
  EXPECT_EQ(by["a"]->status(), "healthy");
  EXPECT_TRUE(by["a"]->dialed());
  // These are TallydStatus's defaults, which shows that the local entry is filled from tallyd's
  // answer and not from a peer call.
  EXPECT_EQ(by["a"]->raft_applied_index(), 7u);
  EXPECT_EQ(by["a"]->raft_state_digest(), "d-local");

  EXPECT_EQ(by["b"]->status(), "healthy");
  EXPECT_EQ(by["b"]->raft_applied_index(), 41u);
  EXPECT_EQ(by["b"]->raft_state_digest(), "d-b");
  EXPECT_EQ(Row(*by["b"], "peer_probe"), nullptr);

  EXPECT_EQ(by["c"]->status(), "contradictory");
  ASSERT_NE(Row(*by["c"], "peer_probe"), nullptr);
  EXPECT_EQ(Row(*by["c"], "peer_probe")->detail(),
            "host stats could not be read from this node: rpc error: code = Unavailable desc = refused");
  EXPECT_EQ(by["d"]->status(), "degraded");

  EXPECT_EQ(by["e"]->status(), "unknown");
  EXPECT_FALSE(by["e"]->dialed());
  EXPECT_EQ(Row(*by["e"], "peer_probe")->detail(),
            "this node could not be dialed: it is in the raft membership but has no address to dial");
  // Three calls of each kind, for b, c and d: a is local and e has no address. Status reaches 3
  // although HostStats failed for c and d, so the first failure does not skip the second call.
  EXPECT_EQ(peers_.hostStatsCalls.load(), 3);
  EXPECT_EQ(peers_.statusCalls.load(), 3);
  // A hanging peer costs at most 3 s a call: each call carries a limit of its own.
  for (const auto& left : peers_.Limits()) {
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, 3s);
  }
}

TEST_F(HealthCalls, ProbeErrorsAndTheirOrder) {
  Members({{"a", "10.0.0.1:17600", "Voter"}, {"b", "10.0.0.2:17600", "Voter"}, {"c", "10.0.0.3:17600", "Voter"}});
  // No Status is scripted for b or c, so those calls fail with "no peer at" and the address. For c
  // that second error must not replace "hang".
  peers_.hostStats.insert_or_assign("10.0.0.2:17700", api::HostStatsResponse());
  // b answers HostStats but not Status; c answers neither: the first error wins.
  peers_.hostStats.insert_or_assign("10.0.0.3:17700", core::Error::New("hang"));
  auto s = Build();
  api::ClusterHealthResponse resp;
  ASSERT_TRUE(s->ClusterHealth({}, {}, &resp).ok());
  auto by = ByID(resp);
  EXPECT_EQ(by["b"]->status(), "unknown");  // reachable, no usable status
  EXPECT_EQ(Row(*by["b"], "peer_probe")->detail(),
            "raft status could not be read from this node: no peer at 10.0.0.2:17700");
  EXPECT_EQ(Row(*by["c"], "peer_probe")->detail(), "host stats could not be read from this node: hang");

  auto lonely = Build(false);
  // Clearing the response ends the life of the nodes that by points to, so the map is rebuilt
  // before it is read again.
  resp.Clear();
  ASSERT_TRUE(lonely->ClusterHealth({}, {}, &resp).ok());
  by = ByID(resp);
  EXPECT_EQ(by["a"]->status(), "healthy");
  for (const std::string id : {"b", "c"}) {
    EXPECT_EQ(by[id]->status(), "unknown");
    EXPECT_EQ(Row(*by[id], "peer_probe")->detail(),
              "this node could not be dialed - the answering node has no peer forwarding configured");
    const auto* probe = Row(*by[id], "peer_probe");
    EXPECT_EQ(probe->value(), "failed");
    EXPECT_EQ(probe->freshness_limit_seconds(), 0u);
  }
}

TEST_F(HealthCalls, LocalHealthCarriesTheClaimsOfThisComb) {
  const std::string dir = core::testutil::TempDir("local-health");
  assumptionregister::Manager reg(dir + "/r.json");
  // Set before Build, which copies the pointer. The register is declared ahead of the Server and
  // so outlives it.
  register_ = &reg;
  const auto expires = clock_.Now() + 24h;
  // For node "a" the colony-wide claim and "hive:a" must come back. "hive:ab" guards against
  // matching the scope by prefix, and "hive:b" belongs to another node.
  for (const auto& [id, scope] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "colony"}, {"c2", "hive:a"}, {"c3", "hive:b"}, {"c4", "hive:ab"}}) {
    assumptionregister::Claim c{id, "s", "o", scope, "e", expires};
    ASSERT_FALSE(reg.Save(c, clock_.Now()));
  }
  Members({{"a", "10.0.0.1:17600", "Voter"}});
  auto s = Build();
  api::GetLocalNodeHealthResponse resp;
  ASSERT_TRUE(s->GetLocalNodeHealth({}, {}, &resp).ok());
  EXPECT_EQ(resp.node_id(), "a");
  EXPECT_EQ(resp.status(), "healthy");
  ASSERT_EQ(resp.relevant_claims_size(), 2);
  EXPECT_EQ(resp.relevant_claims(0).id(), "c1");
  EXPECT_EQ(resp.relevant_claims(1).id(), "c2");
  // reachable, membership, heartbeat, applied index, reconciler
  EXPECT_EQ(resp.observations_size(), 5);
  std::error_code ec;
  // This overload reports trouble through ec instead of throwing, so a directory that cannot be
  // removed does not fail the test.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace health_handlers_test
}  // namespace varnel::manager
