/*
 * Checks how a list of raft voters is judged when one voter at a time is taken away. The first
 * test runs small voter lists through ClassifyVoterQuorumImpacts and compares one verdict per
 * voter, then some of the counts behind them. The other tests pass such lists to
 * EvaluateQuorumTolerance, which folds the outcomes into one result with evidence rows. Impacts
 * and evidence are indexed in voter list order, so reordering a list changes what an index means.
 * Details and explanations are compared whole, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "internal/invariant/invariant.h"

namespace varnel::invariant {
namespace {

// Keeps the order and the repeated IDs of the braces, which the duplicate cases depend on.
std::vector<VoterReachability> voterList(std::initializer_list<std::pair<const char*, const char*>> v) {
  std::vector<VoterReachability> out;
  for (auto [id, r] : v) out.push_back({id, r});
  return out;
}

// Reduces the impacts to one word per entry, in order. An entry whose Valid is false becomes
// "invalid" here because its own Verdict is empty, as the last check of the Table test pins.
std::vector<std::string> verdicts(const std::vector<VoterQuorumImpact>& impacts) {
  std::vector<std::string> out;
  for (const auto& i : impacts) out.push_back(i.Valid ? i.Verdict : "invalid");
  return out;
}

// A list of n voters needs n / 2 + 1 of them, so three need two. In the "one unknown" row, losing
// c1 leaves c2 confirmed and c3 unknown: one is too few but two would do, so the verdict is
// unknown. Losing c3 leaves c1 and c2, which is enough. Being the leader or a probing node can
// turn survives into unknown, but a lost verdict stays lost.
TEST(ClassifyVoterQuorumImpacts, Table) {
  struct Case {
    const char* name;
    std::vector<VoterReachability> voters;
    std::string leader, vantage;
    std::vector<std::string> probe;
    std::vector<std::string> want;
  } cases[] = {
      {"one voter", voterList({{"c1", "reachable"}}), "c1", "non-leader", {}, {"lost"}},
      {"two reachable", voterList({{"c1", "reachable"}, {"c2", "reachable"}}), "", "non-leader", {}, {"lost", "lost"}},
      {"three reachable", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "c9",
       "non-leader", {}, {"survives", "survives", "survives"}},
      {"one unknown", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "unknown"}}), "", "non-leader", {},
       {"unknown", "unknown", "survives"}},
      {"one unreachable", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "unreachable"}}), "",
       "non-leader", {}, {"lost", "lost", "survives"}},
      {"odd word counts as lost", voterList({{"c1", "reachable"}, {"c2", "Reachable"}, {"c3", ""}}), "", "non-leader",
       {}, {"lost", "lost", "lost"}},
      {"leader, leader vantage", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "c1",
       "leader", {}, {"unknown", "survives", "survives"}},
      {"leader, empty vantage", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "c1", "",
       {}, {"unknown", "survives", "survives"}},
      {"leader, non-leader vantage", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "c1",
       "non-leader", {}, {"survives", "survives", "survives"}},
      {"lost leader stays lost", voterList({{"c1", "reachable"}, {"c2", "unreachable"}, {"c3", "unreachable"}}), "c2",
       "leader", {"c2"}, {"lost", "lost", "lost"}},
      {"probe is the target", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "",
       "non-leader", {"c2", "c3"}, {"survives", "unknown", "survives"}},
      {"listed twice", voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c1", "reachable"}}), "", "non-leader",
       {}, {"invalid", "survives", "invalid"}},
  };
  for (const auto& c : cases) {
    auto impacts = ClassifyVoterQuorumImpacts(c.voters, c.leader, c.vantage, c.probe);
    EXPECT_EQ(verdicts(impacts), c.want) << c.name;
  }

  // With one voter the quorum is 1 and nobody remains after the loss, so 0 of 1 is lost.
  auto single = ClassifyVoterQuorumImpacts(voterList({{"c1", "reachable"}}), "", "non-leader");
  EXPECT_EQ(single[0].Fact.TotalVoters, 1u);
  EXPECT_EQ(single[0].Fact.RemainingVoters, 0u);
  EXPECT_EQ(single[0].Fact.QuorumSize, 1u);
  EXPECT_TRUE(single[0].Fact.TargetIsVoter);

  // Four voters need three. Losing c1 leaves c4 confirmed plus c2 and c3 unknown, so 1 + 2 just
  // reaches 3. A target is left out of its own unknown list, which is why entry 1, for c2, names
  // only c3.
  auto mixed = ClassifyVoterQuorumImpacts(
      voterList({{"c1", "reachable"}, {"c2", "unknown"}, {"c3", "unknown"}, {"c4", "reachable"}}), "c4", "leader",
      {"c1"});
  EXPECT_EQ(mixed[0].UnknownVoterIDs, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(mixed[1].UnknownVoterIDs, (std::vector<std::string>{"c3"}));
  EXPECT_TRUE(mixed[3].TargetIsLeader);
  EXPECT_TRUE(mixed[0].LeaderVantage);
  EXPECT_EQ(mixed[0].ProbeNodeID, "c1");
  EXPECT_EQ(mixed[0].Fact.QuorumSize, 3u);
  EXPECT_EQ(mixed[0].Fact.RemainingReachable, 1u);
  EXPECT_EQ(mixed[0].Fact.RemainingUnknown, 2u);
  auto dup = ClassifyVoterQuorumImpacts(voterList({{"c1", "reachable"}, {"c1", "reachable"}}), "", "non-leader");
  EXPECT_EQ(dup[0].Verdict, "");
}

TEST(EvaluateQuorumTolerance, ResultsAndTexts) {
  core::FakeClock clock;
  // Read before the evaluation, so the ObservedAt check needs the fake clock to give the same time
  // for both reads.
  const auto now = clock.Now();

  auto healthy = EvaluateQuorumTolerance(
      clock, voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "c1", "non-leader");
  EXPECT_EQ(healthy.Name, "quorum-tolerance");
  EXPECT_EQ(healthy.Scope, "cluster");
  EXPECT_EQ(healthy.Result, "true");
  EXPECT_EQ(healthy.Explanation, "The cluster tolerates losing any one more voter.");
  ASSERT_EQ(healthy.Evidence.size(), 3u);
  EXPECT_EQ(healthy.Evidence[1].Source, "raft membership + HostStats reachability for c2");
  EXPECT_EQ(healthy.Evidence[1].Detail, "Losing c2 would leave quorum intact.");
  EXPECT_EQ(healthy.Evidence[1].ObservedAt, now);

  // Losing c1 is doubtful for two causes, c3's unknown state and the leader vantage, and the
  // detail lists both. Losing c3 leaves two confirmed voters, so the explanation gathers only the
  // details for c1 and c2.
  auto leader = EvaluateQuorumTolerance(
      clock, voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "unknown"}}), "c1", "leader");
  EXPECT_EQ(leader.Result, "unknown");
  EXPECT_EQ(leader.Evidence[0].Detail,
            "Losing c1 has an UNKNOWN quorum outcome: quorum needs 2 of 3 voters, with 1 confirmed reachable after the "
            "loss; reachability is unknown for c3; the target is the current leader and these probes originated "
            "there, so they do not establish communication among the remaining voters after leader loss.");
  EXPECT_EQ(leader.Explanation,
            "Whether the cluster tolerates losing every current voter could not be fully confirmed. Losing c1 has an "
            "UNKNOWN quorum outcome: quorum needs 2 of 3 voters, with 1 confirmed reachable after the loss; "
            "reachability is unknown for c3; the target is the current leader and these probes originated there, so "
            "they do not establish communication among the remaining voters after leader loss. Losing c2 has an "
            "UNKNOWN quorum outcome: quorum needs 2 of 3 voters, with 1 confirmed reachable after the loss; "
            "reachability is unknown for c3");

  // The two remaining voters would meet the quorum of two, yet the outcome is unknown because the
  // observations came from the node that is lost.
  auto probe = EvaluateQuorumTolerance(
      clock, voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "", "non-leader", {"c3"});
  EXPECT_EQ(probe.Evidence[2].Detail,
            "Losing c3 has an UNKNOWN quorum outcome: quorum needs 2 of 3 voters, with 2 confirmed reachable after the "
            "loss; the probes originated on the target and disappear with it.");
  // Leader target with an empty vantage: unknown, but the leader cause is named only for "leader".
  auto emptyVantage = EvaluateQuorumTolerance(
      clock, voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "reachable"}}), "c1", "");
  EXPECT_EQ(emptyVantage.Evidence[0].Detail,
            "Losing c1 has an UNKNOWN quorum outcome: quorum needs 2 of 3 voters, with 2 confirmed reachable after the "
            "loss; the available reachability evidence cannot establish a majority.");

  // Four entries need three. Losing c1 leaves only c2 confirmed, so the result is false even
  // though the repeated c3 makes its own entries invalid: a lost outcome outranks an inconsistent
  // one.
  auto lost = EvaluateQuorumTolerance(
      clock, voterList({{"c1", "reachable"}, {"c2", "reachable"}, {"c3", "unreachable"}, {"c3", "x"}}), "", "non-leader");
  EXPECT_EQ(lost.Result, "false");
  EXPECT_EQ(lost.Explanation, "The cluster does NOT tolerate losing at least one current voter - quorum would be lost.");
  EXPECT_EQ(lost.Evidence[2].Detail,
            "Quorum arithmetic for losing c3 was internally inconsistent - treated as unknown, never a fabricated "
            "finding.");

  // Both entries are invalid and neither adds a detail, so the expected text ends in the space
  // that would precede one.
  auto dupOnly = EvaluateQuorumTolerance(clock, voterList({{"c1", "reachable"}, {"c1", "reachable"}}), "", "non-leader");
  EXPECT_EQ(dupOnly.Result, "unknown");
  EXPECT_EQ(dupOnly.Explanation, "Whether the cluster tolerates losing every current voter could not be fully confirmed. ");

  // The outcome is lost despite the leader vantage, and a lone voter gets its own explanation in
  // place of the general text for false.
  auto one = EvaluateQuorumTolerance(clock, voterList({{"c1", "reachable"}}), "c1", "leader");
  EXPECT_EQ(one.Result, "false");
  EXPECT_EQ(one.Evidence[0].Detail,
            "Losing c1 would LOSE quorum - even crediting every voter with unknown reachability as reachable, a "
            "majority cannot be reached.");
  EXPECT_EQ(one.Explanation,
            "This is a single-node deployment: losing its one voter ends quorum entirely, since there is no other "
            "voter to fall back on. This is an expected property of running one node, not a misconfiguration - see "
            "ADR-0091.");
}

// No voter observed is no evidence of tolerance.
TEST(EvaluateQuorumTolerance, NoVoterIsUnknown) {
  core::FakeClock clock;
  // An empty list still yields one evidence row, which records why the result is unknown.
  auto e = EvaluateQuorumTolerance(clock, {}, "", "non-leader");
  EXPECT_EQ(e.Result, "unknown");
  EXPECT_EQ(e.Explanation, "Quorum tolerance could not be established: no raft voter was observed.");
  ASSERT_EQ(e.Evidence.size(), 1u);
  EXPECT_EQ(e.Evidence[0].Source, "raft membership");
  EXPECT_EQ(e.Evidence[0].Detail, "no member with suffrage Voter was reported");
  EXPECT_EQ(e.Evidence[0].ObservedAt, clock.Now());
}

}  // namespace
}  // namespace varnel::invariant
