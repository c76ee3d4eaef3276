/*
 * Pins the verdict rules together with their exact sentences and evidence rows. The verdict tests
 * start from GoodProbe, a node that comes out healthy, change a few fields, and pass the result
 * through SignalsFrom and ComputeNodeHealth at the fixed instant kNow. Table rows carry a change
 * function, so each case states just its difference from the healthy node. The remaining tests
 * call SignalsFrom, AggregateStatus and ParseSuffrage directly.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnel::health {
namespace {

using std::chrono::seconds;

// A fixed instant, so ages of exactly 90 s or 91 s can be built and no result depends on when the
// tests run.
const Time kNow = Time(seconds(1767225600));

// A remote voter that answered everything, with a 30 s reconciler that just succeeded.
NodeProbe GoodProbe() {
  // IsLocal and IndexesObserved keep their false defaults, so this probe takes the remote path and
  // yields four rows: membership, reachability, heartbeat and reconciler.
  NodeProbe p;
  p.NodeID = "b";
  p.MembershipRead = true;
  p.ObservedAt = kNow;
  p.IsMember = true;
  p.Suffrage = "voter";
  p.PeersConfigured = true;
  p.DialAttempted = true;
  p.HostStatsOK = true;
  p.StatusOK = true;
  p.OwnRaftReachable = true;
  p.ReconcileIntervalSeconds = 30;
  // Differs from the 5 s age of the ticks below, so a row shows by its time which field it was
  // taken from.
  p.ReconcilerObservedAt = kNow - seconds(1);
  p.HasLastAttempt = true;
  // Well inside the 90 s limit that a 30 s interval gives; cases that need an old tick move it out
  // themselves.
  p.LastAttempt = kNow - seconds(5);
  p.HasLastSuccess = true;
  p.LastSuccess = kNow - seconds(5);
  return p;
}

// One edit to a fresh GoodProbe and the verdict it must lead to.
struct Case {
  const char* name;
  // Edits the probe in place before SignalsFrom runs, so the cases cover the reduction to signals
  // as well as the rules.
  std::function<void(NodeProbe&)> change;
  const char* status;
  const char* explanation;
  // The number of rows shows how far the rules got before one matched, which tells apart verdicts
  // that share a status.
  size_t observations;
};

TEST(ComputeNodeHealth, RulesInOrder) {
  const Case cases[] = {
      {"good", [](NodeProbe&) {}, "healthy",
       "reachable, raft membership consistent, reconciliation recently succeeded", 4},
      {"membership unread wins over everything", [](NodeProbe& p) { p.MembershipRead = false; },
       "unknown", "raft membership could not be read - the local anchor's own raft is unreachable", 1},
      {"membership unread on the local node",
       [](NodeProbe& p) {
         // A local node would count as reachable, yet the unread membership is tested first, so
         // just one row comes back.
         p.MembershipRead = false;
         p.IsLocal = true;
       },
       "unknown", "raft membership could not be read - the local anchor's own raft is unreachable", 1},
      {"unreachable voter", [](NodeProbe& p) { p.HostStatsOK = false; }, "contradictory",
       "raft counts this node as a voting member, but it cannot actually be reached right now", 2},
      {"status alone does not make a voter reachable",
       [](NodeProbe& p) { p.HostStatsOK = false; p.StatusOK = true; }, "contradictory",
       "raft counts this node as a voting member, but it cannot actually be reached right now", 2},
      {"unreachable staging", [](NodeProbe& p) { p.HostStatsOK = false; p.Suffrage = "staging"; },
       "degraded", "this node could not be reached", 2},
      {"unreachable nonvoter", [](NodeProbe& p) { p.HostStatsOK = false; p.Suffrage = "nonvoter"; },
       "degraded", "this node could not be reached", 2},
      {"unreachable non-member", [](NodeProbe& p) { p.HostStatsOK = false; p.IsMember = false; },
       "degraded", "this node could not be reached", 2},
      {"reachable member of unknown suffrage", [](NodeProbe& p) { p.Suffrage = "unknown"; }, "unknown",
       "raft reports this member's own suffrage as unknown", 2},
      {"no peer client", [](NodeProbe& p) { p.PeersConfigured = false; }, "unknown",
       "this node's reachability could not be determined", 2},
      {"no dial attempted", [](NodeProbe& p) { p.DialAttempted = false; }, "unknown",
       "this node's reachability could not be determined", 2},
      {"local node needs no dial",
       [](NodeProbe& p) {
         // For a local node SignalsFrom looks at neither the peer client nor HostStatsOK; on a
         // remote node the missing client alone would give "unknown".
         p.IsLocal = true;
         p.PeersConfigured = false;
         p.HostStatsOK = false;
       },
       "healthy", "reachable, raft membership consistent, reconciliation recently succeeded", 4},
      {"own raft unreachable", [](NodeProbe& p) { p.OwnRaftReachable = false; }, "contradictory",
       "this node is reachable, but its own report says its local raft is unreachable", 3},
      {"no status", [](NodeProbe& p) { p.StatusOK = false; }, "unknown",
       "this node is reachable, but no usable status payload was returned", 3},
      {"no reconciler ignores times",
       [](NodeProbe& p) {
         // A zero interval means no reconciler, so the two cleared flags below are not consulted
         // and cannot lead to "stale".
         p.ReconcileIntervalSeconds = 0;
         p.HasLastSuccess = false;
         p.HasLastAttempt = false;
       },
       "healthy", "reachable, raft membership consistent, no reconciler configured on this node", 4},
      {"success exactly 90 s old", [](NodeProbe& p) { p.LastSuccess = kNow - seconds(90); }, "healthy",
       "reachable, raft membership consistent, reconciliation recently succeeded", 4},
      {"success in the future is recent", [](NodeProbe& p) { p.LastSuccess = kNow + seconds(3600); },
       "healthy", "reachable, raft membership consistent, reconciliation recently succeeded", 4},
      {"success 91 s old, attempt 10 s old",
       [](NodeProbe& p) {
         // The limit is 3 x 30 = 90 s: a success 91 s old fails it, the attempt 10 s old passes,
         // and the attempt rule decides.
         p.LastSuccess = kNow - seconds(91);
         p.LastAttempt = kNow - seconds(10);
       },
       "degraded", "reconciliation is being attempted but has not recently succeeded", 4},
      {"neither known", [](NodeProbe& p) { p.HasLastSuccess = false; p.HasLastAttempt = false; }, "stale",
       "no recent reconciliation attempt or success has been observed", 4},
      {"both old",
       [](NodeProbe& p) {
         // Both ticks are one second past the 90 s limit, so neither recency rule matches and the
         // final "stale" remains.
         p.LastSuccess = kNow - seconds(91);
         p.LastAttempt = kNow - seconds(91);
       },
       "stale", "no recent reconciliation attempt or success has been observed", 4},
      {"indexes cited only", [](NodeProbe& p) { p.IndexesObserved = true; }, "healthy",
       "reachable, raft membership consistent, reconciliation recently succeeded", 5},
      {"indexes not cited before rule 10",
       [](NodeProbe& p) {
         // The index row is added after the heartbeat rules, so a missing status returns three
         // rows and the indexes leave no trace.
         p.IndexesObserved = true;
         p.StatusOK = false;
       },
       "unknown", "this node is reachable, but no usable status payload was returned", 3},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's edit cannot leak into the next.
    NodeProbe p = GoodProbe();
    c.change(p);
    NodeHealth h = ComputeNodeHealth(kNow, SignalsFrom(p));
    EXPECT_EQ(h.NodeID, "b") << c.name;
    EXPECT_EQ(h.Status, c.status) << c.name;
    EXPECT_EQ(h.Explanation, c.explanation) << c.name;
    EXPECT_EQ(h.Observations.size(), c.observations) << c.name;
  }
}

// Takes the longest path through the rules and compares all five rows whole, their order included.
TEST(ComputeNodeHealth, RowsOfAFullVerdict) {
  NodeProbe p = GoodProbe();
  p.IndexesObserved = true;
  // Two different numbers, so swapping the indexes in the text would show.
  p.AppliedIndex = 41;
  p.LastLogIndex = 42;
  // An age used by no other field here, which proves that the row cites IndexesObservedAt and not
  // kNow.
  p.IndexesObservedAt = kNow - seconds(2);
  NodeHealth h = ComputeNodeHealth(kNow, SignalsFrom(p));
  const std::vector<Observation> want = {
      {"raft_membership", kNow, seconds(0), "voter", "raft member, suffrage=voter"},
      {"peer_reachability", kNow, seconds(0), "reachable",
       "could this node's keeperd be dialed and called just now: reachable"},
      {"manager_heartbeat", kNow, seconds(0), "observed=true ok=true", "this node's own raft is reachable"},
      {"raft_applied_index", kNow - seconds(2), seconds(0), "applied=41 last_log=42",
       "last_log_index includes uncommitted entries - not used to derive this verdict, cited for reference only"},
      {"reconciler_last_success", kNow - seconds(5), seconds(90), "succeeded",
       "last reconcile tick fully succeeded"},
  };
  EXPECT_EQ(h.Observations, want);
}

// Covers rows on the paths that the full verdict does not take, checking one row of each result.
TEST(ComputeNodeHealth, RowsOfOtherRules) {
  struct RowCase {
    const char* name;
    std::function<void(NodeProbe&)> change;
    // Zero-based place in Observations. With no index row these are 0 membership, 1 reachability,
    // 2 heartbeat and 3 reconciler.
    size_t index;
    Observation want;
  };
  const RowCase cases[] = {
      {"unread membership", [](NodeProbe& p) { p.MembershipRead = false; }, 0,
       {"raft_membership", kNow, seconds(0), "unobserved",
        "raft membership could not be read - the local anchor's own raft is unreachable"}},
      {"non-member", [](NodeProbe& p) { p.IsMember = false; }, 0,
       {"raft_membership", kNow, seconds(0), "", "not a raft member"}},
      {"heartbeat not observed", [](NodeProbe& p) { p.StatusOK = false; }, 2,
       {"manager_heartbeat", kNow, seconds(0), "observed=false ok=true", "not observed"}},
      {"heartbeat own raft down", [](NodeProbe& p) { p.OwnRaftReachable = false; }, 2,
       {"manager_heartbeat", kNow, seconds(0), "observed=true ok=false",
        "this node's own raft is NOT reachable, per its own report"}},
      {"no reconciler", [](NodeProbe& p) { p.ReconcileIntervalSeconds = 0; }, 3,
       {"reconciler_last_success", Time{}, seconds(0), "not_applicable", "this node has no Reconciler configured"}},
      {"attempting",
       [](NodeProbe& p) {
         // Past the limit, so the expected row must carry the attempt's time, 10 s before kNow,
         // and not the success's.
         p.LastSuccess = kNow - seconds(91);
         p.LastAttempt = kNow - seconds(10);
       },
       3,
       {"reconciler_last_success", kNow - seconds(10), seconds(90), "attempting",
        "reconciliation is being attempted but has not recently succeeded"}},
      {"stale cites the reconciler's observation time",
       [](NodeProbe& p) {
         // With neither tick known, the row falls back to ReconcilerObservedAt, which GoodProbe
         // sets 1 s before kNow.
         p.HasLastSuccess = false;
         p.HasLastAttempt = false;
       },
       3,
       {"reconciler_last_success", kNow - seconds(1), seconds(90), "stale",
        "no recent reconciliation attempt or success has been observed"}},
  };
  for (const RowCase& c : cases) {
    NodeProbe p = GoodProbe();
    c.change(p);
    NodeHealth h = ComputeNodeHealth(kNow, SignalsFrom(p));
    // ASSERT and not EXPECT: the next line would index past the end of a shorter list. A failure
    // here ends the test, so later cases do not run.
    ASSERT_GT(h.Observations.size(), c.index) << c.name;
    EXPECT_EQ(h.Observations[c.index], c.want) << c.name;
  }
}

TEST(SignalsFrom, MembershipAndReachability) {
  NodeProbe p = GoodProbe();
  p.MembershipRead = false;
  Signals s = SignalsFrom(p);
  EXPECT_FALSE(s.IsMember);         // a membership that was not read lists nobody
  EXPECT_EQ(s.Suffrage, "voter");  // but the probe's own suffrage travels with its IsMember
  p = GoodProbe();
  // The probe itself now denies membership, so the "voter" that GoodProbe set is dropped.
  p.IsMember = false;
  EXPECT_EQ(SignalsFrom(p).Suffrage, "");
  p = GoodProbe();
  // Client and dial are still set, so the missing answer counts as "unreachable" and not
  // "unknown".
  p.HostStatsOK = false;
  EXPECT_EQ(SignalsFrom(p).Reachability, "unreachable");
  EXPECT_TRUE(SignalsFrom(GoodProbe()).ReconcilerConfigured);
}

TEST(ComputeNodeHealth, LargestIntervalDoesNotWrapIntoStale) {
  // 2^32-1 intervals of 3 s exceed signed nanoseconds; the limit must stay positive and huge.
  NodeProbe p = GoodProbe();
  // 4294967295 x 3000000000 is about 1.29e19, above the signed 64-bit maximum of about 9.22e18. A
  // wrapped product would be negative, and even a fresh success would fail it.
  p.ReconcileIntervalSeconds = 4294967295u;
  p.LastSuccess = kNow - std::chrono::hours(24 * 365);
  NodeHealth h = ComputeNodeHealth(kNow, SignalsFrom(p));
  EXPECT_EQ(h.Status, "healthy");
  // The reconciler's row is the last one added, so back() is the row that holds the limit.
  EXPECT_GT(h.Observations.back().FreshnessLimit.count(), 0);
}

// The deciding word stands in the middle or at the end of the mixed lists, so a fold that kept the
// first word would fail.
TEST(AggregateStatus, WorstWordWins) {
  struct Case {
    std::vector<Status> in;
    Status want;
  } cases[] = {
      {{}, "unknown"},
      {{"healthy"}, "healthy"},
      {{"healthy", "healthy"}, "healthy"},
      {{"healthy", "contradictory"}, "degraded"},
      {{"stale", "degraded", "unknown"}, "degraded"},
      {{"unknown", "stale"}, "stale"},
      {{"healthy", "unknown"}, "unknown"},
      {{"healthy", "Healthy"}, "unknown"},  // not one of the five words
      {{"healthy", ""}, "unknown"},
  };
  // These cases have no name, so the printed input list identifies a failure.
  for (const auto& c : cases) EXPECT_EQ(AggregateStatus(c.in), c.want) << ::testing::PrintToString(c.in);
}

// The lower-case "voter" is this package's own word, not an accepted input, so parsing a value a
// second time yields "unknown".
TEST(ParseSuffrage, ExactAndCaseSensitive) {
  EXPECT_EQ(ParseSuffrage("Voter"), "voter");
  EXPECT_EQ(ParseSuffrage("Staging"), "staging");
  EXPECT_EQ(ParseSuffrage("Nonvoter"), "nonvoter");
  EXPECT_EQ(ParseSuffrage("voter"), "unknown");
  EXPECT_EQ(ParseSuffrage(""), "unknown");
}

}  // namespace
}  // namespace varnel::health
