/*
 * Checks the resilience coverage page at three levels: the scenario-building functions, the view
 * that coverageView assembles, and the rendered HTML. Tests that need a server build their own
 * simulateFakes, set the cluster state and failures on it, and then make the call, since the
 * scenarios are computed at that moment. The level decides the spelling to expect: scenarios
 * straight from the gathering functions carry raw values such as "untested", while the view
 * carries display labels such as "Untested".
 */
#include <gtest/gtest.h>

#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/simulate_testing.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using testing::simulateFakes;

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Returns the first match, or null when there is none. The pointer leads into v, so v must stay
// alive and unchanged while it is used.
const coverageScenarioView* find(const coveragePageView& v, const std::string& kind, const std::string& target) {
  for (const auto& s : v.CoverageScenarios) {
    if (s.Kind == kind && s.Target == target) return &s;
  }
  return nullptr;
}

// The cast lets the count be compared with unsigned literals such as 12u without mixing signed and
// unsigned values.
size_t countKind(const coveragePageView& v, const std::string& kind) {
  return static_cast<size_t>(std::count_if(v.CoverageScenarios.begin(), v.CoverageScenarios.end(),
                                           [&](const coverageScenarioView& s) { return s.Kind == kind; }));
}

// Pins the cap on simulations: twelve networks give ten calls but still twelve scenarios, so the
// two beyond the cap remain visible as untested.
TEST(CoverageNetworks, TwelveNetworksTenSimulationsTwoUntested) {
  simulateFakes f;
  for (int i = 1; i <= 12; ++i) f.Network("n" + std::to_string(i), "net" + std::to_string(i));
  // Only n1 gets affected resources, two of them. Its explanation must say 2, while n10, which was
  // simulated with an empty answer, says 0.
  f.local->network["n1"].add_affected_resources()->set_id("db");
  f.local->network["n1"].add_affected_resources()->set_id("www");
  auto v = f.server->coverageView(core::Context::Background());
  EXPECT_EQ(f.Count(f.log->take(), "local SimulateNetworkFailure "), 10u);
  ASSERT_EQ(countKind(v, "network-failure"), 12u);
  auto* first = find(v, "network-failure", "n1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Status, "Simulated");
  EXPECT_EQ(first->Label, "Network net1 fails");
  EXPECT_EQ(first->Explanation, "Losing this network would affect 2 attached cell(s).");
  EXPECT_EQ(find(v, "network-failure", "n10")->Explanation, "Losing this network would affect 0 attached cell(s).");
  for (const char* past : {"n11", "n12"}) {
    auto* s = find(v, "network-failure", past);
    ASSERT_NE(s, nullptr) << past;
    EXPECT_EQ(s->Status, "Untested") << past;
    EXPECT_EQ(s->BadgeClass, "unknown");
    // The result must be empty, because zero impact was not established here; that is what sets
    // n11 apart from n10.
    EXPECT_EQ(s->Result, "");
    EXPECT_EQ(s->Explanation, "Not simulated: only the first 10 networks are simulated per page view.");
  }
}

// Covers three ways a simulation can fail: the call returns an error, the answer carries one, or
// no answer comes. None of them may look like a network whose loss affects nothing.
TEST(CoverageNetworks, AFailedSimulationIsUntestedNotZeroImpact) {
  simulateFakes f;
  f.Network("a", "lan");
  f.Network("b", "dmz");
  f.Network("c", "slow");
  f.local->networkErr["a"] = "rpc error: code = Unavailable desc = connection refused";
  f.local->network["b"].set_error("network_id \"b\" is not recognized");
  f.local->hangNetworks.insert("c");
  auto got = f.server->gatherNetworkFailureScenarios(core::Context::Background(),
                                                     f.server->currentNetworks(core::Context::Background()).first);
  // Results keep the order of the networks, as each task writes to its own slot, so they can be
  // checked by index whichever call finishes first.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Explanation, "Not simulated: rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(got[1].Explanation, "Not simulated: network_id \"b\" is not recognized");
  // The silent one is cut off by its own call deadline and says so.
  EXPECT_EQ(got[2].Explanation.rfind("Not simulated: ", 0), 0u) << got[2].Explanation;
  // The wording of the cut-off is not pinned, only that some reason follows the prefix.
  EXPECT_NE(got[2].Explanation, "Not simulated: ");
  for (const auto& s : got) {
    EXPECT_EQ(s.Status, "untested");
    EXPECT_EQ(s.Result, "");
    EXPECT_EQ(s.Tier, 1);
    EXPECT_EQ(s.Kind, "network-failure");
  }
}

// Without a status the quorum is Unknown and no comb scenario is made, as those need the voter
// impacts. The other checks do not depend on the status and still appear once each.
TEST(CoveragePage, KeeperdUnreachable) {
  simulateFakes f;
  f.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  f.Network("n1", "lan");
  // The replica on c3 is what brings db into the HAST check; a VM without a replica would make
  // that count 0.
  f.VM("db", "c2", "c3", "n1");
  auto v = f.server->coverageView(core::Context::Background());
  ASSERT_FALSE(v.CoverageScenarios.empty());
  const auto& q = v.CoverageScenarios[0];
  EXPECT_EQ(q.Kind, "quorum-tolerance");
  EXPECT_EQ(q.Target, "cluster");
  EXPECT_EQ(q.Label, "Cluster loses one more raft voter");
  EXPECT_EQ(q.Status, "Simulated");
  EXPECT_EQ(q.Result, "Unknown");
  EXPECT_EQ(q.Explanation,
            "Quorum tolerance could not be evaluated: rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(countKind(v, "comb-failure"), 0u);
  EXPECT_EQ(countKind(v, "network-failure"), 1u);
  EXPECT_EQ(countKind(v, "hast-dual-primary"), 1u);
  EXPECT_EQ(countKind(v, "cell-recoverability"), 1u);
  EXPECT_EQ(countKind(v, "network-connectivity"), 1u);
}

// Pins the precedence of reasons: the first case sets both errors and the membership error wins,
// and the second leaves only the raft error.
TEST(CoveragePage, NotEvaluableReasons) {
  struct Case {
    std::string membership, raft, want;
  } cases[] = {
      {"config read failed", "tallyd.sock refused", "raft membership could not be read: config read failed"},
      {"", "tallyd.sock refused", "tallyd.sock refused"},
  };
  for (const auto& c : cases) {
    simulateFakes f;
    f.local->status.set_raft_membership_error(c.membership);
    f.local->status.set_raft_error(c.raft);
    auto v = f.server->coverageView(core::Context::Background());
    EXPECT_EQ(v.CoverageScenarios[0].Explanation, "Quorum tolerance could not be evaluated: " + c.want);
  }
  // With neither error set but raft unreachable, the general fallback text is used.
  simulateFakes f;
  f.local->status.set_raft_reachable(false);
  EXPECT_EQ(f.server->coverageView(core::Context::Background()).CoverageScenarios[0].Explanation,
            "Quorum tolerance could not be evaluated: raft status could not be confirmed");
}

TEST(CoveragePage, CombScenariosFromTheVoterImpacts) {
  simulateFakes f;  // c1 leads, every voter answers
  f.VM("db", "c2", "c4");  // c4 is no voter: its loss leaves quorum as it is
  f.Jail("www", "c2", "");
  auto v = f.server->coverageView(core::Context::Background());
  auto* q = find(v, "quorum-tolerance", "cluster");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Kind, v.CoverageScenarios[0].Kind);  // tier 2 first
  auto* c2 = find(v, "comb-failure", "c2");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->Label, "Comb c2 fails");
  EXPECT_EQ(c2->Status, "Simulated");
  EXPECT_EQ(c2->Result, "Survives");
  // c2 owns both db and www, hence 2, and is a replica for neither. c4 is the reverse: it owns
  // nothing and backs db, hence 1.
  EXPECT_EQ(c2->Explanation, "This comb owns 2 cell(s) and backs 0 other cell(s) as a HAST replica.");
  auto* c4 = find(v, "comb-failure", "c4");
  ASSERT_NE(c4, nullptr);
  EXPECT_EQ(c4->Result, "Survives");
  EXPECT_EQ(c4->Explanation, "This comb owns 0 cell(s) and backs 1 other cell(s) as a HAST replica.");
  // The leader is this Comb: its own loss cannot be vouched for from here.
  auto* c1 = find(v, "comb-failure", "c1");
  ASSERT_NE(c1, nullptr);
  // The numbers alone would suffice, since 2 voters are needed and 2 are reachable. The result is
  // still Unknown because the probes came from the very leader that is assumed lost.
  EXPECT_EQ(c1->Result, "Unknown");
  EXPECT_NE(c1->Explanation.find(" Quorum evidence: Quorum needs 2 of 3 voters after this loss; 2 are confirmed "
                                 "reachable; this is the current leader and the probes came from that leader"),
            std::string::npos)
      << c1->Explanation;
  auto* hast = find(v, "hast-dual-primary", "db");
  ASSERT_NE(hast, nullptr);
  EXPECT_EQ(hast->Status, "Untested");
  EXPECT_EQ(hast->Label, "Resource db never has two writable HAST primaries");
}

