/*
 * Pins the verdict ranking, the order of findings and the operator texts of the guardrail
 * functions, and then how a report is carried into a response record. The merge cases are a table:
 * R builds each input report in one call and Rules reduces the result to its rule names for
 * comparison. The evaluator tests pass their inputs directly and compare details in full or by
 * their opening words.
 */
#include "internal/guardrail/guardrail.h"

#include <gtest/gtest.h>

#include "internal/guardrail/wire.h"

namespace varnel::guardrail {
namespace {

// Each rule name becomes one finding whose detail is derived from the name. An empty caveat adds
// no row, so the expected caveat count of a case is the number of its reports that were given one.
Report R(std::string intent, std::string verdict, std::vector<std::string> rules, std::string caveat = "") {
  Report r{.Intent = std::move(intent), .Verdict = std::move(verdict)};
  for (auto& rule : rules) r.Findings.push_back({rule, rule + " detail", {}});
  if (!caveat.empty()) r.Caveats.push_back({caveat, caveat + " said", {}});
  return r;
}

// Keeps the order of the findings, so comparing two lists checks the grouping as well as the
// membership.
std::vector<std::string> Rules(const Report& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Findings) out.push_back(f.Rule);
  return out;
}

// In the second row the unknown report comes first, yet "b" is expected ahead of "u": rank orders
// the findings, while the intent "a" still comes from the first report. In the third row the first
// intent is empty, so "x" is taken, and "b1", "b2" keep their order within the block group.
TEST(CombineTest, RanksBlockOverUnknownOverAllowAndGroupsFindings) {
  struct Case {
    const char* name;
    std::vector<Report> in;
    std::string intent, verdict;
    std::vector<std::string> rules;
    size_t caveats;
  } cases[] = {
      {"none", {}, "", "allow", {}, 0},
      {"unknown then block", {R("a", "unknown", {"u"}), R("b", "block", {"b"})}, "a", "block", {"b", "u"}, 0},
      {"allow findings last, caveats in order",
       {R("", "allow", {"a"}, "c1"), R("x", "unknown", {"u"}, "c2"), R("y", "block", {"b1", "b2"})},
       "x", "block", {"b1", "b2", "u", "a"}, 2},
      {"odd verdict drops findings, keeps caveats", {R("i", "maybe", {"m"}, "c")}, "i", "allow", {}, 1},
  };
  for (const auto& c : cases) {
    Report got = Combine(c.in);
    EXPECT_EQ(got.Intent, c.intent) << c.name;
    EXPECT_EQ(got.Verdict, c.verdict) << c.name;
    EXPECT_EQ(Rules(got), c.rules) << c.name;
    EXPECT_EQ(got.Caveats.size(), c.caveats) << c.name;
  }
}

TEST(JoinLogStateTest, OnlyAnObservedEmptyLogAllows) {
  // A leftover read error does not matter once the log was observed; index 0 then allows.
  EXPECT_EQ(EvaluateJoinLogState({.Observed = true, .LastLogIndex = 0, .ReadError = "stale"}).Verdict, "allow");
  // Index 1 is the smallest value that counts as a non-empty log.
  Report one = EvaluateJoinLogState({.Observed = true, .LastLogIndex = 1});
  EXPECT_EQ(one.Verdict, "block");
  ASSERT_EQ(one.Findings.size(), 1u);
  EXPECT_EQ(one.Findings[0].Rule, "joiner-log-state");
  // Searching backwards from position 0 can match nowhere but at the start, so a result of 0 means
  // "begins with" and the rest of the sentence is left open.
  EXPECT_EQ(one.Findings[0].Detail.rfind("the joining Comb reports raft log index 1, so its local log is not empty", 0),
            0u);
  // Observed stays false here, so the default index 0 must not be read as an empty log.
  Report unread = EvaluateJoinLogState({.ReadError = "dial failed"});
  EXPECT_EQ(unread.Verdict, "unknown");
  EXPECT_EQ(unread.Findings[0].Detail.rfind("the joining Comb's raft log state could not be read: dial failed - "
                                            "refusing rather than assuming the log is empty, because making a voter "
                                            "of a node carrying",
                                            0),
            0u);
  EXPECT_EQ(EvaluateJoinLogState({}).Findings[0].Detail.rfind(
                "no evidence of the joining Comb's raft log state was supplied - refusing", 0),
            0u);
}

TEST(ConcurrentRestartTest, JudgesOnlyVotersInOrder) {
  const std::string s = "varnel_tallyd";
  // A non-voter is allowed although the lease state is unread and both a holder and a completion
  // are given.
  EXPECT_EQ(EvaluateConcurrentManagerRestart(s, false, "comb2", "comb3", false).Verdict, "allow");
  Report unread = EvaluateConcurrentManagerRestart(s, true, "comb2", std::nullopt, false);
  EXPECT_EQ(unread.Verdict, "unknown");
  EXPECT_EQ(unread.Findings[0].Detail,
            "could not read cluster restart-lease state for varnel_tallyd - refusing rather than assuming it is safe");
  // With both a holder and a recent completion, the held lease wins and no cooldown finding is
  // added.
  Report held = EvaluateConcurrentManagerRestart(s, true, "comb2", "comb3", true);
  EXPECT_EQ(held.Intent, "restart-varnel_tallyd");
  EXPECT_EQ(held.Verdict, "block");
  ASSERT_EQ(held.Findings.size(), 1u);
  EXPECT_EQ(held.Findings[0].Detail,
            "varnel_tallyd has an unconfirmed restart lease held by comb2 - this block persists until that node "
            "confirms itself healthy or an operator overrides it");
  Report recent = EvaluateConcurrentManagerRestart(s, true, std::nullopt, "comb3", true);
  EXPECT_EQ(recent.Findings[0].Detail,
            "varnel_tallyd was recently restarted by voter comb3 - still inside the cooldown window");
  EXPECT_EQ(EvaluateConcurrentManagerRestart(s, true, std::nullopt, std::nullopt, true).Findings.size(), 0u);
}

TEST(WireTest, EvidenceTravelsAsSourceAndDetail) {
  Report r{.Verdict = "block"};
  r.Findings.push_back({"rule-a", "why", {{"src", "seen", {}}, {"other", "also", {}}}});
  r.Caveats.push_back({"rule-b", "heads up", {}});
  rpc::v1::PreflightRestartNodeServiceResponse with;
  RenderReport(r, &with);
  EXPECT_EQ(with.verdict(), "block");
  ASSERT_EQ(with.findings_size(), 1);
  EXPECT_EQ(with.findings(0).evidence(0), "src: seen");
  EXPECT_EQ(with.findings(0).evidence(1), "other: also");
  ASSERT_EQ(with.caveats_size(), 1);
  EXPECT_EQ(with.caveats(0).rule(), "rule-b");
  // A fresh message is needed because rendering appends rows. This response type has a caveats
  // field, so it is the false argument that keeps them out.
  rpc::v1::PreflightRestartNodeServiceResponse without;
  RenderReport(r, &without, false);
  EXPECT_EQ(without.caveats_size(), 0);
}

}  // namespace
}  // namespace varnel::guardrail
