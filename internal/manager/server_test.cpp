/*
 * Checks how a manager server reports raft status and how its setters treat blank, zero and
 * negative input. Each test builds a server around a fake raft client, then drives it through its
 * public methods. The fake's status callback is swapped between calls, so one server sees both a
 * healthy and a failing raft.
 */
#include "internal/manager/server.h"

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/manager/raft_client_testing.h"

namespace varnel::manager {
namespace server_test {

// The server gets a raw pointer to the fake, so the fake must outlive it; the tests declare it
// first for that reason. An empty port yields 17700 in derived peer addresses.
std::unique_ptr<Server> Build(testing::FakeRaftClient* raft, std::string port = "") {
  ServerDeps deps;
  deps.raft = raft;
  deps.nodeID = "comb-a";
  deps.peerKeeperdPort = std::move(port);
  return NewServer(std::move(deps));
}

TEST(ServerStatus, FromTallydAndWhenItIsDown) {
  testing::FakeRaftClient raft;
  auto s = Build(&raft);
  // Setting the callback after Build works because the server holds a pointer to this same fake.
  raft.status = [] {
    v1::StatusResponse st;
    st.set_is_leader(true);
    st.set_leader_id("t1");
    st.set_node_id("t1");
    st.set_last_log_index(9);
    st.set_applied_index(8);
    st.set_raft_state("Leader");
    for (auto id : {"t1", "t2", "t3"}) {
      auto* srv = st.add_servers();
      srv->set_id(id);
      srv->set_address(std::string(id) + ":17600");
      srv->set_suffrage("Voter");
    }
    st.set_state_digest("d");
    st.set_membership_error("m");
    st.set_colony_id("c");
    st.set_colony_epoch(4);
    return st;
  };
  rpc::v1::StatusResponse r;
  ASSERT_TRUE(s->Status({}, {}, &r).ok());
  EXPECT_EQ(r.manager_node_id(), "comb-a");
  EXPECT_TRUE(r.raft_reachable());
  EXPECT_EQ(r.raft_node_id(), "t1");
  EXPECT_EQ(r.raft_last_log_index(), 9u);
  EXPECT_EQ(r.raft_applied_index(), 8u);
  ASSERT_EQ(r.known_node_ids_size(), 3);
  EXPECT_EQ(r.known_node_ids(2), "t3");
  ASSERT_EQ(r.members_size(), 3);
  EXPECT_EQ(r.members(1).node_id(), "t2");
  EXPECT_EQ(r.members(1).address(), "t2:17600");
  EXPECT_EQ(r.members(1).suffrage(), "Voter");
  EXPECT_EQ(r.raft_state_digest(), "d");
  EXPECT_EQ(r.raft_membership_error(), "m");
  EXPECT_EQ(r.raft_colony_id(), "c");
  EXPECT_EQ(r.raft_colony_epoch(), 4u);
  EXPECT_FALSE(r.pam_configured());

  // A raft failure must not fail the Status call: it still returns ok, with the error text carried
  // in raft_error and the raft fields left empty.
  raft.status = [] { return core::Result<v1::StatusResponse>(core::Error::New("rpc error: code = Unavailable desc = x")); };
  rpc::v1::StatusResponse down;
  ASSERT_TRUE(s->Status({}, {}, &down).ok());
  EXPECT_FALSE(down.raft_reachable());
  EXPECT_EQ(down.raft_error(), "rpc error: code = Unavailable desc = x");
  EXPECT_EQ(down.manager_node_id(), "comb-a");
  EXPECT_TRUE(down.raft_state().empty());
}

TEST(ServerSetters, JoinWindowAndPeerAllowlists) {
  testing::FakeRaftClient raft;
  auto s = Build(&raft);
  s->SetColonyJoinWindowSeconds(600);
  // Zero and negative values are ignored, so the earlier 600 stays.
  s->SetColonyJoinWindowSeconds(0);
  s->SetColonyJoinWindowSeconds(-5);
  EXPECT_EQ(s->colonyJoinWindowSeconds(), 600);

  EXPECT_FALSE(s->KnownPeerAddresses().has_value());
  s->SetKnownPeerAddresses({" ", "  ", ""});
  EXPECT_FALSE(s->KnownPeerAddresses().has_value());  // nothing stored: joins use the derived set
  // Entries are trimmed and blank ones dropped, leaving just "a:1".
  s->SetKnownPeerAddresses({"  ", "a:1 ", ""});
  EXPECT_EQ(s->KnownPeerAddresses(), (std::set<std::string>{"a:1"}));
  s->SetKnownPeerAddresses({});
  EXPECT_FALSE(s->KnownPeerAddresses().has_value());  // cleared, not kept

  // The raft port is replaced by the peer port, a bare host gains it, IPv6 brackets stay, and the
  // empty address is skipped: four inputs give three entries.
  s->RefreshDerivedPeerAddresses({{"10.0.0.5:17600"}, {""}, {"[fd00::5]:17600"}, {"comb-b"}});
  EXPECT_EQ(s->DerivedPeerAddresses(), (std::set<std::string>{"10.0.0.5:17700", "[fd00::5]:17700", "comb-b:17700"}));
  s->RefreshDerivedPeerAddresses({{""}});
  EXPECT_EQ(s->DerivedPeerAddresses()->size(), 3u);  // an empty membership leaves the last set

  auto other = Build(&raft, "18000");
  other->RefreshDerivedPeerAddresses({{"10.0.0.5:17600"}});
  EXPECT_EQ(other->DerivedPeerAddresses(), (std::set<std::string>{"10.0.0.5:18000"}));

  // The incarnation is 32 characters long and differs between two servers sharing one raft client
  // and node ID.
  EXPECT_EQ(s->colonyUpdateIncarnation().size(), 32u);
  EXPECT_NE(s->colonyUpdateIncarnation(), other->colonyUpdateIncarnation());
}

}  // namespace server_test
}  // namespace varnel::manager
