/*
 * Checks how the server finds another Comb's keeperd and reads host statistics from it. One fake
 * stands for the local keeperd and supplies the member list, the other for the peers and records
 * the addresses it is asked for. Tests set the member list, refresh the server's table and then
 * look at the addresses that result. The table outlives a single refresh, so the order of steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

// This Comb's keeperd: a scripted Status answer (or failure) and a HostStats answer naming itself.
class localKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  core::Result<rpc::v1::StatusResponse> Status(const core::Context&, const rpc::v1::StatusRequest&,
                                               const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    if (fail) return core::Error::New("rpc error: code = Unavailable desc = connection refused");
    return status;
  }
  // Names itself "local", so a test can tell this answer from a peer's.
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context&, const rpc::v1::HostStatsRequest&,
                                                     const managerrpc::CallOptions&) override {
    rpc::v1::HostStatsResponse out;
    out.set_node_id("local");
    return out;
  }
  std::mutex mu;
  rpc::v1::StatusResponse status;
  bool fail = false;
};

// Reaches no network: it notes the address and answers at once, or fails with the text in fail
// when that is set.
class fakePeers : public peerHostStatsClient {
 public:
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context&, const std::string& address) override {
    std::lock_guard lock(mu);
    // Noted before the failure check, so a failed call leaves its address behind as well.
    addresses.push_back(address);
    if (!fail.empty()) return core::Error::New(fail);
    rpc::v1::HostStatsResponse out;
    // The address is returned inside the node id, so the resulting view shows where the server
    // turned.
    out.set_node_id("peer@" + address);
    out.mutable_cpu()->set_cores(4);
    return out;
  }
  core::Result<rpc::v1::StatusResponse> Status(const core::Context&, const std::string&) override {
    return core::Error::New("not scripted");
  }
  std::mutex mu;
  std::vector<std::string> addresses;
  std::string fail;
};

// Both fakes stay reachable after the server is built, which lets a test change their answers
// between calls. The suffix is fixed at construction.
struct Fixture {
  explicit Fixture(std::string suffix = "") {
    local = std::make_shared<localKeeperd>();
    peers = std::make_shared<fakePeers>();
    Deps d;
    d.client = local;
    d.peers = peers;
    d.peerHostnameSuffix = std::move(suffix);
    // Differs from the 17600 in the member addresses, so a port copied from those would show up in
    // the results.
    d.peerManagerPort = "17700";
    d.hostname = [] { return "local"; };
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  // Replaces the whole status rather than adding to it; members from an earlier call are gone.
  void Members(bool reachable, std::vector<std::pair<std::string, std::string>> members, std::string raftError = "") {
    rpc::v1::StatusResponse st;
    st.set_raft_reachable(reachable);
    st.set_raft_error(raftError);
    for (auto& [id, addr] : members) {
      auto* m = st.add_members();
      m->set_node_id(id);
      m->set_address(addr);
    }
    std::lock_guard lock(local->mu);
    local->status = st;
  }
  std::shared_ptr<localKeeperd> local;
  std::shared_ptr<fakePeers> peers;
  std::unique_ptr<Server> server;
};

TEST(PeerAddr, FollowsTheRefreshedMemberHosts) {
  Fixture f;
  auto ctx = core::Context::Background();
  EXPECT_EQ(f.server->peerAddr("comb2"), "comb2:17700");  // empty cache: the node id

  // Four address shapes: host with port, host without port, bracketed IPv6 and port without host.
  // Only the first and third yield a host; the other two fall back to the node id.
  f.Members(true, {{"comb2", "10.0.0.2:17600"}, {"comb3", "10.0.0.3"}, {"comb4", "[fd00::4]:17600"},
                   {"comb5", ":17600"}});
  // An Error tests false when there is none, so ASSERT_FALSE here means that the refresh
  // succeeded.
  ASSERT_FALSE(f.server->RefreshPeerHosts(ctx));
  EXPECT_EQ(f.server->peerAddr("comb2"), "10.0.0.2:17700");  // the peer port, not Raft's
  EXPECT_EQ(f.server->peerAddr("comb3"), "comb3:17700");     // no port: left out
  EXPECT_EQ(f.server->peerAddr("comb4"), "[fd00::4]:17700");
  EXPECT_EQ(f.server->peerAddr("comb5"), "comb5:17700");     // empty host: left out

  // A failed refresh keeps the last good table, whichever way it fails.
  f.Members(false, {}, "no leader");
  auto err = f.server->RefreshPeerHosts(ctx);
  EXPECT_EQ(err.message(), "frontend: local keeperd's raft is unreachable: no leader");
  // The second way to fail: the Status call itself, where before it answered but reported raft as
  // unreachable.
  f.local->fail = true;
  EXPECT_EQ(f.server->RefreshPeerHosts(ctx).message(), "rpc error: code = Unavailable desc = connection refused");
  // Still the address from the first refresh, after two failed ones.
  EXPECT_EQ(f.server->peerAddr("comb2"), "10.0.0.2:17700");

  // A reachable raft without members empties the table.
  f.local->fail = false;
  // An empty member list is a valid answer when raft is reachable, so it replaces the table and
  // comb2 falls back to its node id.
  f.Members(true, {});
  ASSERT_FALSE(f.server->RefreshPeerHosts(ctx));
  EXPECT_EQ(f.server->peerAddr("comb2"), "comb2:17700");
}

// The refresh succeeds and knows a host for comb2, yet the configured suffix wins: node id, suffix
// and peer port make up the address.
TEST(PeerAddr, SuffixIgnoresTheCache) {
  Fixture f(".colony.example");
  f.Members(true, {{"comb2", "10.0.0.2:17600"}});
  ASSERT_FALSE(f.server->RefreshPeerHosts(core::Context::Background()));
  EXPECT_EQ(f.server->peerAddr("comb2"), "comb2.colony.example:17700");
}

TEST(HostStats, LocalFromKeeperdOthersFromTheirOwn) {
  Fixture f;
  auto ctx = core::Context::Background();
  auto local = f.server->fetchHostStats(ctx, "local", "local");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->node_id(), "local");
  // No address was recorded, so the local answer did not pass through the peers client.
  EXPECT_TRUE(f.peers->addresses.empty());

  auto [view, text] = f.server->nodeHostStats(ctx, "comb2", "local");
  EXPECT_EQ(text, "");
  // No refresh has run in this test, so the address is the node id with the peer port.
  EXPECT_EQ(view.NodeID, "peer@comb2:17700");
  EXPECT_EQ(view.Cores, 4);

  // A plaintext client meeting a TLS-only peer gets the hint; other failures read as they come.
  f.peers->fail = "rpc error: code = Unavailable desc = x: error reading server preface: EOF";
  // The view is left empty on failure, and the hint is added after the original error text rather
  // than in place of it.
  auto [empty, hinted] = f.server->nodeHostStats(ctx, "comb2", "local");
  EXPECT_EQ(empty.NodeID, "");
  EXPECT_TRUE(hinted.starts_with(f.peers->fail + " - this means a plaintext client dialed a TLS-only keeperd."))
      << hinted;
  f.peers->fail = "rpc error: code = Unavailable desc = connection refused";
  EXPECT_EQ(f.server->nodeHostStats(ctx, "comb2", "local").second, f.peers->fail);
}

}  // namespace
}  // namespace varnel::frontend
