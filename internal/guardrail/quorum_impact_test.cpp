/*
 * Checks the loss arithmetic for a member named "t" against a table of small clusters, comparing
 * the counts, the quorum size, the verdict and the exact note. A second test covers the list of
 * remaining voters, which the table leaves out.
 */
#include "internal/guardrail/quorum_impact.h"

#include <gtest/gtest.h>

namespace varnel::guardrail {
namespace {

// Five voters need 5 / 2 + 1 = 3. With two unknown, "b" and "c" give 2 and quorum is lost,
// although counting the unknown ones would give 4; with one unknown, "b", "c" and "d" give 3 and
// it survives with a warning. The staging member "s" is reachable but adds to no count. Two voters
// need 2, so a single loss is already fatal.
TEST(QuorumImpactTest, CountsOnlyConfirmedReachableVoters) {
  const std::string lost = "quorum is LOST - the confirmed-reachable remaining voters do not form a majority.";
  struct Case {
    const char* name;
    std::vector<ServerSuffrage> servers;
    uint32_t total, remaining, reachable, unknown, quorum;
    bool survives;
    std::string note;
  } cases[] = {
      {"not listed", {{"b", "Voter", "reachable"}}, 1, 1, 1, 0, 1, true,
       "node_id is not part of the current raft configuration - quorum arithmetic unaffected."},
      {"non-voter", {{"t", "Nonvoter", ""}, {"b", "Voter", "reachable"}}, 1, 1, 1, 0, 1, true,
       "this node is a non-voting raft member (or staging) - quorum arithmetic unaffected."},
      {"only voter", {{"t", "Voter", ""}}, 1, 0, 0, 0, 1, false,
       "this is the cluster's only voter - losing it ends the cluster's ability to reach quorum entirely."},
      {"two voters", {{"t", "Voter", ""}, {"b", "Voter", "reachable"}}, 2, 1, 1, 0, 2, false, lost},
      {"three, one unreachable",
       {{"t", "Voter", ""}, {"b", "Voter", "reachable"}, {"c", "Voter", "unreachable"}}, 3, 2, 1, 0, 2, false, lost},
      {"three healthy", {{"t", "Voter", ""}, {"b", "Voter", "reachable"}, {"c", "Voter", "reachable"}}, 3, 2, 2, 0, 2,
       true, "quorum survives."},
      {"five, two unknown never count",
       {{"t", "Voter", ""}, {"b", "Voter", "reachable"}, {"c", "Voter", "reachable"}, {"d", "Voter", "unknown"},
        {"e", "Voter", "unknown"}},
       5, 4, 2, 2, 3, false, lost},
      {"five, one unknown",
       {{"t", "Voter", ""}, {"b", "Voter", "reachable"}, {"c", "Voter", "reachable"}, {"d", "Voter", "reachable"},
        {"e", "Voter", "unknown"}, {"s", "Staging", "reachable"}},
       5, 4, 3, 1, 3, true,
       "quorum survives on confirmed-reachable voters alone, but 1 remaining voter(s) have unverified reachability "
       "(no peer forwarding configured) - this verdict does not depend on them, but investigate before trusting it "
       "fully."},
  };
  for (const auto& c : cases) {
    QuorumImpact q = ComputeQuorumImpact(c.servers, "t");
    EXPECT_EQ(q.TotalVoters, c.total) << c.name;
    EXPECT_EQ(q.RemainingVoters, c.remaining) << c.name;
    EXPECT_EQ(q.RemainingReachableVoters, c.reachable) << c.name;
    EXPECT_EQ(q.RemainingUnknownVoters, c.unknown) << c.name;
    EXPECT_EQ(q.QuorumSize, c.quorum) << c.name;
    EXPECT_EQ(q.Survives, c.survives) << c.name;
    EXPECT_EQ(q.Note, c.note) << c.name;
  }
}

TEST(QuorumImpactTest, ListsRemainingVotersSortedWithoutTheTarget) {
  // The input order z, t, a makes the sort visible, and the unreachable "a" shows that the list is
  // not limited to reachable voters.
  auto q = ComputeQuorumImpact({{"z", "Voter", "reachable"}, {"t", "Voter", ""}, {"a", "Voter", "unreachable"}}, "t");
  ASSERT_EQ(q.Voters.size(), 2u);
  EXPECT_EQ(q.Voters[0].ID, "a");
  EXPECT_EQ(q.Voters[1].ID, "z");
  EXPECT_TRUE(q.TargetIsVoter);
}

}  // namespace
}  // namespace varnel::guardrail
