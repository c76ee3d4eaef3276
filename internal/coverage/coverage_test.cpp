/*
 * Pins the classifiers' fields, the fixed gap texts, and the order and counts that BuildReport
 * produces. The ordering tests build short scenarios with sc and compare them through order, which
 * flattens each one into a "kind/target/status" string so that a whole sorted list is checked at
 * once. Labels are left out of those strings, so the test for equal keys looks at Label directly.
 */
#include "internal/coverage/coverage.h"

#include <gtest/gtest.h>

namespace varnel::coverage {
namespace {

// Fills the aggregate by position, so it depends on the field order of Scenario: Kind, Target,
// Label, Status, Tier, Result, Explanation.
Scenario sc(std::string kind, std::string target, std::string status, Tier tier) {
  return {std::move(kind), std::move(target), "label", std::move(status), tier, "", ""};
}

// The tier isn't part of the text; a wrong tier order shows only through the position of the
// entries.
std::vector<std::string> order(const std::vector<Scenario>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Kind + "/" + s.Target + "/" + s.Status);
  return out;
}

// Each verdict that matters is tried with valid and invalid counts where the validity changes the
// outcome: "lost" is a loss only when valid, and "survives" is "true" only when valid. The empty
// verdict shows that any text other than "lost" and "unknown" counts as survival.
TEST(ClassifyHiveFailure, StatusAndResultByVerdictAndValidity) {
  struct Case {
    std::string verdict;
    bool valid;
    std::string status, result;
  } cases[] = {
      {"lost", false, "simulated", "unknown"},  // inconsistent counts never claim a loss
      {"survives", false, "simulated", "unknown"},
      {"lost", true, "unsafe_or_impossible", "false"},
      {"unknown", true, "simulated", "unknown"},
      {"survives", true, "simulated", "true"},
      {"", true, "simulated", "true"},
  };
  for (const auto& c : cases) {
    // The differing counts 3 and 1 would expose owned and backed cells swapped in the explanation.
    Scenario s = ClassifyHiveFailure("c2", "Comb c2 fails", c.verdict, c.valid, 3, 1);
    EXPECT_EQ(s.Status, c.status) << c.verdict << " " << c.valid;
    EXPECT_EQ(s.Result, c.result) << c.verdict << " " << c.valid;
    EXPECT_EQ(s.Kind, "comb-failure");
    EXPECT_EQ(s.Tier, 1);
    EXPECT_EQ(s.Target, "c2");
    EXPECT_EQ(s.Label, "Comb c2 fails");
    EXPECT_EQ(s.Explanation, "This comb owns 3 cell(s) and backs 1 other cell(s) as a HAST replica.");
  }
}

// The empty Result differs from "unknown": here no question of survival was put.
TEST(ClassifyNetworkFailure, NoSurvivalClaim) {
  Scenario s = ClassifyNetworkFailure("net-1", "Network lan fails", 4);
  EXPECT_EQ(s.Kind, "network-failure");
  EXPECT_EQ(s.Status, "simulated");
  EXPECT_EQ(s.Tier, 1);
  EXPECT_EQ(s.Result, "");
  EXPECT_EQ(s.Explanation, "Losing this network would affect 4 attached cell(s).");
}

TEST(BuildReport, EmptyInput) {
  Report r = BuildReport({});
  EXPECT_TRUE(r.Scenarios.empty());
  // ASSERT rather than EXPECT, because the lines below index the list and would read past its end
  // if it were shorter.
  ASSERT_EQ(r.Gaps.size(), 3u);
  EXPECT_EQ(r.Gaps[0],
            "Uplink/physical-NIC loss has no failure-impact simulation, unlike node or network failure - "
            "internal/assumecheck already checks uplink configuration correctness live (surfaced on /assumptions), "
            "but nothing computes what would actually break if an uplink disappeared.");
  EXPECT_EQ(r.Gaps[1],
            "Correlated or simultaneous multi-node failure is not modeled at all - the Dependency Graph Simulator "
            "(ADR-0052) only ever simulates one node disappearing at a time.");
  EXPECT_EQ(r.Gaps[2],
            "No persisted test-execution ledger exists anywhere in this codebase - every scenario on this page is "
            "computed fresh at page-load time, never cached or dated from an earlier run. This is why 'physically "
            "rehearsed' and 'stale' evidence can never appear here in v1.");
  // Comparing the whole map shows both that the zero rows are present and that nothing else is.
  EXPECT_EQ(r.Counts, (std::map<Status, int64_t>{{"unsafe_or_impossible", 0},
                                                 {"simulated", 0},
                                                 {"untested", 0},
                                                 {"physically_rehearsed", 0},
                                                 {"stale", 0}}));
}

// Each key has a pair that only it can decide: the tier 2 entry leads although its status is
// "simulated", c3 leads tier 1 by rank, "comb-failure" precedes "network-failure" by kind, and c1
// precedes c2 by target.
TEST(BuildReport, TierThenRankThenKindAndTarget) {
  const std::vector<Scenario> in = {
      sc("hast-dual-primary", "vm-a", "untested", 0),
      sc("cell-recoverability", "a", "unsafe_or_impossible", 0),  // tier 0 after every tier 1
      sc("network-failure", "n1", "simulated", 1),
      sc("comb-failure", "c2", "simulated", 1),
      sc("comb-failure", "c1", "simulated", 1),
      sc("comb-failure", "c3", "unsafe_or_impossible", 1),
      sc("quorum-tolerance", "cluster", "simulated", 2),
  };
  Report r = BuildReport(in);
  EXPECT_EQ(order(r.Scenarios), (std::vector<std::string>{
                                    "quorum-tolerance/cluster/simulated",
                                    "comb-failure/c3/unsafe_or_impossible",
                                    "comb-failure/c1/simulated",
                                    "comb-failure/c2/simulated",
                                    "network-failure/n1/simulated",
                                    "cell-recoverability/a/unsafe_or_impossible",
                                    "hast-dual-primary/vm-a/untested",
                                }));
  EXPECT_EQ(in[0].Kind, "hast-dual-primary");  // the caller's list is not reordered
  EXPECT_EQ(r.Counts["simulated"], 4);
  EXPECT_EQ(r.Counts["unsafe_or_impossible"], 2);
  EXPECT_EQ(r.Counts["untested"], 1);
  // Looking up a missing key with [] would have inserted it, so a size still at 5 after the
  // lookups shows that they hit existing rows and that no extra status was counted.
  EXPECT_EQ(r.Counts.size(), 5u);
}

TEST(BuildReport, EqualKeysKeepInputOrder) {
  std::vector<Scenario> in = {sc("k", "t", "simulated", 1), sc("k", "t", "simulated", 1)};
  // The label is not a sort key, so it can tell the two equal scenarios apart without affecting
  // their order.
  in[0].Label = "first";
  in[1].Label = "second";
  Report r = BuildReport(in);
  EXPECT_EQ(r.Scenarios[0].Label, "first");
  EXPECT_EQ(r.Scenarios[1].Label, "second");
}

// Statuses outside the five rank after them and order among themselves by their text, so the
// order is the same whatever order they came in.
TEST(BuildReport, UnknownStatusesOrderByText) {
  const std::vector<Scenario> in = {
      sc("b", "1", "zeta", 1), sc("a", "2", "alpha", 1), sc("a", "1", "zeta", 1),
      sc("c", "1", "stale", 1), sc("z", "9", "alpha", 1),
  };
  // "stale" has rank 4 and goes first despite its kind "c"; "alpha" and "zeta" both have rank 5
  // and are split by text before kind, which is why z/9/alpha comes ahead of a/1/zeta.
  const std::vector<std::string> want = {"c/1/stale", "a/2/alpha", "z/9/alpha", "a/1/zeta", "b/1/zeta"};
  EXPECT_EQ(order(BuildReport(in).Scenarios), want);
  // The same scenarios fed in backwards must give the same list, since no two of them share all
  // keys and input order has nothing left to decide.
  std::vector<Scenario> reversed(in.rbegin(), in.rend());
  EXPECT_EQ(order(BuildReport(reversed).Scenarios), want);
  Report r = BuildReport(in);
  EXPECT_EQ(r.Counts["zeta"], 2);
  EXPECT_EQ(r.Counts["alpha"], 2);
  EXPECT_EQ(r.Counts["stale"], 1);
  // Five known statuses plus "zeta" and "alpha".
  EXPECT_EQ(r.Counts.size(), 7u);
}

// The literals are spelled out instead of using the constants, so a changed constant or a changed
// order fails here.
TEST(Statuses, RankOrder) {
  EXPECT_EQ(Statuses(), (std::vector<Status>{"unsafe_or_impossible", "simulated", "untested", "physically_rehearsed",
                                             "stale"}));
  EXPECT_EQ(Rank("stale"), 4);
  EXPECT_EQ(Rank("other"), 5);
}

}  // namespace
}  // namespace varnel::coverage
