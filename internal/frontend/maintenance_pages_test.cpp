/*
 * Tests the maintenance plan at three levels: the records from maintenanceWaves, the rendered
 * page, and orderWaves on its own. Each test that needs a server scripts its answers in a
 * simulateFakes first, then asks for the waves or the page, and some count the logged calls to
 * show what was or was not asked. Comb ids are chosen so that sorting by id alone would often give
 * a different order from the expected one.
 */
#include <gtest/gtest.h>

#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/simulate_testing.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using testing::simulateFakes;

// Compared for equality, so it must match the text in maintenanceWaves to the letter.
const std::string kPreserved =
    "The confirmed-reachable voters remaining after this one-Comb outage meet the Raft majority. Workload impact "
    "still needs review below.";

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Flattens each wave to number, id and verdict, as in "1 c3 quorum-preserved", so that one
// comparison checks order, numbering and judgement together.
std::vector<std::string> plan(const std::vector<maintenanceWaveView>& waves) {
  std::vector<std::string> out;
  for (const auto& w : waves) out.push_back(std::to_string(w.Wave) + " " + w.NodeID + " " + w.Verdict);
  return out;
}

// By id alone c1 would come first; priorities 0, 2 and 3 give c3, c1, c2 instead. The two scripted
// records differ in a single number, 2 against 1, and that turns a surviving quorum into a lost
// one.
TEST(MaintenanceWaves, SafestFirstFailuresBetweenPreservedAndBlocked) {
  simulateFakes f;
  f.Simulation("c3", 3, 2, 2, 0, 2);                  // survives
  f.local->nodeErr["c1"] = "connection refused";      // transport failure
  f.Simulation("c2", 3, 2, 1, 0, 2);                  // lost
  auto waves = f.server->maintenanceWaves(core::Context::Background());
  EXPECT_EQ(plan(waves), (std::vector<std::string>{"1 c3 quorum-preserved", "2 c1 unknown", "3 c2 blocked"}));
  EXPECT_EQ(waves[0].Explanation, kPreserved);
  EXPECT_EQ(waves[1].Explanation, "Failure simulation unavailable: connection refused");
  // A failed call must leave the voter counts at zero, because fillWave uses the total to decide
  // whether to show the voter section.
  EXPECT_EQ(waves[1].TotalVoters, 0u);
  EXPECT_EQ(waves[2].Explanation,
            "Even crediting every voter with unknown reachability, the remaining voters cannot form a majority.");
  EXPECT_EQ(waves[2].QuorumSize, 2u);
  // One simulation per Comb, one after another, and a Status only for the two with evidence.
  auto calls = f.log->take();
  EXPECT_EQ(f.Count(calls, "local SimulateNodeFailure "), 3u);
  EXPECT_EQ(f.Count(calls, "local Status"), 1u + 2u);  // the candidates' read, then two confirmations
}

// All three Combs carry the same passing numbers, yet c2 comes out unknown because it leads. Its
// priority of 2 then puts it behind c3 in spite of the smaller id.
TEST(MaintenanceWaves, FollowersInIdOrderThenTheLeader) {
  simulateFakes f(3, "c2");
  for (const char* c : {"c3", "c2", "c1"}) f.Simulation(c, 3, 2, 2, 0, 2);
  auto waves = f.server->maintenanceWaves(core::Context::Background());
  EXPECT_EQ(plan(waves), (std::vector<std::string>{"1 c1 quorum-preserved", "2 c3 quorum-preserved", "3 c2 unknown"}));
  EXPECT_EQ(waves[2].Explanation,
            "The simulated node is the current leader. Its reachability checks do not prove that the remaining voters "
            "can reach one another to elect a replacement.");
}

// Three routes lead to the same unknown verdict: an error inside the answer, no quorum record, and
// a record of zeros. They share one priority, so the ids set the order and the indexes below stand
// for c1, c2 and c3.
TEST(MaintenanceWaves, EvidenceThatDecidesNothing) {
  simulateFakes f;
  f.local->node["c1"].set_error("tallyd is electing");
  f.local->node["c2"];  // an answer without a quorum record
  f.Simulation("c3", 0, 0, 0, 0, 0);
  auto waves = f.server->maintenanceWaves(core::Context::Background());
  ASSERT_EQ(waves.size(), 3u);
  EXPECT_EQ(waves[0].Explanation, "Failure simulation unavailable: tallyd is electing");
  EXPECT_EQ(waves[1].Explanation, "Raft voter/quorum evidence is empty or unknown.");
  EXPECT_EQ(waves[2].Explanation, "Raft voter/quorum evidence is empty or unknown.");
  for (const auto& w : waves) {
    EXPECT_EQ(w.Verdict, "unknown");
    EXPECT_EQ(w.TotalVoters, 0u);
  }
  EXPECT_EQ(f.Count(f.log->take(), "local Status"), 1u);  // no confirmation without evidence
  EXPECT_EQ(f.Get("/maintenance").body().find("Raft voters"), std::string::npos);
}

