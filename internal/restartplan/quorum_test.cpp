/*
 * Pins down the quorum rule: verdict, findings and caveats for each kind of cluster, the exact
 * texts operators read, and the counts behind them. Fact builds a fully probed fact around target
 * "t", and tests then change single fields to reach the other paths. No sockets are involved,
 * because reachability is given directly as text.
 */
#include "internal/restartplan/quorum.h"

#include <gtest/gtest.h>

namespace varnel::restartplan {
namespace {

// A fact for target "t" with the other voters' reachabilities, probed completely.
QuorumFact Fact(std::vector<std::string> others, bool leader = false, bool force = false) {
  // Service stays empty, which is why the intent expected below ends in the default service name.
  QuorumFact f{.TargetNodeID = "t", .IsTargetVoter = true, .IsTargetLeader = leader, .ProbeReadOK = true,
               .Force = force};
  // Ids run "a", "b", "c" in argument order, and would meet the target's "t" only at the twentieth
  // voter.
  char id = 'a';
  for (auto& r : others) f.OtherVoters.push_back({std::string(1, id++), "", r, ""});
  return f;
}

// Keeps the report's order, so comparing with {Q, L} also checks that the quorum finding precedes
// the leader finding.
std::vector<std::string> Rules(const guardrail::Report& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Findings) out.push_back(f.Rule);
  return out;
}

TEST(QuorumSafetyTest, Table) {
  const std::string Q = kQuorumSafetyRule, L = kLeaderRestartRule;
  // A block raised by some other guardrail, whose rule name is neither of the two that force can
  // acknowledge.
  guardrail::Report cooldown{.Intent = "restart-varnel_tallyd", .Verdict = "block"};
  cooldown.Findings.push_back({"concurrent-manager-restart", "held", {}});
  // Quorum is fine here and the target does not lead, so force finds nothing to acknowledge and
  // the inherited block must stand.
  QuorumFact with_cooldown = Fact({"reachable", "reachable"}, false, true);
  with_cooldown.Existing = cooldown;
  QuorumFact leader_cooldown = Fact({"reachable", "reachable"}, true, true);
  leader_cooldown.Existing = cooldown;
  // ProbeReadOK keeps its default of false. Force is set to show that it cannot turn an unread
  // fact into an allow.
  QuorumFact unread{.TargetNodeID = "t", .ProbeError = "no leader", .Force = true};
  QuorumFact nonvoter = Fact({"reachable"});
  // The target's own flag is cleared, which takes the early return before any counting.
  nonvoter.IsTargetVoter = false;
  nonvoter.Force = true;
  // The total is the listed voters plus the target, and quorum is a majority of it. "two voters"
  // needs 2 and keeps 1, so it blocks; "four, all reachable" needs 3 and keeps exactly 3, so it
  // passes. Of five voters 3 are needed: two unknowns leave 2 confirmed and block, while one
  // unknown leaves 3 and passes with a caveat about the voter not confirmed.
  struct Case {
    const char* name;
    QuorumFact fact;
    std::string verdict;
    std::vector<std::string> rules;
    size_t caveats;
  } cases[] = {
      {"only voter", Fact({}), "block", {Q}, 0},
      {"only voter forced", Fact({}, false, true), "allow", {}, 1},
      {"only voter, also leader, forced", Fact({}, true, true), "allow", {}, 2},
      {"two voters", Fact({"reachable"}), "block", {Q}, 0},
      {"three healthy follower", Fact({"reachable", "reachable"}), "allow", {}, 0},
      {"three, one unreachable", Fact({"reachable", "unreachable"}), "block", {Q}, 0},
      {"four, all reachable", Fact({"reachable", "reachable", "reachable"}), "allow", {}, 0},
      {"five, two unknown", Fact({"reachable", "reachable", "unknown", "unknown"}), "block", {Q}, 0},
      {"five, one unknown", Fact({"reachable", "reachable", "reachable", "unknown"}), "allow", {}, 1},
      {"leader of healthy three", Fact({"reachable", "reachable"}, true), "block", {L}, 0},
      {"leader forced", Fact({"reachable", "reachable"}, true, true), "allow", {}, 1},
      {"leader and lost quorum", Fact({"unreachable", "unreachable"}, true), "block", {Q, L}, 0},
      {"non-voter, forced", nonvoter, "allow", {}, 1},
      {"unread, forced", unread, "unknown", {Q}, 0},
      {"cooldown on a healthy follower, forced", with_cooldown, "block", {"concurrent-manager-restart"}, 0},
      {"cooldown with leader, forced", leader_cooldown, "allow", {"concurrent-manager-restart"}, 1},
  };
  // The case name is streamed into each check, since the loop would otherwise not show which row
  // failed.
  for (const auto& c : cases) {
    guardrail::Report r = EvaluateQuorumSafety(c.fact);
    EXPECT_EQ(r.Intent, "restart-varnel_tallyd") << c.name;
    EXPECT_EQ(r.Verdict, c.verdict) << c.name;
    EXPECT_EQ(Rules(r), c.rules) << c.name;
    EXPECT_EQ(r.Caveats.size(), c.caveats) << c.name;
  }
}

TEST(QuorumSafetyTest, TextsOfTheFindingsAndCaveats) {
  // Three voters with the target, quorum 2, and only "a" confirmed: the evidence row below must
  // read 1 of the remaining 2.
  guardrail::Report lost = EvaluateQuorumSafety(Fact({"reachable", "unreachable"}));
  ASSERT_EQ(lost.Findings.size(), 1u);
  EXPECT_EQ(lost.Findings[0].Detail,
            "restarting t would cost this cluster its quorum: quorum is LOST - the confirmed-reachable remaining "
            "voters do not form a majority.");
  EXPECT_EQ(ReportEvidenceLines(lost),
            std::vector<std::string>{"tallyd-quorum-safety: restarting t would cost this cluster its quorum: quorum "
                                     "is LOST - the confirmed-reachable remaining voters do not form a majority. [3 "
                                     "voter(s) configured, quorum is 2, 1 of the remaining 2 voter(s) confirmed "
                                     "reachable right now]"});
  // Quorum survives, so the leader finding is the only one and becomes the single caveat, with the
  // acknowledgement prefix before its unchanged detail.
  guardrail::Report forced = EvaluateQuorumSafety(Fact({"reachable", "reachable"}, true, true));
  ASSERT_EQ(forced.Caveats.size(), 1u);
  EXPECT_EQ(forced.Caveats[0].Source, "tallyd-leader-restart");
  EXPECT_EQ(forced.Caveats[0].Detail,
            "operator acknowledged this and restarted anyway: t is the current raft leader - restarting it will "
            "trigger a leader election, costing a short window of write availability; restart followers first "
            "wherever the choice exists");
  QuorumFact unread{.TargetNodeID = "t", .ProbeError = "raft status reports no current leader"};
  EXPECT_EQ(EvaluateQuorumSafety(unread).Findings[0].Detail,
            "could not read the raft membership and peer reachability needed to judge this restart (raft status "
            "reports no current leader) - this is 'could not check', not 'checked and safe'; refusing rather than "
            "assuming quorum survives");
  // No other voters are listed at all, yet the restart is allowed: for a non-voter the counts are
  // not consulted.
  QuorumFact nonvoter = Fact({});
  nonvoter.IsTargetVoter = false;
  EXPECT_EQ(EvaluateQuorumSafety(nonvoter).Caveats[0].Detail,
            "t is a non-voting raft member - restarting it cannot cost the cluster quorum");
  EXPECT_EQ(describeGuardrailBlock(lost), "refusing to restart: " + lost.Findings[0].Detail);
  // A report with a verdict but no findings must still say what was returned.
  EXPECT_EQ(describeGuardrailBlock(guardrail::Report{.Verdict = "unknown"}),
            "refusing to restart: the quorum-safety guardrail returned \"unknown\" with no finding to explain it");
}

TEST(ComputeQuorumTest, ZeroWhenIncompleteAndListsUnreachableSorted) {
  QuorumFact f = Fact({"unreachable", "reachable", "unreachable"});
  // Renaming "a" makes the input order z, b, c, so the expected {"c", "z"} can only come from
  // sorting.
  f.OtherVoters[0].NodeID = "z";
  f.ObservedAt = core::Clock::WallTime(std::chrono::seconds(1700000000));
  QuorumComputation q = ComputeQuorum(f);
  // Three listed voters plus the target give 4, and a majority of 4 is 3.
  EXPECT_EQ(q.TotalVoters, 4u);
  EXPECT_EQ(q.QuorumSize, 3u);
  EXPECT_EQ(q.UnreachableVoters, (std::vector<std::string>{"c", "z"}));
  EXPECT_EQ(q.ObservedAtUnix, 1700000000);
  // The same voters are still present, so the zeros come from the flag alone.
  f.ProbeReadOK = false;
  EXPECT_EQ(ComputeQuorum(f).TotalVoters, 0u);
  EXPECT_EQ(ComputeQuorum(f).Note, "");
}

}  // namespace
}  // namespace varnel::restartplan
