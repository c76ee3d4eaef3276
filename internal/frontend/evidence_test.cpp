/*
 * Checks the evidence code at two levels. The age, pool and digest functions are called directly
 * with values built in the test. The Server's gatherers run on scripted fakes held by the Colony
 * fixture: a test sets the local and peer answers, asks for one Comb's record or the cause index,
 * and compares the result and, in several tests, the logged calls with their order. Evidence is
 * aged against a fixed instant, so those results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

using namespace std::chrono_literals;
using testing::callLog;
using testing::colonyStatus;
using testing::scriptedLocal;
using testing::scriptedPeers;

const evidenceTime kNow = evidenceTime(std::chrono::seconds(1782900000));
// The same instant as kNow in Unix seconds, the unit of the reconcile fields; the two must be
// changed together.
constexpr int64_t kNowUnix = 1782900000;

// The cases sit on both sides of each unit boundary. In the last one 7199 s remain after 3 days,
// and 7199 / 3600 = 1, so it reads "3d 1h ago" though one second short of two hours.
TEST(FormatObservationAge, Truncates) {
  struct Case {
    std::chrono::nanoseconds age;
    const char* want;
  } cases[] = {
      {-1ns, "unknown (this Comb's clock is ahead of this frontend's)"},
      {0ns, "0s ago"},
      {59900ms, "59s ago"},
      {60s, "1m ago"},
      {3599s, "59m ago"},
      {3600s, "1h 0m ago"},
      {86399s, "23h 59m ago"},
      {86400s, "1d 0h ago"},
      {86400s * 3 + 7199s, "3d 1h ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatObservationAge(c.age), c.want) << c.age.count();
}

TEST(SummarizeClusterNode, Pools) {
  // A default view has no pools: PoolsOK holds because no pool contradicts it, and ZFSKnown shows
  // that nothing was reported.
  StatsView s;
  EXPECT_TRUE(summarizeClusterNode("c1", "", s).PoolsOK);
  EXPECT_FALSE(summarizeClusterNode("c1", "", s).ZFSKnown);
  EXPECT_EQ(summarizeClusterNode("c1", "", s).ZFSPct, 0);
  EXPECT_EQ(summarizeClusterNode("c1", "", s).ZFSPool, "");
  s.Pools = {{"zroot", "", "", "", 10, "ONLINE"}, {"tank", "", "", "", 70, "ONLINE"}, {"data", "", "", "", 70, "ONLINE"}};
  auto v = summarizeClusterNode("c1", "", s);
  EXPECT_TRUE(v.PoolsOK);
  EXPECT_EQ(v.ZFSPool, "tank");  // the first of two equally full pools
  EXPECT_EQ(v.ZFSPct, 70);
  // The comparison is case-sensitive, so one lower-case word fails the whole Comb.
  s.Pools[0].Health = "online";
  EXPECT_FALSE(summarizeClusterNode("c1", "", s).PoolsOK);
  // A lone pool at 0 percent must still be named, though 0 is not above the starting value of
  // fullest.
  s.Pools = {{"only", "", "", "", 0, "ONLINE"}};
  EXPECT_EQ(summarizeClusterNode("c1", "", s).ZFSPool, "only");
}

TEST(SummarizeClusterNode, FiguresAndError) {
  StatsView s;
  s.Cores = 4;
  // The nearest double to 1.005 lies just below it, so two decimals give 1.00 and not 1.01.
  s.LoadAvg1 = 1.005;
  s.MemTotalBytes = 1000;
  s.MemFreeBytes = 250;
  s.MemFree = "250 B";
  s.MemUsedPct = 75;
  s.PF.Enabled = true;
  auto v = summarizeClusterNode("c1", "", s);
  EXPECT_TRUE(v.Reachable);
  EXPECT_TRUE(v.PFEnabled);
  EXPECT_EQ(v.CPUGauge.Label, "CPU %");
  EXPECT_EQ(v.CPUGauge.Detail, "1.00 load, 4 cores");
  EXPECT_EQ(v.MemGauge.Label, "Memory %");
  EXPECT_EQ(v.MemGauge.Percent, 75);
  EXPECT_EQ(v.MemGauge.Detail, "250 B free");
  // The same figures with an error text: none of them may reach the record, and the gauges keep
  // their zero value.
  auto failed = summarizeClusterNode("c1", "boom", s);
  EXPECT_FALSE(failed.Reachable);
  EXPECT_EQ(failed.Error, "boom");
  EXPECT_EQ(failed.CPUGauge.Label, "");
  EXPECT_EQ(failed.MemGauge.State, "");
  EXPECT_FALSE(failed.PFEnabled);
}

TEST(DigestViews, Badges) {
  auto none = stateDigestVerdicts({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Nodes.empty());
  EXPECT_EQ(none->Colony.BadgeClass, "unknown");
  EXPECT_EQ(none->Colony.BadgeLabel, "State unobserved");
  EXPECT_FALSE(none->Colony.Agreed);

  const std::string d(64, 'a');
  // c3 has no digest and is left out of the comparison, so two equal digests at index 4 are enough
  // for agreement, while the detail still counts 3 Combs.
  auto two = stateDigestVerdicts({{"c1", d, 4}, {"c2", d, 4}, {"c3", "", 0}});
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->Colony.Agreed);
  EXPECT_EQ(two->Colony.BadgeClass, "ready");
  EXPECT_EQ(two->Colony.BadgeLabel, "State agreed");
  EXPECT_EQ(two->Nodes["c1"].Label, "State matches");
  EXPECT_EQ(two->Nodes["c1"].BadgeClass, "ready");
  EXPECT_EQ(two->Nodes["c3"].Label, "State unobserved");
  EXPECT_EQ(two->Nodes["c3"].Detail,
            "this Comb's FSM state digest could not be read, so it is excluded from the colony-wide comparison of 3 "
            "Combs");
  auto differ = stateDigestVerdicts({{"c1", d, 4}, {"c2", std::string(64, 'b'), 4}});
  EXPECT_EQ(differ->Colony.BadgeLabel, "State diverged");
  EXPECT_EQ(differ->Nodes["c2"].Label, "State differs");
  // Different digests at indexes 4 and 5 are not a divergence, unlike the pair at index 4 above:
  // the Combs have not applied the same entries, so their states may differ.
  auto moving = stateDigestVerdicts({{"c1", d, 4}, {"c2", std::string(64, 'b'), 5}});
  EXPECT_EQ(moving->Colony.BadgeClass, "degraded");

  // A digest is present here, which changes the detail text but not the badge.
  auto one = stateDigestUnobservedView("c1", d, 9, 1);
  EXPECT_EQ(one.State, "unobserved");
  EXPECT_EQ(one.Label, "State unobserved");
  EXPECT_EQ(one.BadgeClass, "unknown");
  EXPECT_EQ(one.Detail,
            "this Comb reported an FSM state digest, but no other Comb did, so this reading cannot be compared with "
            "anything");

  auto bad = stateDigestBadge("agreed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unhandled FSM state verdict: agreed");
}

// This front end on c1 of a three-Comb Colony of scripted fakes, c1 with healthy figures.
struct Colony : testing::serverOnFakes {
  // Only c1 gets host statistics here; a test that reads another Comb through the peers scripts
  // those answers itself.
  explicit Colony(bool withPeers = true) : serverOnFakes(withPeers) { local->hostStats = healthyStats("c1"); }
  // The figures lead to known results: load 2 on 8 cores is 25 percent CPU, and a success 5 s
  // before kNow with a 30 s interval counts as fresh.
  static rpc::v1::HostStatsResponse healthyStats(const std::string& id) {
    rpc::v1::HostStatsResponse s;
    s.set_node_id(id);
    s.mutable_cpu()->set_cores(8);
    s.mutable_cpu()->set_load_avg_1(2);
    s.mutable_mem()->set_total_bytes(1 << 30);
    s.mutable_mem()->set_free_bytes(1 << 29);
    auto* p = s.add_pools();
    p->set_name("zroot");
    p->set_capacity_pct(40);
    p->set_health("ONLINE");
    s.mutable_pf()->set_enabled(true);
    s.set_reconcile_interval_seconds(30);
    s.set_last_reconcile_attempt_unix(kNowUnix - 5);
    s.set_last_reconcile_success_unix(kNowUnix - 5);
    return s;
  }
  // The local Comb is fixed as c1, so id "c1" takes the local path and other ids the peer path, if
  // there are peers.
  clusterNodeView Evidence(const std::string& id, const combCauseIndex* index = nullptr) {
    return server->clusterNodeEvidence(core::Context::Background(), id, "c1", &local->status, index, kNow);
  }
};

TEST(ClusterNodeEvidence, OtherCombHostStatsThenItsOwnStatus) {
  Colony c;
  c.peers->hostStats["127.0.0.2:17700"] = Colony::healthyStats("c2");
  c.peers->status["127.0.0.2:17700"] = colonyStatus("c2", 3);
  auto v = c.Evidence("c2");
  // Taking the log also empties it, so the later check sees only the second call's entries. The
  // order matters too: host statistics before Status.
  EXPECT_EQ(c.log->take(), (std::vector<std::string>{"peer HostStats 127.0.0.2:17700", "peer Status 127.0.0.2:17700"}));
  EXPECT_TRUE(v.Reachable);
  EXPECT_TRUE(v.ObservationsAreItsOwn);
  EXPECT_EQ(v.HealthStatus, "healthy");
  EXPECT_EQ(v.Suffrage, "Voter");
  EXPECT_FALSE(v.IsColonyLeader);
  EXPECT_EQ(v.ReconcileSuccessUnix, kNowUnix - 5);
  EXPECT_EQ(v.CauseState, "observed_healthy");
  EXPECT_EQ(v.CauseBadgeClass, "ready");
  EXPECT_EQ(v.CauseBadgeLabel, "evidence current");
  EXPECT_EQ(v.StateDigest, std::string(64, 'a'));
  EXPECT_EQ(v.AppliedIndex, 40u);
  EXPECT_EQ(v.DigestState, "unobserved");
  EXPECT_EQ(v.DigestBadgeLabel, "State unobserved");
  EXPECT_EQ(v.DigestDetail.rfind("this Comb reported an FSM state digest, but no other Comb did", 0), 0u);
  EXPECT_EQ(v.CPUGauge.Percent, 25);

  // This Comb: its own keeperd, no peer call, the Status the caller holds.
  auto self = c.Evidence("c1");
  EXPECT_EQ(c.log->take(), std::vector<std::string>{"local HostStats"});
  EXPECT_TRUE(self.IsColonyLeader);
  EXPECT_EQ(self.HealthStatus, "healthy");
}

TEST(ClusterNodeEvidence, OwnRaftUnreachableIsNotEvidenceCurrent) {
  Colony c;
  c.peers->hostStats["127.0.0.2:17700"] = Colony::healthyStats("c2");
  // raft_reachable keeps its protobuf default, false: the Status call succeeds but the raft behind
  // it counts as down, so neither digest nor index is taken from it.
  rpc::v1::StatusResponse down;
  down.set_manager_node_id("c2");
  down.set_raft_error("tallyd.sock: connection refused");
  c.peers->status["127.0.0.2:17700"] = down;
  auto v = c.Evidence("c2");
  EXPECT_EQ(v.HealthStatus, "contradictory");
  // The verdict stopped before the reconciler: no freshness limit, so its gap is the worst row.
  EXPECT_EQ(v.CauseState, "never_observed");
  EXPECT_EQ(v.CauseBadgeLabel, "not observed");
  // The first two calls differ only in the health word: "evidence current" needs a fresh healthy
  // cause and a "healthy" verdict together. The third shows that a stale cause loses that label
  // even then.
  EXPECT_EQ(combOverallBadge("observed_healthy", false, "contradictory"),
            (std::pair<std::string, std::string>{"ready", "observed healthy"}));
  EXPECT_EQ(combOverallBadge("observed_healthy", false, "healthy"),
            (std::pair<std::string, std::string>{"ready", "evidence current"}));
  EXPECT_EQ(combOverallBadge("observed_healthy", true, "healthy"),
            (std::pair<std::string, std::string>{"stale", "observed healthy (stale)"}));
  EXPECT_EQ(v.StateDigest, "");
  EXPECT_EQ(v.DigestDetail,
            "this Comb's FSM state digest could not be read, so it is excluded from the colony-wide comparison of 1 "
            "Combs");
}

TEST(ClusterNodeEvidence, FailedVoterIsContradictoryWithTheTLSHint) {
  Colony c;
  // This wording is what makes explainPeerLinkError add its TLS hint, so the text matters here and
  // not just the failure.
  c.peers->hostStatsErr["127.0.0.3:17700"] =
      "rpc error: code = Unavailable desc = connection error: desc = \"error reading server preface: EOF\"";
  auto v = c.Evidence("c3");
  EXPECT_FALSE(v.Reachable);
  EXPECT_NE(v.Error.find(" - this means a plaintext client dialed a TLS-only keeperd."), std::string::npos);
  EXPECT_EQ(v.HealthStatus, "contradictory");
  EXPECT_FALSE(v.ObservationsAreItsOwn);
  EXPECT_EQ(v.CPUGauge.Label, "");
  ASSERT_FALSE(v.Causes.empty());
  EXPECT_EQ(v.Causes[0].Source, "manager_reachability");
  EXPECT_EQ(v.Causes[0].Detail.rfind(
                "this Comb's own keeperd could not be reached, so nothing about it could be observed: rpc error: ", 0),
            0u);
  EXPECT_EQ(v.CauseState, "never_observed");
}

TEST(ClusterNodeEvidence, WithoutPeersAnotherCombIsReadLocally) {
  // With no peer client the request for c2 is answered by c1's keeperd. Reachable is therefore
  // true, but the figures must not count as c2's: ReconcileSuccessUnix stays 0 although the fake
  // reports a success.
  Colony c(false);
  auto v = c.Evidence("c2");
  EXPECT_EQ(c.log->take(), std::vector<std::string>{"local HostStats"});
  EXPECT_TRUE(v.Reachable);
  EXPECT_FALSE(v.ObservationsAreItsOwn);
  EXPECT_EQ(v.ReconcileSuccessUnix, 0);
  EXPECT_EQ(v.HealthStatus, "unknown");
  bool unknownReach = false;
  for (const auto& o : v.HealthObservations) unknownReach |= o.Source == "peer_reachability" && o.Value == "unknown";
  EXPECT_TRUE(unknownReach);
  ASSERT_FALSE(v.Causes.empty());
  EXPECT_EQ(v.Causes[0].Detail.rfind("this frontend has no peer forwarding configured", 0), 0u);
}

TEST(ClusterNodeEvidence, NoLocalStatus) {
  Colony c;
  c.peers->hostStats["127.0.0.2:17700"] = Colony::healthyStats("c2");
  // The null Status removes the membership source, so c2 cannot be judged healthy even though its
  // host statistics are.
  auto v = c.server->clusterNodeEvidence(core::Context::Background(), "c2", "c1", nullptr, nullptr, kNow);
  EXPECT_EQ(v.HealthStatus, "unknown");
  EXPECT_EQ(v.HealthExplanation, "raft membership could not be read - the local anchor's own raft is unreachable");
  EXPECT_EQ(v.Suffrage, "");
  EXPECT_FALSE(v.IsColonyLeader);
}

TEST(GatherCombCauseIndex, EachListOnItsOwn) {
  Colony c;
  // The VM call fails outright while the jail list arrives; the log must still show both calls,
  // and the jail must be in the index.
  c.local->vmsErr = "rpc error: code = Unavailable desc = leader gone";
  auto* j = c.local->jails.add_jails();
  j->set_id("j1");
  j->set_node_id("c2");
  j->set_phase(rpc::v1::JAIL_PHASE_ERROR);
  j->set_phase_error("jail: exit status 1");
  auto idx = c.server->gatherCombCauseIndex(core::Context::Background());
  EXPECT_EQ(c.log->take(), (std::vector<std::string>{"local ListVMs", "local ListJails"}));
  EXPECT_EQ(idx.VMError, "rpc error: code = Unavailable desc = leader gone");
  ASSERT_EQ(idx.Jails.size(), 1u);
  // The stamp comes from the system clock and not from kNow, so the test checks only that it was
  // set.
  EXPECT_GT(idx.Jails[0].ObservedAtUnix, 0);
  // This time the call succeeds and the failure travels inside the answer; it must end up in
  // JailError just the same.
  c.local->jails.set_error("raft: not the leader");
  EXPECT_EQ(c.server->gatherCombCauseIndex(core::Context::Background()).JailError, "raft: not the leader");
}

}  // namespace
}  // namespace varnel::frontend