// A list that could not be read removes its own scenarios and no others: there are no network
// simulations and no HAST entry for db, while www from the jail list keeps its entry.
TEST(CoveragePage, ListsThatCouldNotBeRead) {
  simulateFakes f;
  f.local->networksErr = "networks unavailable";
  f.local->vmsLocalErr = "vms unavailable";
  f.VM("db", "c2", "c3");
  f.Jail("www", "c2", "c3");
  auto v = f.server->coverageView(core::Context::Background());
  EXPECT_EQ(countKind(v, "network-failure"), 0u);
  EXPECT_EQ(f.Count(f.log->take(), "local SimulateNetworkFailure"), 0u);
  EXPECT_EQ(find(v, "hast-dual-primary", "db"), nullptr);  // no VM id enters the check
  EXPECT_NE(find(v, "hast-dual-primary", "www"), nullptr);
}

// With one voter the evaluation is false and shows as "Lost", but the status stays Simulated. With
// more voters the same result would be marked as not survivable.
TEST(CoveragePage, SingleVoterIsNotFlaggedUnsafe) {
  simulateFakes f(1);
  auto v = f.server->coverageView(core::Context::Background());
  const auto& q = v.CoverageScenarios[0];
  ASSERT_EQ(q.Kind, "quorum-tolerance");
  EXPECT_EQ(q.Result, "Lost");
  EXPECT_EQ(q.Status, "Simulated");
}

