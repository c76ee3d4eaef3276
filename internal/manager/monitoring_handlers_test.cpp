/*
 * Drives the manager's monitoring calls against fakes and checks how membership, peer answers and
 * this host's own snapshot become per-node reports, and how those reports fold into one cluster
 * verdict. Each fixture test first scripts raft_, peers_ and local_, then calls Build and reads
 * the response. The two plain tests at the end feed hand-made values straight into the verdict and
 * error-parsing functions, so they need no server.
 */
#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/hoststats/hoststats.h"
#include "internal/manager/health_probe.h"
#include "internal/manager/health_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace monitoring_handlers_test {

namespace api = ::varnel::rpc::v1;
using testing::PeerStatus;
using testing::TallydStatus;

class MonitoringCalls : public ::testing::Test {
 protected:
  // The server gets raw pointers to the fixture's members, so it must not outlive the fixture; as
  // a local of the test body it is destroyed first. The hostStats lambda reads local_ when called,
  // so a change to local_ after Build still shows.
  std::unique_ptr<Server> Build() {
    ServerDeps deps;
    deps.raft = &raft_;
    deps.clock = &clock_;
    deps.nodeID = "a";
    deps.peerKeeperdPort = "17700";
    deps.peers = &peers_;
    deps.hostStats = [this](const core::Context&) { return local_; };
    return NewServer(std::move(deps));
  }

  core::FakeClock clock_;
  testing::FakeRaftClient raft_;
  testing::ScriptedPeers peers_;
  hoststats::Snapshot local_;
};

