// The four answers: each rule of each question, in order, with the texts the page shows.
#include "internal/whynot/whynot.h"

#include <gtest/gtest.h>

namespace varnel::whynot {
namespace {

// Shared by the tests below. Checks that a stamp differs from kNever rely on this clock reading
// something other than zero.
const core::FakeClock clock;
constexpr core::Clock::WallTime kNever{};

// Builds a Cell that varies only in what the rules branch on. An empty capable stands for a
// destination that was not assessed; the detail text stays the same whatever capable says.
CellFact cell(std::string desired, std::string replica, std::string capable = "") {
  return {"v1", "web", "vm", std::move(desired), "c1", std::move(replica), std::move(capable), "c2: bhyve configured"};
}

TEST(CellMigrate, DeletionWinsThenReplicaThenNoTarget) {
  // Both conditions hold here, a deleting Cell with a replica, so the result shows which is tested
  // first.
  auto deleting = AnswerCellMigrate(cell("deleting", "c2"));
  EXPECT_EQ(deleting.Question, "cell-migrate");
  EXPECT_EQ(deleting.Scope, "v1");
  EXPECT_EQ(deleting.Verdict, "blocked");
  ASSERT_EQ(deleting.Blockers.size(), 1u);
  EXPECT_EQ(deleting.Blockers[0].Invariant, "migrate-replica-precondition");
  EXPECT_EQ(deleting.Blockers[0].Detail, "web (vm) is marked for deletion and cannot migrate.");
  EXPECT_TRUE(deleting.Remedies.empty());

  auto replicated = AnswerCellMigrate(cell("running", "c2"));
  EXPECT_EQ(replicated.Verdict, "unknown");
  EXPECT_TRUE(replicated.Blockers.empty());
  ASSERT_EQ(replicated.Caveats.size(), 1u);
  EXPECT_EQ(replicated.Caveats[0].Source, "internal/hast (no cluster-wide sync-status RPC)");
  EXPECT_EQ(replicated.Caveats[0].ObservedAt, kNever);

  // An empty replica is the one case that offers a remedy, and it must be marked as proven.
  auto lone = AnswerCellMigrate(cell("running", ""));
  EXPECT_EQ(lone.Verdict, "blocked");
  EXPECT_EQ(lone.Blockers[0].Detail,
            "web (vm) has no replica_node_id configured - MigrateVM/MigrateJail only ever allow a target that is "
            "already the cell's configured replica, so there is no legal migration target yet.");
  ASSERT_EQ(lone.Remedies.size(), 1u);
  EXPECT_TRUE(lone.Remedies[0].Proven);
}

TEST(CellRecoverable, NeverClear) {
  auto lone = AnswerCellRecoverable(clock, cell("running", ""));
  EXPECT_EQ(lone.Verdict, "blocked");
  EXPECT_EQ(lone.Blockers[0].Invariant, "cell-recoverability");
  EXPECT_TRUE(lone.Blockers[0].Evidence.empty());

  // A deleting Cell is still judged for recoverability.
  auto incapable = AnswerCellRecoverable(clock, cell("deleting", "c2", "false"));
  EXPECT_EQ(incapable.Verdict, "blocked");
  ASSERT_EQ(incapable.Blockers.size(), 1u);
  EXPECT_EQ(incapable.Blockers[0].Invariant, "cell-recoverability");
  EXPECT_NE(incapable.Blockers[0].Detail.find("confirmed incapable"), std::string::npos);
  // Evidence on a blocker must be observed rows; those with a zero stamp belong among the caveats.
  for (const auto& row : incapable.Blockers[0].Evidence) EXPECT_NE(row.ObservedAt, kNever);

  // Even a destination known to be capable gives only unknown, because no sync state is passed to
  // the rule.
  for (const char* capable : {"true", "unknown", ""}) {
    auto a = AnswerCellRecoverable(clock, cell("running", "c2", capable));
    EXPECT_EQ(a.Verdict, "unknown") << capable;
    EXPECT_TRUE(a.Blockers.empty()) << capable;
  }
}

// Makes a quorum fact whose counts follow from total: 3 voters need 3 / 2 + 1 = 2 and leave 2
// reachable, while 1 voter needs 1 and leaves 0. Pass at least 1, as total - 1 is unsigned and
// would wrap at zero.
HiveQuorumFact quorum(std::string verdict, uint32_t total = 3) {
  HiveQuorumFact q;
  q.TotalVoters = total;
  q.QuorumSize = total / 2 + 1;
  q.RemainingReachable = total - 1;
  q.Note = "2 of 3 voters remain.";
  // Fixed whatever the total is, and c3 is "unknown" although RemainingUnknown stays 0. That does
  // no harm here because the answer prints counts and voters without reconciling them.
  q.Voters = {{"c2", "reachable"}, {"c3", "unknown"}};
  q.Verdict = std::move(verdict);
  // Contains the verdict word, so a test can tell this text from the note.
  q.VerdictExplanation = "why " + q.Verdict;
  return q;
}

TEST(HiveReboot, QuorumGoesByTheFrontEndsVerdict) {
  // Note and explanation are both set, so the expected detail also proves that the note is
  // preferred.
  auto lost = AnswerHiveReboot(clock, "c1", {}, {}, quorum("lost"));
  EXPECT_EQ(lost.Verdict, "blocked");
  ASSERT_EQ(lost.Blockers.size(), 1u);
  EXPECT_EQ(lost.Blockers[0].Invariant, "quorum-tolerance");
  EXPECT_EQ(lost.Blockers[0].Detail, "Raft quorum would not survive this comb's loss. 2 of 3 voters remain.");
  // One arithmetic row plus the two voters. The size is asserted before indexing, so a short list
  // ends the test instead of reading past its end.
  ASSERT_EQ(lost.Blockers[0].Evidence.size(), 3u);
  EXPECT_EQ(lost.Blockers[0].Evidence[0].Detail,
            "3 total voter(s), majority requires 2, 2 confirmed reachable, 0 unverified (unknown).");
  EXPECT_EQ(lost.Blockers[0].Evidence[2].Detail, "c3: unknown");
  EXPECT_EQ(lost.Blockers[0].Evidence[2].Source, "dependency-graph-simulator (voter reachability)");

  // The single-voter text replaces the note entirely; matching at position 0 checks how the
  // sentence starts and leaves the rest free.
  auto single = AnswerHiveReboot(clock, "c1", {}, {}, quorum("lost", 1));
  EXPECT_EQ(single.Blockers[0].Detail.rfind("This is a single-node Colony. Rebooting its only Comb", 0), 0u);

  // keeperd's survives is not trusted: only the front end's verdict clears.
  auto q = quorum("unknown");
  // Contradicts the verdict on purpose: if the answer read Survives, this would come out clear.
  q.Survives = true;
  auto unsure = AnswerHiveReboot(clock, "c1", {}, {}, q);
  EXPECT_EQ(unsure.Verdict, "unknown");
  EXPECT_TRUE(unsure.Blockers.empty());
  ASSERT_EQ(unsure.Caveats.size(), 1u);
  EXPECT_EQ(unsure.Caveats[0].Detail, "why unknown");
  EXPECT_NE(unsure.Caveats[0].ObservedAt, kNever);

  // An empty word must take the same path as "unknown", so a caller that forgot to fill the
  // verdict never gets a clear answer.
  q.Verdict = "";  // never assessed
  EXPECT_EQ(AnswerHiveReboot(clock, "c1", {}, {}, q).Verdict, "unknown");
  EXPECT_EQ(AnswerHiveReboot(clock, "c1", {}, {}, quorum("survives")).Verdict, "clear");
}

TEST(HiveReboot, OwnedCellsThatWouldStopBlockAndUnobservedOnesAreUnknown) {
  // An empty invariant means no blocker is expected. The prefix is then the start of the caveat,
  // or, if empty too, a sign that no caveat may appear; with an invariant set it is the blocker's
  // whole detail.
  struct Case {
    std::string verdict, answer, invariant, prefix;
  };
  const std::vector<Case> cases = {
      {"unprotected", "blocked", "dependency-graph-simulator",
       "web (vm) has no replica configured - it will stop with no failover for the duration of this reboot. why"},
      {"unverified_replica", "blocked", "dependency-graph-simulator",
       "web (vm) has a replica configured, but live HAST sync status can never be confirmed in v1 - do not treat it "
       "as protected without a manual hastctl status check before rebooting. why"},
      {"replica_out_of_sync", "blocked", "dependency-graph-simulator",
       "web (vm) has a replica that is out of sync - it would stop with no usable failover during this reboot. why"},
      {"replica_unobserved", "unknown", "", "web (vm) has a replica whose sync state was not observed"},
      {"unknown", "unknown", "", "web (vm) has no established recovery verdict"},
      {"bogus", "unknown", "", "web (vm) has no established recovery verdict"},
      {"replica_in_sync", "clear", "", ""},
  };
  for (const auto& c : cases) {
    // The quorum survives throughout, so the verdict comes from the Cell alone. The replica is c2
    // even for "unprotected", which shows that the Verdict word decides and not ReplicaNodeID.
    auto a = AnswerHiveReboot(clock, "c1", {{"v1", "web", "vm", "c2", c.verdict, "why"}}, {}, quorum("survives"));
    EXPECT_EQ(a.Verdict, c.answer) << c.verdict;
    if (!c.invariant.empty()) {
      ASSERT_EQ(a.Blockers.size(), 1u) << c.verdict;
      EXPECT_EQ(a.Blockers[0].Invariant, c.invariant);
      EXPECT_EQ(a.Blockers[0].Detail, c.prefix);
    } else if (!c.prefix.empty()) {
      ASSERT_EQ(a.Caveats.size(), 1u) << c.verdict;
      EXPECT_EQ(a.Caveats[0].Detail.rfind(c.prefix, 0), 0u) << a.Caveats[0].Detail;
    } else {
      EXPECT_TRUE(a.Caveats.empty());
    }
  }
}

// Mixes all three inputs in one call: the lost quorum, then owned Cells a and c, make three
// blockers, and b, in sync between them, adds nothing.
TEST(HiveReboot, ReplicaBackedCellsOnlyAddCaveatsAndOrderIsKept) {
  auto a = AnswerHiveReboot(clock, "c2",
                            {{"v1", "a", "vm", "", "unprotected", "x"}, {"j1", "b", "jail", "c3", "replica_in_sync", ""},
                             {"v2", "c", "vm", "c3", "replica_out_of_sync", "y"}},
                            {{"v9", "other", "vm", "c1", "backed"}}, quorum("lost"));
  EXPECT_EQ(a.Scope, "c2");
  ASSERT_EQ(a.Blockers.size(), 3u);
  EXPECT_EQ(a.Blockers[0].Invariant, "quorum-tolerance");
  EXPECT_EQ(a.Blockers[1].Detail.rfind("a (vm)", 0), 0u);
  EXPECT_EQ(a.Blockers[2].Detail.rfind("c (vm)", 0), 0u);
  // The only caveat is the replica-backed Cell's, as the blocked Cells and the lost quorum report
  // through blockers alone.
  ASSERT_EQ(a.Caveats.size(), 1u);
  EXPECT_EQ(a.Caveats[0].Source, "dependency-graph-simulator (replica-backed resource)");
  EXPECT_EQ(a.Caveats[0].Detail,
            "other (vm) stays running, unaffected, on its real owner c1 during this reboot - it only loses this comb "
            "as a HAST replica target until reconfigured elsewhere. backed");
  EXPECT_EQ(a.Caveats[0].ObservedAt, kNever);

  // Same backing Cell with nothing in the way: its caveat must not pull the verdict down to
  // unknown.
  auto backing = AnswerHiveReboot(clock, "c2", {}, {{"v9", "other", "vm", "c1", ""}}, quorum("survives"));
  EXPECT_EQ(backing.Verdict, "clear");
}

TEST(NetworkConnectivity, DownBlocksFailuresAreCaveatsDNSIsLast) {
  // With no observations there is nothing to block on, yet the DNS caveat remains and keeps the
  // verdict from being clear.
  invariant::NetworkFact none{"n1", "lan", {}};
  auto empty = AnswerNetworkConnectivity(clock, none);
  EXPECT_EQ(empty.Verdict, "unknown");
  ASSERT_EQ(empty.Caveats.size(), 1u);
  EXPECT_EQ(empty.Caveats[0].Source, "DNS (no observability)");

  // One node per path: c1 is up and adds nothing, c2 is down and also carries an error, c3 has
  // only an error, c4 has a status that is neither up nor down. The timeout on c2 must not turn
  // its blocker into a caveat.
  invariant::NetworkFact net{"n1", "lan",
                             {{"c1", "up", ""}, {"c2", "down", "timeout"}, {"c3", "", "refused"}, {"c4", "unknown", ""}}};
  auto a = AnswerNetworkConnectivity(clock, net);
  EXPECT_EQ(a.Question, "network-connectivity");
  EXPECT_EQ(a.Verdict, "blocked");
  ASSERT_EQ(a.Blockers.size(), 1u);
  EXPECT_EQ(a.Blockers[0].Detail, "lan's bridge is reported down on node c2.");
  ASSERT_EQ(a.Blockers[0].Evidence.size(), 1u);
  EXPECT_EQ(a.Blockers[0].Evidence[0].Source, "GetLocalNetworkBridgeStatus on c2");
  EXPECT_EQ(a.Blockers[0].Evidence[0].Detail, "bridge reported down");
  EXPECT_NE(a.Blockers[0].Evidence[0].ObservedAt, kNever);
  // Caveats keep the node order, c3 then c4, with DNS after them.
  ASSERT_EQ(a.Caveats.size(), 3u);
  EXPECT_EQ(a.Caveats[0].Detail,
            "fetch failed: refused - route could not be confirmed on this node, not confirmed broken");
  EXPECT_EQ(a.Caveats[1].Detail, "bridge status unreported/unknown on this node");
  EXPECT_EQ(a.Caveats[2].Source, "DNS (no observability)");
}

TEST(NetworkConnectivity, ABridgeDownNamesAnUnnamedNetworkByItsID) {
  // The tab case shows that a name made only of whitespace counts as missing, not just an empty
  // one.
  struct Case {
    std::string name, detail;
  } cases[] = {
      {"", "lan's bridge is reported down on node c2."},
      {"\t", "lan's bridge is reported down on node c2."},
      {"office", "office's bridge is reported down on node c2."},
  };
  for (const auto& c : cases) {
    // Here "lan" is the ID and the name varies, the reverse of the test above, where "lan" was the
    // name of n1.
    auto a = AnswerNetworkConnectivity(clock, {"lan", c.name, {{"c2", "down", ""}}});
    ASSERT_EQ(a.Blockers.size(), 1u);
    EXPECT_EQ(a.Blockers[0].Detail, c.detail) << "name \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace varnel::whynot