TEST(CoveragePage, TallyInRankOrderThenTheGaps) {
  simulateFakes f;
  auto rec = f.Get("/resilience-coverage");
  ASSERT_EQ(rec.code(), 200);
  const std::string& b = rec.body();
  size_t at = b.find("id=\"coverage-tally\"");
  ASSERT_NE(at, std::string::npos);
  // Each search starts where the previous match was found, so the loop checks the order of the
  // rows as well as their presence. Starting at the tally's id keeps badges earlier in the page
  // from matching.
  for (const char* row : {"<span class=\"badge false\">Not survivable</span>", "<span class=\"badge true\">Simulated</span>",
                          "<span class=\"badge unknown\">Untested</span>",
                          "<span class=\"badge true\">Physically rehearsed</span>", "<span class=\"badge stale\">Stale</span>",
                          "Uplink/physical-NIC loss has no failure-impact simulation",
                          "Correlated or simultaneous multi-node failure is not modeled at all",
                          "No persisted test-execution ledger exists anywhere in this codebase"}) {
    size_t next = b.find(row, at);
    ASSERT_NE(next, std::string::npos) << row << "\n" << b.substr(at);
    at = next;
  }
  EXPECT_TRUE(has(b, "Resilience Coverage Map"));
  EXPECT_EQ(testing::injectedMarkup(b, ",section,table,thead,tbody,tr,th,td,ul,li"), "");
}

