/*
 * Feeds small hand-written sets of observations to Verdicts and checks the Colony's result
 * together with the entries of single Combs. Each verdict word is reached at least once, along
 * with exact comparison and repeated node ids. Many Detail sentences are compared whole, so
 * rewording one in the implementation means changing its copy here.
 */
#include "internal/statedigest/verdicts.h"

#include <gtest/gtest.h>

namespace varnel::statedigest {
namespace {

// Verdicts checks neither length nor alphabet, so two different non-empty strings are all these
// tests need.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(Verdicts, NoObservations) {
  auto [nodes, colony] = Verdicts({});
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(colony.Verdict, "unobserved");
  EXPECT_FALSE(colony.Agreed);
  EXPECT_EQ(colony.Observed, 0);
  EXPECT_EQ(colony.Total, 0);
  EXPECT_EQ(colony.Detail, "no Comb reported an FSM state digest, so colony-wide state agreement is unobserved");
}

TEST(Verdicts, MatchWithOneCombExcluded) {
  // The empty digest of c2 keeps it out of the comparison: Observed is 2, Total 3 and the suffix
  // names 3 - 2 = 1. The indexes 10 and 12 differ, yet equal digests still match.
  auto [nodes, colony] = Verdicts({{"c1", kA, 10}, {"c2", "", 0}, {"c3", kA, 12}});
  EXPECT_EQ(colony.Verdict, "match");
  EXPECT_TRUE(colony.Agreed);
  EXPECT_EQ(colony.Observed, 2);
  EXPECT_EQ(colony.Total, 3);
  EXPECT_EQ(colony.Detail,
            "all 2 Combs that reported a digest report the same FSM state, but 1 of 3 Combs reported no digest and "
            "were excluded from the comparison");
  // The size is checked first because operator[] on the map would quietly add a blank entry for a
  // missing id.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes["c1"].Verdict, "match");
  // Only c3 counts here, since c1 skips itself and c2 has no digest.
  EXPECT_EQ(nodes["c1"].Agreeing, 1);
  EXPECT_EQ(nodes["c1"].Others, 0);
  // Equal digests at different indexes: the detail claims only this Comb's own index.
  EXPECT_EQ(nodes["c3"].Detail,
            "this Comb's FSM state digest matches the 1 other Combs that reported one, this Comb at applied index 12");
  EXPECT_EQ(nodes["c2"].Verdict, "unobserved");
  EXPECT_EQ(nodes["c2"].Total, 3);
  EXPECT_EQ(nodes["c2"].Detail,
            "this Comb's FSM state digest could not be read, so it is excluded from the colony-wide comparison of 3 "
            "Combs");
}

TEST(Verdicts, MismatchAtOneIndex) {
  // Different digests at the same index are the one combination that gives a mismatch. Both Combs
  // reported, so no suffix follows.
  auto [nodes, colony] = Verdicts({{"c1", kA, 42}, {"c2", kB, 42}});
  EXPECT_EQ(colony.Verdict, "mismatch");
  EXPECT_FALSE(colony.Agreed);
  EXPECT_EQ(colony.Detail,
            "all 2 Combs report applied index 42 and still hold different FSM state - the state machines have diverged");
  for (const char* id : {"c1", "c2"}) {
    EXPECT_EQ(nodes[id].Verdict, "mismatch");
    EXPECT_EQ(nodes[id].Agreeing, 0);
    EXPECT_EQ(nodes[id].Others, 1);
  }
  EXPECT_EQ(nodes["c1"].Detail,
            "this Comb's FSM state digest matches 0 of the 1 other Combs that reported one and differs from 1, all at "
            "applied index 42 - the state machines have diverged, and the digest does not say which side is wrong");
}

TEST(Verdicts, UnsettledAtDifferentIndexes) {
  // c1 and c3 agree in digest and index, but c2 at index 6 unsettles the Colony, and their own
  // verdicts follow it.
  auto [nodes, colony] = Verdicts({{"c1", kA, 5}, {"c2", kB, 6}, {"c3", kA, 5}});
  EXPECT_EQ(colony.Verdict, "unsettled");
  EXPECT_EQ(colony.Detail,
            "the Combs that reported a digest are at different applied indexes, so the difference may be only this "
            "sample being taken while the colony moved");
  for (const char* id : {"c1", "c2", "c3"}) {
    EXPECT_EQ(nodes[id].Verdict, "unsettled");
    EXPECT_GE(nodes[id].Others, 1);
  }
  // c2 meets kA twice, while c1 meets it once in c3 and finds one difference in c2.
  EXPECT_EQ(nodes["c2"].Others, 2);
  EXPECT_EQ(nodes["c1"].Agreeing, 1);
  EXPECT_EQ(nodes["c1"].Detail,
            "this Comb's FSM state digest differs from 1 of the 2 other Combs that reported one, but those Combs are at "
            "different applied indexes, so this may be a sample of a moving colony rather than a divergence");
}

TEST(Verdicts, SingleDigestAndExactComparison) {
  auto [one, colony] = Verdicts({{"c1", kA, 3}});
  EXPECT_EQ(colony.Verdict, "unobserved");
  EXPECT_EQ(colony.Detail,
            "only one Comb reported an FSM state digest, so agreement cannot be established - a single voter always "
            "agrees with itself");
  EXPECT_EQ(one["c1"].Verdict, "unobserved");
  // The digest is kept in the entry even though there was nothing to compare it with.
  EXPECT_EQ(one["c1"].Digest, kA);
  EXPECT_EQ(one["c1"].Detail,
            "this Comb reported an FSM state digest, but no other Comb did, so this reading cannot be compared with "
            "anything");

  std::string upper = kA;
  // One letter in the other case is enough to differ, as digests are not normalized.
  upper[0] = 'A';
  auto [nodes, differ] = Verdicts({{"c1", kA, 1}, {"c2", upper, 1}});
  EXPECT_EQ(differ.Verdict, "mismatch");
  // A shorter digest differs too.
  auto [short_, shorter] = Verdicts({{"c1", kA, 1}, {"c2", kA.substr(0, 63), 1}});
  EXPECT_EQ(shorter.Verdict, "mismatch");
}

// With a repeated node id the later observation stays, unobserved ones being written first.
TEST(Verdicts, RepeatedNodeIDKeepsTheLaterEntry) {
  // Total counts the three observations, the map only two ids. The empty c1 comes later in the
  // input but is written in the first pass, so the match replaces it.
  auto [nodes, colony] = Verdicts({{"c1", kA, 1}, {"c1", "", 0}, {"c2", kA, 1}});
  EXPECT_EQ(colony.Total, 3);
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes["c1"].Verdict, "match");
  // With the order reversed the entry holding a digest stays as well.
  auto [later, _] = Verdicts({{"c1", "", 0}, {"c1", kB, 1}, {"c2", kA, 1}});
  EXPECT_EQ(later["c1"].Digest, kB);
}

}  // namespace
}  // namespace varnel::statedigest