// The numbers for c2 would preserve quorum under a confirmed leader. Finding it at index 1,
// between c1 and c3, shows that it gained no better priority than they did.
TEST(MaintenanceWaves, UnconfirmedLeaderMakesAConsistentRecordUnknown) {
  simulateFakes f;
  f.local->status.set_raft_leader_id("");
  f.Simulation("c2", 3, 2, 2, 0, 2);
  auto waves = f.server->maintenanceWaves(core::Context::Background());
  ASSERT_EQ(waves.size(), 3u);
  EXPECT_EQ(waves[1].NodeID, "c2");
  EXPECT_EQ(waves[1].Verdict, "unknown");
  EXPECT_EQ(waves[1].Explanation,
            "The current Raft leader could not be confirmed, so the reachability evidence cannot establish a safe "
            "outage verdict.");
}

TEST(MaintenancePage, WavesWithWorkloadsAndLinks) {
  simulateFakes f;
  auto& s = f.Simulation("c2", 3, 2, 2, 0, 2);
  // The VM has a replica Comb and the jail has none, so the two counters must split one and one.
  // The VM's id differs from its name to show that the link takes the escaped id and the label
  // takes the name.
  auto* vm = s.add_owned_resources();
  vm->set_id("db/1");
  vm->set_name("db");
  vm->set_kind(api::RESOURCE_KIND_VM);
  vm->set_replica_node_id("c3");
  vm->set_verdict(api::RECOVERY_VERDICT_REPLICA_IN_SYNC);
  auto* jail = s.add_owned_resources();
  jail->set_id("www");
  jail->set_name("www");
  jail->set_kind(api::RESOURCE_KIND_JAIL);
  jail->set_verdict(api::RECOVERY_VERDICT_UNPROTECTED);
  auto waves = f.server->maintenanceWaves(core::Context::Background());
  ASSERT_EQ(waves[0].NodeID, "c2");
  EXPECT_EQ(waves[0].UnprotectedCount, 1);
  EXPECT_EQ(waves[0].ReplicatedCount, 1);

  auto rec = f.Get("/maintenance");
  ASSERT_EQ(rec.code(), 200);
  const std::string& b = rec.body();
  EXPECT_TRUE(has(b, "Wave 1 &middot; c2</h3><span class=\"badge quorum-preserved\">quorum-preserved</span>")) << b;
  EXPECT_TRUE(has(b, "<dt>Majority required</dt><dd>2</dd>"));
  EXPECT_TRUE(has(b, "Owned workloads: 2 (1 without configured replica, 1 with configured replica"));
  EXPECT_TRUE(has(b, "<a href=\"/vms/db%2F1\">db</a>")) << b;
  EXPECT_TRUE(has(b, "<a href=\"/jails/www\">www</a>"));
  EXPECT_TRUE(has(b, "<a href=\"/simulate?node_id=c2\">Open full failure preview</a>"));
  EXPECT_TRUE(has(b, "Back to command center"));
  EXPECT_EQ(testing::injectedMarkup(b, ",section,table,tr,td,dl,dt,dd,ul,li,details,summary"), "");
}

// Without a Status answer there are no candidates, and the page must still render, with its empty
// notice and without a single simulation.
TEST(MaintenancePage, NoCandidates) {
  simulateFakes f;
  f.local->statusErr = "down";
  auto b = f.Get("/maintenance").body();
  EXPECT_TRUE(has(b, "No Comb candidates were returned by the current topology view.")) << b;
  EXPECT_EQ(f.Count(f.log->take(), "local SimulateNodeFailure"), 0u);
}

// Comb ids come from keeperd's lists; each reaches the page as text, in a link's query as one value.
TEST(MaintenancePage, HostileCombIdsAreEscaped) {
  for (const char* hostile : testing::kHostile) {
    simulateFakes f;
    f.VM("v1", hostile, "");
    auto rec = f.Get("/maintenance");
    ASSERT_EQ(rec.code(), 200);
    EXPECT_EQ(testing::injectedMarkup(rec.body(), ",section,table,tr,td,dl,dt,dd,ul,li,details,summary"), "") << hostile;
    // Exactly one simulation for the raw id proves that it really became a candidate, so the
    // markup check above cannot pass merely because the page was empty.
    EXPECT_EQ(f.Count(f.log->take(), std::string("local SimulateNodeFailure ") + hostile), 1u) << hostile;
  }
}

// Two entries share both priority 0 and id b, and only their explanations tell them apart, so they
// show whether input order is kept. The third b, with priority 3, must land behind a, since
// priority outranks id.
TEST(OrderWaves, StableByPriorityThenId) {
  std::vector<maintenanceWaveView> w(4);
  w[0].NodeID = "b", w[0].Priority = 3;
  w[1].NodeID = "b", w[1].Priority = 0, w[1].Explanation = "first b";
  w[2].NodeID = "a", w[2].Priority = 2;
  w[3].NodeID = "b", w[3].Priority = 0, w[3].Explanation = "second b";
  orderWaves(w);
  // Verdict is left unset, so each expected line ends in a space.
  EXPECT_EQ(plan(w), (std::vector<std::string>{"1 b ", "2 b ", "3 a ", "4 b "}));
  EXPECT_EQ(w[0].Explanation, "first b");
  EXPECT_EQ(w[1].Explanation, "second b");
}

}  // namespace
}  // namespace varnel::frontend