TEST_F(MonitoringCalls, TallydDownLeavesThisCombAloneAndUnknown) {
  raft_.status = [] { return core::Result<v1::StatusResponse>(core::Error::New("connection refused")); };
  local_.CPU.Cores = 4;
  local_.Pools.push_back({"zroot", 100, 40, 60, 40, "ONLINE"});
  auto s = Build();
  api::GetMonitoringClusterResponse resp;
  ASSERT_TRUE(s->GetMonitoringCluster({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), kMembershipUnreadError);
  EXPECT_EQ(resp.local_node_id(), "a");
  // With membership unread, the node list shrinks to this node, still measured from local_. Its
  // status is "unknown", yet it is available, because the statistics themselves were read.
  ASSERT_EQ(resp.nodes_size(), 1);
  EXPECT_EQ(resp.nodes(0).health().status(), "unknown");
  EXPECT_TRUE(resp.nodes(0).health().available());
  EXPECT_EQ(resp.nodes(0).cpu().cores(), 4);
  EXPECT_EQ(resp.nodes(0).pools_size(), 1);
  EXPECT_EQ(resp.health().status(), "unknown");
}

TEST_F(MonitoringCalls, ReportsPerNodeSortedWithTheirFailures) {
  raft_.status = [] {
    // Listed as c, b, a, e so that the a, b, c, e order expected below proves sorting. Node e has
    // an empty address and so cannot be asked.
    return core::Result<v1::StatusResponse>(TallydStatus({{"c", "10.0.0.3:17600", "Voter"},
                                                          {"b", "10.0.0.2:17600", "Voter"},
                                                          {"a", "10.0.0.1:17600", "Voter"},
                                                          {"e", "", "Voter"}}));
  };
  api::HostStatsResponse b;
  b.mutable_cpu()->set_cores(8);
  b.add_pools()->set_name("tank");
  b.add_errors("zfs: zpool list -Hp -o name,size,alloc,free,capacity,health: exit status 1");
  peers_.hostStats.insert_or_assign("10.0.0.2:17700", b);
  peers_.status.insert_or_assign("10.0.0.2:17700", PeerStatus(true));
  api::HostStatsResponse c;
  c.mutable_cpu()->set_cores(2);
  // An error naming cpu hides the cpu block even though cores was set to 2. The text without a
  // colon hides nothing but is still listed, hence two unavailable entries for c.
  c.add_errors("cpu: parsing hw.ncpu: bad");
  c.add_errors("no colon here");
  peers_.hostStats.insert_or_assign("10.0.0.3:17700", c);
  peers_.status.insert_or_assign("10.0.0.3:17700", PeerStatus(true));
  auto s = Build();
  api::GetMonitoringNodesResponse resp;
  ASSERT_TRUE(s->GetMonitoringNodes({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  ASSERT_EQ(resp.nodes_size(), 4);
  EXPECT_EQ(resp.nodes(0).node_id(), "a");
  EXPECT_EQ(resp.nodes(1).node_id(), "b");
  EXPECT_EQ(resp.nodes(2).node_id(), "c");
  EXPECT_EQ(resp.nodes(3).node_id(), "e");

  const auto& rb = resp.nodes(1);
  EXPECT_EQ(rb.health().status(), "healthy");
  EXPECT_EQ(rb.health().observed_unix(),
            std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  EXPECT_TRUE(rb.has_cpu());
  // The peer did send the pool "tank", but its "zfs: " error makes the report drop the pools while
  // the cpu block stays.
  EXPECT_EQ(rb.pools_size(), 0);
  ASSERT_EQ(rb.unavailable_size(), 1);
  EXPECT_EQ(rb.unavailable(0).rfind("zfs: ", 0), 0u);
  EXPECT_FALSE(resp.nodes(2).has_cpu());
  EXPECT_EQ(resp.nodes(2).unavailable_size(), 2);

  const auto& re = resp.nodes(3);
  EXPECT_FALSE(re.health().available());
  EXPECT_EQ(re.health().status(), "");
  EXPECT_EQ(re.health().detail(), "this Comb's host statistics could not be read: its address is not known from raft membership");
  ASSERT_EQ(re.unavailable_size(), 1);
  EXPECT_EQ(re.unavailable(0), "host statistics could not be read from this node");
  // The verdict phase asked b and c once each, the measurement phase once more.
  EXPECT_EQ(peers_.hostStatsCalls.load(), 4);
  EXPECT_EQ(peers_.statusCalls.load(), 2);
  // A missing value would mean a peer was called without a deadline, so its presence is checked
  // before the three-second bound.
  for (const auto& left : peers_.Limits()) {
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, std::chrono::seconds(3));
  }
}

api::MonitoringNodeReport Report(const std::string& status, bool available, int64_t observed) {
  api::MonitoringNodeReport r;
  r.mutable_health()->set_status(status);
  r.mutable_health()->set_available(available);
  r.mutable_health()->set_observed_unix(observed);
  return r;
}

TEST(MonitoringClusterVerdict, Table) {
  // The verdict takes the oldest observation time: 20, 10 and 30 give 10. An unavailable report
  // makes it "unknown" without lending its time (20, not 5), and a time of 0 counts as unset.
  // "contradictory" outweighs "stale" and gives "degraded".
  struct Case {
    std::vector<api::MonitoringNodeReport> reports;
    std::string status;
    int64_t observed;
  };
  const std::vector<Case> cases = {
      {{Report("healthy", true, 20), Report("healthy", true, 10), Report("stale", true, 30)}, "stale", 10},
      {{Report("healthy", true, 20), Report("contradictory", true, 10), Report("stale", true, 30)}, "degraded", 10},
      {{Report("healthy", true, 20), Report("", false, 5)}, "unknown", 20},
      {{Report("healthy", true, 20), Report("healthy", true, 0)}, "healthy", 20},
      {{api::MonitoringNodeReport()}, "unknown", 0},
      {{}, "unknown", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    api::MonitoringHealthStatus v = monitoringClusterVerdict(cases[i].reports);
    EXPECT_EQ(v.status(), cases[i].status);
    EXPECT_EQ(v.observed_unix(), cases[i].observed);
    EXPECT_TRUE(v.available());
    EXPECT_EQ(v.detail(), "");
  }
}

TEST(MonitoringFailedSubsystems, OnlyKnownNamesBeforeTheColon) {
  google::protobuf::RepeatedPtrField<std::string> errors;
  // The name is what stands before the first colon, with blanks trimmed: " zfs : x" gives zfs and
  // "disks: a: b" gives disks. An empty message as in "pf:" still counts, while "cpu" without a
  // colon does not.
  for (const char* e : {" zfs : x", "memory: y", "network: z", "pf:", "cpu", "disks: a: b", "bogus: c"}) {
    *errors.Add() = e;
  }
  EXPECT_EQ(monitoringFailedSubsystems(errors), (std::set<std::string>{"zfs", "memory", "pf", "disks"}));
}

}  // namespace monitoring_handlers_test
}  // namespace varnel::manager
