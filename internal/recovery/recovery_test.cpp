/*
 * Checks the quorum verdicts and the handbook steps against exact expected values and wording. The
 * first test feeds voter counts straight to HandbookQuorumVerdict. The others fill a
 * HandbookInput, pass it to BuildHandbook and compare titles, details, stop conditions and
 * numbers, so a change of wording in the step makers has to be matched here. Nothing is faked or
 * shared between tests, since the code under test takes plain values and returns plain values.
 */
#include "internal/recovery/recovery.h"

#include <gtest/gtest.h>

namespace varnel::recovery {
namespace {

// Builds the facts for losing one voter out of `total`: the voters that remain are total - 1 and
// the quorum is a strict majority of the full set, so 3 gives 2 remaining with quorum 2, and 5
// gives 4 remaining with quorum 3. `total` must be at least 1, because the subtraction is
// unsigned.
QuorumFact counts(uint32_t total, uint32_t reachable, uint32_t unknown) {
  return QuorumFact{true, total, total - 1, reachable, unknown, total / 2 + 1};
}

// The first rows sit on either side of each boundary, the next two add the leader rule, and the
// last two use counts near the 32-bit limit. In the final row 1 + 0xffffffff would wrap to 0 in 32
// bits and read as "lost", while the true sum exceeds the quorum of 0xfffffff0 and so stays
// "unknown".
TEST(QuorumVerdict, CountsThenLeader) {
  struct Case {
    QuorumFact q;
    bool leader;
    std::string want;
  } cases[] = {
      {counts(3, 2, 0), false, "survives"},  // reachable == quorum size
      {counts(3, 1, 1), false, "unknown"},   // one short, an unknown voter can close it
      {counts(3, 1, 0), false, "lost"},
      {counts(5, 1, 1), false, "lost"},      // 1 + 1 < 3
      {counts(3, 2, 0), true, "unknown"},    // the leader's loss never survives
      {counts(3, 0, 0), true, "lost"},       // lost stays lost
      {QuorumFact{true, 0xffffffff, 0, 0xffffffff, 0xffffffff, 0xffffffff}, false, "survives"},
      {QuorumFact{true, 9, 8, 1, 0xffffffff, 0xfffffff0}, false, "unknown"},  // no wrap in the sum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandbookQuorumVerdict(c.q, c.leader), c.want) << c.q.RemainingReachable << " leader=" << c.leader;
  }
}

TEST(BuildHandbook, NothingOwnedIsOneStep) {
  HandbookInput in;
  in.TargetNodeID = "c2";
  in.Quorum = counts(3, 2, 0);
  // An image with the verdict "available" adds no step, so the handbook still ends after the
  // quorum step.
  in.Images = {{"v1", "web", "freebsd.iso", "available"}};
  Handbook h = BuildHandbook(in);
  EXPECT_EQ(h.TargetNodeID, "c2");
  EXPECT_EQ(h.Verdict, "survives");
  ASSERT_EQ(h.Steps.size(), 1u);
  EXPECT_EQ(h.Steps[0].Order, 1);
  EXPECT_EQ(h.Steps[0].Title, "Quorum will survive");
  EXPECT_EQ(h.Steps[0].Detail,
            "2 of 2 remaining voter(s) are confirmed reachable, meeting the required quorum size of 2.");
  EXPECT_EQ(h.Steps[0].StopCondition, "");
  EXPECT_FALSE(h.Steps[0].Irreversible);
}

TEST(BuildHandbook, OrderAndNumbersWithMixedCells) {
  HandbookInput in;
  in.Quorum = counts(3, 2, 0);
  in.ReplicaBacked = {{"b1", "backed", "vm", "c1"}};
  // The Cell without a replica is put first on purpose: its step must still come after both
  // migrations, while j1 and v1 keep their input order. The quotes in v1's name check that titles
  // escape them.
  in.OwnedResources = {{"u1", "plain", "vm", "", false},
                       {"j1", "db", "jail", "c3", true},
                       {"v1", "web \"x\"", "vm", "c1", true}};
  // Four images give three steps: "available" is dropped, "unknown" asks for verification, and the
  // unrecognised verdict "odd" is worded like "unavailable", so an unexpected value never hides an
  // image.
  in.Images = {{"u1", "plain", "a.iso", "unavailable"},
               {"u1", "plain", "b.iso", "available"},
               {"u1", "plain", "c.iso", "unknown"},
               {"u1", "plain", "d.iso", "odd"}};
  Handbook h = BuildHandbook(in);
  std::vector<std::string> titles;
  for (size_t i = 0; i < h.Steps.size(); ++i) {
    // Order counts from 1 while the vector index counts from 0, with no gaps across the groups.
    EXPECT_EQ(h.Steps[i].Order, static_cast<int>(i + 1));
    titles.push_back(h.Steps[i].Title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Quorum will survive",
                        "vm \"backed\" is replica-backed here, owned elsewhere",
                        "Recover jail \"db\" via MigrateJail",
                        "Recover vm \"web \\\"x\\\"\" via MigrateVM",
                        "No redundancy for vm \"plain\"",
                        "Image \"a.iso\" is unavailable for \"plain\"",
                        "Verify image \"c.iso\" before relying on it for \"plain\"",
                        "Image \"d.iso\" is unavailable for \"plain\"",
                    }));
  EXPECT_EQ(h.Steps[1].Detail,
            "This vm keeps running unaffected on c1, its real owner. It loses its HAST redundancy until a new replica "
            "is configured elsewhere - no immediate action is required unless c1 also fails.");
  EXPECT_TRUE(h.Steps[2].Irreversible);
  EXPECT_FALSE(h.Steps[4].Irreversible);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the long text free.
  EXPECT_EQ(h.Steps[2].Detail.rfind("Recover \"db\" via Varnel's MigrateJail operation", 0), 0u) << h.Steps[2].Detail;
  // The HAST resource is named from the kind and the ID, jail-j1, and not from the display name
  // "db"; the command is to be run on the replica's Comb, which is also the migration target.
  EXPECT_NE(h.Steps[2].Detail.find("run `hastctl list jail-j1` on c3"), std::string::npos);
  EXPECT_NE(h.Steps[2].Detail.find("call MigrateJail with target_node_id=c3 - never"), std::string::npos);
  EXPECT_EQ(h.Steps[2].StopCondition.rfind("Do not invoke MigrateJail unless ALL THREE hold", 0), 0u);
  EXPECT_NE(h.Steps[3].Detail.find("`hastctl list vm-v1` on c1"), std::string::npos);
  EXPECT_EQ(h.Steps[6].Detail,
            "No remaining source for image \"c.iso\" (needed to rebuild \"plain\") was confirmed, but at least one "
            "remaining comb's inventory could not be read. Verify a source is actually reachable before relying on "
            "this image for a rebuild - absence of proof is not proof of absence.");
  EXPECT_EQ(h.Steps[7].Detail,
            "No remaining comb reports image \"d.iso\". A rebuild of \"plain\" needing this image is blocked until a "
            "source is restored.");
}

// The quorum step's stop condition names the first migration by its real number: step 3 only when
// exactly one replica-backed step comes before it.
TEST(BuildHandbook, StopConditionNamesTheRealMigrationStep) {
  struct Case {
    size_t backed;
    bool migration;
    QuorumFact q;
    std::string wantStop;
  } cases[] = {
      {0, true, counts(3, 1, 0),
       "Do not proceed with any other recovery action below, including Step 2's migration, until quorum is restored."},
      {3, true, counts(3, 1, 0),
       "Do not proceed with any other recovery action below, including Step 5's migration, until quorum is restored."},
      {1, false, counts(3, 1, 0),
       "Do not proceed with any other recovery action below, including any migration step below, until quorum is "
       "restored."},
      {2, true, counts(3, 1, 1),
       "Independently confirm remaining-voter connectivity before assuming quorum will be restored automatically - "
       "do not perform Step 4's migration or any other raft-mutating action below until quorum reads SURVIVES."},
      {0, false, counts(3, 1, 1),
       "Independently confirm remaining-voter connectivity before assuming quorum will be restored automatically - "
       "do not perform any migration step below or any other raft-mutating action below until quorum reads "
       "SURVIVES."},
  };
  for (const auto& c : cases) {
    HandbookInput in;
    in.Quorum = c.q;
    for (size_t i = 0; i < c.backed; ++i) in.ReplicaBacked.push_back({"b", "b", "vm", "c1"});
    // This Cell without a replica comes before the migratable one in the input, so a number taken
    // from the position in OwnedResources would be wrong. When c.migration is false it is the only
    // owned Cell, and the stop condition falls back to its wording without a number.
    in.OwnedResources.push_back({"u", "u", "vm", "", false});
    if (c.migration) in.OwnedResources.push_back({"v", "v", "vm", "c3", true});
    Handbook h = BuildHandbook(in);
    EXPECT_EQ(h.Steps[0].StopCondition, c.wantStop);
    if (c.migration) {
      // One quorum step and c.backed replica-backed steps precede the first migration, so its
      // number is backed + 2: with 3 backed Cells it is step 5, at index 4. Looking up the title
      // there ties the number in the text to the step it names.
      int named = static_cast<int>(c.backed) + 2;
      EXPECT_EQ(h.Steps[static_cast<size_t>(named - 1)].Title, "Recover vm \"v\" via MigrateVM");
    }
  }
}

TEST(BuildHandbook, LeaderLossTexts) {
  const std::string preamble =
      "This node currently holds raft leadership. The reachability data behind this quorum check was gathered by "
      "calls answered by the leader itself - it confirms the leader can reach each remaining voter, but NOT that the "
      "remaining voters can reach EACH OTHER, which is what a new election actually requires. ";
  // One input is reused through the whole test, with only the quorum counts and the leader flag
  // changing, so Steps[1] is the migration of "web" each time.
  HandbookInput in;
  in.IsCurrentLeader = true;
  // By the counts alone this is "survives", 2 reachable against a quorum of 2; the leader flag
  // alone lowers it to "unknown".
  in.Quorum = counts(3, 2, 0);
  in.OwnedResources = {{"v1", "web", "vm", "c3", true}};
  Handbook h = BuildHandbook(in);
  EXPECT_EQ(h.Verdict, "unknown");
  EXPECT_EQ(h.Steps[0].Title, "Quorum status is UNKNOWN");
  // Unknown by the leader rule alone: the count meets the quorum; it does not "fall short".
  EXPECT_EQ(h.Steps[0].Detail, preamble +
                                   "The confirmed-reachable count (2 of 2 remaining voters) meets the required "
                                   "quorum size of 2 only as the leader itself sees it.");
  EXPECT_EQ(h.Steps[1].Detail.rfind("Quorum is UNKNOWN (see Step 1) - do not perform the migration below", 0), 0u);

  in.Quorum = counts(5, 2, 1);  // short by one, one unknown: unknown by the counts, and the leader
  h = BuildHandbook(in);
  EXPECT_EQ(h.Steps[0].Detail, preamble +
                                   "The confirmed-reachable count (2 of 4 remaining voters, quorum requires 3) falls "
                                   "short, but 1 voter(s) have unverified reachability - the deficit could close if "
                                   "they turn out reachable.");

  // 0 confirmed + 1 unknown = 1, below the quorum of 2, so the verdict is "lost" even for the
  // leader. The leader preamble is absent here, since doubt about the voters' mutual reachability
  // cannot change a loss.
  in.Quorum = counts(3, 0, 1);
  h = BuildHandbook(in);
  EXPECT_EQ(h.Verdict, "lost");
  EXPECT_EQ(h.Steps[0].Title, "Quorum is LOST");
  EXPECT_EQ(h.Steps[0].Detail,
            "Even crediting every voter with unknown reachability as reachable (0 confirmed + 1 unknown = 1 of 2 "
            "remaining voters), a majority cannot be reached - quorum requires 2.");
  EXPECT_EQ(h.Steps[1].Detail.rfind("Quorum is LOST (see Step 1)", 0), 0u);

  // With the leader flag cleared the same counts as at the start give "survives", and the
  // migration text opens directly with the recovery instruction, without a quorum warning in
  // front.
  in.IsCurrentLeader = false;
  in.Quorum = counts(3, 2, 0);
  h = BuildHandbook(in);
  EXPECT_EQ(h.Steps[1].Detail.rfind("Recover \"web\" via Varnel's MigrateVM operation", 0), 0u);
}

}  // namespace
}  // namespace varnel::recovery