// The same string serves as id, name and owner, so it reaches the targets, labels and explanations
// of several kinds of scenario in a single page.
TEST(CoveragePage, HostileNamesAreEscaped) {
  for (const char* hostile : testing::kHostile) {
    simulateFakes f;
    f.Network(hostile, hostile);
    f.VM(hostile, hostile, "c2", hostile);
    auto rec = f.Get("/resilience-coverage");
    ASSERT_EQ(rec.code(), 200);
    EXPECT_EQ(testing::injectedMarkup(rec.body(), ",section,table,thead,tbody,tr,th,td,ul,li"), "") << hostile;
  }
}

// One impact is changed step by step, so the fields set at the start stay in force in the later
// calls unless they are overwritten.
TEST(QuorumImpactExplanation, PartsInOrder) {
  invariant::VoterQuorumImpact i;
  i.NodeID = "c1";
  i.Valid = true;
  i.Fact.QuorumSize = 2;
  i.Fact.TotalVoters = 3;
  i.Fact.RemainingReachable = 1;
  i.UnknownVoterIDs = {"c3", "c4"};
  i.TargetIsLeader = true;
  i.LeaderVantage = true;
  EXPECT_EQ(quorumImpactExplanation("c1", i),
            "Quorum evidence: Quorum needs 2 of 3 voters after this loss; 1 are confirmed reachable; reachability is "
            "unknown for c3, c4; this is the current leader and the probes came from that leader, so they do not "
            "establish that the remaining voters can communicate without it; the probes came from the Comb being "
            "removed, so its successful checks disappear with it; to clear Unknown, evaluate from a surviving Comb "
            "and confirm the remaining voters can reach one another.");
  // LeaderVantage is still true here. Once the target is no longer the leader, both the leader
  // clause and the one about where the probes came from disappear, along with the list of unknown
  // voters.
  i.UnknownVoterIDs.clear();
  i.TargetIsLeader = false;
  EXPECT_EQ(quorumImpactExplanation("c2", i),
            "Quorum evidence: Quorum needs 2 of 3 voters after this loss; 1 are confirmed reachable; to clear Unknown, "
            "evaluate from a surviving Comb and confirm the remaining voters can reach one another.");
  // Invalid evidence replaces the whole text. The counts 2, 3 and 1 are still set but must not be
  // quoted.
  i.Valid = false;
  EXPECT_EQ(quorumImpactExplanation("c2", i),
            "Quorum is unknown because the voter counts are internally inconsistent; refresh Raft membership and "
            "reachability evidence.");
}

// Two impacts for one node: the earlier is valid and says survives, the later is invalid. The
// outcome must be unknown, so evidence that was replaced cannot leave an optimistic result behind.
TEST(GatherHiveFailureScenarios, InvalidImpactSaysSo) {
  invariant::VoterQuorumImpact early{"c2", "", "survives", true, {}, {}, false, false};
  invariant::VoterQuorumImpact later{"c2", "", "", false, {}, {}, false, false};  // replaces the earlier one
  auto got = gatherHiveFailureScenarios({"c2"}, {early, later}, "c1", {}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "simulated");
  EXPECT_EQ(got[0].Result, "unknown");
  EXPECT_EQ(got[0].Explanation,
            "This comb owns 0 cell(s) and backs 0 other cell(s) as a HAST replica. Quorum is unknown because the voter "
            "counts are internally inconsistent; refresh Raft membership and reachability evidence.");
}

// Unrecognised values fall back to the cautious side: a strange status reads as Untested, and a
// strange result gives an empty label, which the page prints as "-".
TEST(CoverageDisplay, StatusAndResultLabels) {
  EXPECT_EQ(coverageStatusBadge("bogus").Text, "Untested");
  EXPECT_EQ(coverageStatusBadge("bogus").Class, "unknown");
  EXPECT_EQ(coverageResultLabel("maybe"), "");
  EXPECT_EQ(coverageResultLabel("false"), "Lost");
}

}  // namespace
}  // namespace varnel::frontend
