/*
 * Checks the overview's rules on records built by hand, with no server or network behind them. Two
 * builders supply a Comb with nothing wrong and one that did not answer; a test changes the fields
 * it is about and passes the record to a rule or through overviewCombViewFromNodes. The later
 * tests chain the steps as a page would, from records to cards and then to the status line, the
 * attention list and the rail alerts. Many expectations compare whole sentences or fixed positions
 * in a list, so rewording or reordering output breaks them.
 */
#include <gtest/gtest.h>

#include "internal/frontend/overview_views.h"
#include "internal/frontend/server.h"
#include "internal/invariant/invariant.h"

namespace varnel::frontend {
namespace {

// A reachable, healthy Comb read from its own keeperd, with its gauges known.
clusterNodeView healthy(const std::string& id) {
  clusterNodeView r;
  r.NodeID = id;
  r.Reachable = true;
  // Needed besides Reachable for the card to use the gauges at all; with it false, the meters turn
  // unknown.
  r.ObservationsAreItsOwn = true;
  r.HealthStatus = "healthy";
  r.HealthExplanation = "reachable, raft membership consistent, reconciliation recently succeeded";
  r.CauseState = "observed_healthy";
  // All three readings, 10, 20 and 40 %, lie below their limits, so a warning in a test comes from
  // the field that test changed.
  r.CPUGauge = gaugeFromPercent("CPU", "load 0.10", 10);
  r.MemGauge = gaugeFromPercent("Memory", "1 GiB of 8 GiB", 20);
  r.ZFSKnown = true;
  r.ZFSPct = 40;
  r.ZFSPool = "tank";
  r.DigestState = "match";
  return r;
}

clusterNodeView unreachable(const std::string& id) {
  // Reachable, the gauges and DigestState are left at their defaults, as for a call that brought
  // nothing back. The tests rely on Reachable starting out false.
  clusterNodeView r;
  r.NodeID = id;
  r.Error = "rpc error: code = DeadlineExceeded desc = context deadline exceeded";
  r.HealthStatus = "unknown";
  return r;
}

TEST(OverviewViews, ColonyTitle) {
  // The rows cover a cut by length after the dash, a cut by length without one, a cut at the dash
  // alone, a leading dash that must not empty the prefix, and the fallback to the node id.
  struct Case {
    std::string id, node, shortTitle, full;
  } cases[] = {
      {"abcdefghij-rest", "c1", "Colony abcdefgh", "abcdefghij-rest"},
      {"abcdefghijkl", "c1", "Colony abcdefgh", "abcdefghijkl"},
      {"abc-def", "c1", "Colony abc", "abc-def"},
      {"-leading", "c1", "Colony -leading", "-leading"},
      {"", "c1", "c1", "c1"},
  };
  for (const auto& c : cases) {
    auto [s, f] = colonyTitle(c.id, c.node);
    EXPECT_EQ(s, c.shortTitle) << c.id;
    EXPECT_EQ(f, c.full) << c.id;
  }
}

TEST(OverviewViews, CellsJailsFirstThenByID) {
  combCauseIndex idx;
  // The ids are out of order on purpose, and "x" has no owner. "a/b" shows that a slash in an id
  // is escaped in the link.
  idx.VMs = {{.ID = "b", .NodeID = "c1", .DesiredState = "running"},
             {.ID = "a", .NodeID = "c1", .DesiredState = "stopped"},
             {.ID = "x", .NodeID = ""},
             {.ID = "a/b", .NodeID = "c2", .DesiredState = "running"}};
  idx.Jails = {{.ID = "c", .NodeID = "c1", .DesiredState = "running"}};
  auto cells = overviewCellsByComb(idx);
  // Two owners remain, as the Cell without one made no key. Checking the sizes first matters
  // because operator[] below would quietly add a missing key, and indexing its empty list would be
  // undefined.
  ASSERT_EQ(cells.size(), 2u);
  const auto& c1 = cells["c1"];
  ASSERT_EQ(c1.size(), 3u);
  // "c" leads although it sorts after "a" and "b", because kind is compared before id.
  EXPECT_EQ(c1[0].Href, "/jails/c");
  EXPECT_EQ(c1[1].ID, "a");
  EXPECT_TRUE(c1[1].Stopped);
  EXPECT_EQ(c1[2].ID, "b");
  EXPECT_FALSE(c1[2].Stopped);
  EXPECT_EQ(cells["c2"][0].Href, "/vms/a%2Fb");
}

TEST(OverviewViews, CardStateRule) {
  // Each row sets a health status, a cause and reachability. The first shows a failed call winning
  // over "healthy", the fifth that a cause does not replace the explanation of a degraded Comb,
  // and the last that matching is case-sensitive.
  struct Case {
    std::string health, cause;
    bool reachable;
    std::string state, detail;
  } cases[] = {
      {"healthy", "observed_healthy", false, "unknown", "this Comb could not be reached: boom"},
      {"healthy", "observed_failed", true, "critical", "headline"},
      {"healthy", "never_observed", true, "unknown", "headline"},
      {"healthy", "not_applicable", true, "ok", "explained"},
      {"degraded", "observed_failed", true, "critical", "explained"},
      {"stale", "", true, "stale", "explained"},
      {"contradictory", "", true, "contradictory", "explained"},
      {"Healthy", "", true, "unknown", "explained"},
  };
  for (const auto& c : cases) {
    clusterNodeView r;
    r.Reachable = c.reachable;
    // These texts are the same in each row, so the expected detail shows which field the rule
    // picked.
    r.Error = "boom";
    r.HealthStatus = c.health;
    r.CauseState = c.cause;
    r.CauseHeadline = "headline";
    r.HealthExplanation = "explained";
    EXPECT_EQ(overviewCardState(r), std::make_pair(c.state, c.detail)) << c.health << "/" << c.cause;
  }
}

TEST(OverviewViews, MetersOverFrom86) {
  clusterNodeView r = healthy("c1");
  // The limit itself must not trip the flags; 86 below is the first value that does.
  r.MemGauge = gaugeFromPercent("Memory", "detail", 85);
  auto card = overviewViewFor("", {}, r);
  EXPECT_TRUE(card.Memory.Known);
  EXPECT_EQ(card.Memory.Percent, 85);
  EXPECT_FALSE(card.Memory.Over);
  r.MemGauge = gaugeFromPercent("Memory", "detail", 86);
  card = overviewViewFor("", {}, r);
  EXPECT_TRUE(card.Memory.Over);
  EXPECT_TRUE(card.Memory.Warn);
  // The check follows the gauge's own threshold (75), not the meter's.
  EXPECT_EQ(card.Checks[2].State, "warn");
  // A fresh gauge has no Detail, so the meter has to supply its fallback sentence.
  r.MemGauge = gaugeView{};
  r.MemGauge.State = "unknown";
  card = overviewViewFor("", {}, r);
  EXPECT_FALSE(card.Memory.Known);
  EXPECT_EQ(card.Memory.Detail, "this reading could not be observed");
  EXPECT_EQ(card.Checks[2].State, "unknown");
}

TEST(OverviewViews, NotObservedCardHasFixedUnknownMeters) {
  clusterNodeView r = healthy("c2");
  r.ObservationsAreItsOwn = false;  // answered by this Comb's keeperd: no peer forwarding
  auto card = overviewViewFor("c1", {}, r);
  EXPECT_FALSE(card.Observed);
  for (const auto* m : {&card.CPU, &card.Memory, &card.ZFS}) {
    // The gauges hold real values of 10, 20 and 40 %, so finding 0 and unknown proves they were
    // dropped rather than shown for the wrong Comb.
    EXPECT_FALSE(m->Known);
    EXPECT_EQ(m->Percent, 0);
    EXPECT_EQ(m->Detail,
              "this Comb's readings could not be read from here: peer forwarding is not configured, so a request for "
              "another Comb's host data is answered by this Comb's own keeperd");
  }
  // The Reachable check does not depend on whose readings came back, so it stays ok while the
  // meters are unknown.
  EXPECT_EQ(card.Checks[0].State, "ok");
  EXPECT_EQ(card.Role, "Follower");
}

TEST(OverviewViews, UnreachableCard) {
  auto card = overviewViewFor("c1", {}, unreachable("c9"));
  EXPECT_EQ(card.State, "unknown");
  EXPECT_EQ(card.Role, "Follower");
  EXPECT_FALSE(card.IsLeader);
  // The card gives the general peer-forwarding text, while overviewZFSMeter called directly gives
  // its own. The two assertions hold that difference in place.
  EXPECT_EQ(card.ZFS.Detail, "this Comb's readings could not be read from here: peer forwarding is not configured, so "
                             "a request for another Comb's host data is answered by this Comb's own keeperd");
  EXPECT_EQ(overviewZFSMeter(unreachable("c9")).Detail, "this Comb could not be reached");
  auto checks = card.Checks;
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].State, "critical");
  EXPECT_EQ(checks[0].Detail,
            "this Comb could not be reached: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // The sentence ends in a colon and a blank because the record has no digest detail to append.
  EXPECT_EQ(checks[1].Detail, "this Comb's FSM state digest could not be compared: ");
  EXPECT_EQ(checks[2].Detail, "this Comb could not be reached, so its memory could not be read");
  EXPECT_EQ(checks[3].Detail, "this Comb could not be reached, so its pools could not be read");
}

TEST(OverviewViews, ChecksAndZFS) {
  clusterNodeView r = healthy("c1");
  auto checks = overviewChecksFor(r);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.Name + "=" + c.State);
  EXPECT_EQ(names, (std::vector<std::string>{"Reachable=ok", "Raft=ok", "Memory=ok", "ZFS=ok"}));
  EXPECT_EQ(checks[3].Detail, "pool usage is within its threshold");
  // Above the limit of 85, so the meter's text turns up in the check. Below the limit the check
  // has a fixed sentence without the figure.
  r.ZFSPct = 91;
  EXPECT_EQ(overviewZFSMeter(r).Detail, "pool tank is 91% used");
  EXPECT_EQ(overviewChecksFor(r)[3].State, "warn");
  r.ZFSKnown = false;
  EXPECT_EQ(overviewChecksFor(r)[3].Detail, "this Comb reports no ZFS pool, so there is no pool usage to report");
  // The first pair fixes the element type, and the bare braces after it convert to that type.
  // ZFSKnown is still false here, but only entry 1, Raft, is read.
  for (auto [digest, state] : {std::pair{"mismatch", "contradictory"}, {"unsettled", "warn"}, {"unobserved", "unknown"}}) {
    r.DigestState = digest;
    EXPECT_EQ(overviewChecksFor(r)[1].State, state) << digest;
  }
}

TEST(OverviewViews, LeaderOnlyWhenKnown) {
  auto v = overviewCombViewFromNodes({healthy("c1"), healthy("c2")}, "c2", {}, {});
  EXPECT_EQ(v.Combs[0].Role, "Follower");
  EXPECT_EQ(v.Combs[1].Role, "Leader");
  // An empty leader id must leave both as followers, not pick one by default.
  v = overviewCombViewFromNodes({healthy("c1"), healthy("c2")}, "", {}, {});
  EXPECT_FALSE(v.Combs[0].IsLeader || v.Combs[1].IsLeader);
}

TEST(OverviewViews, HASTEndInSync) {
  // Attempted is always true here, so the cases vary only the role, the status and whether the end
  // was observed.
  auto end = [](std::string role, std::string status, bool observed = true) {
    invariant::HASTObservation o;
    o.Attempted = true;
    o.Observed = observed;
    o.Role = std::move(role);
    o.Status = std::move(status);
    return o;
  };
  // Stray blanks and capitals are accepted on either field.
  EXPECT_TRUE(hastEndInSync(end("Primary ", "Complete")));
  EXPECT_TRUE(hastEndInSync(end("secondary", " complete")));
  EXPECT_FALSE(hastEndInSync(end("primary", "unknown")));
  EXPECT_FALSE(hastEndInSync(end("primary", "")));
  EXPECT_FALSE(hastEndInSync(end("init", "complete")));
  EXPECT_FALSE(hastEndInSync(end("primary", "complete", false)));
}

TEST(OverviewViews, HASTCount) {
  // Seven outcomes: four in sync, two observed but out of sync, and one unread.
  auto s = overviewHASTCount({{true, true}, {true, true}, {true, true}, {true, true}, {true, false}, {true, false},
                              {false, false}});
  EXPECT_EQ(s.Asked, 7);
  EXPECT_EQ(s.InSync, 4);
  EXPECT_EQ(s.OutOfSync, 2);
  EXPECT_EQ(s.NotObserved, 1);
  EXPECT_TRUE(s.Known);
  EXPECT_EQ(s.Detail, "some resources' HAST sync state could not be read, and those are not counted as in sync");
  auto line = overviewStatusLineFrom({}, 0, colonyLeaderView{}, {}, s);
  // Index 3 is the HAST metric in the fixed order. The value reads 4/7 and not 4/6, because the
  // unread resource still counts as asked.
  EXPECT_EQ(line.Metrics[3].Value, "4/7");
  // Asked is 1 but nothing was read, so the line must say unknown instead of 0/1.
  s = overviewHASTCount({{false, false}});
  EXPECT_FALSE(s.Known);
  EXPECT_EQ(s.Detail, "no resource's HAST sync state could be read, so none of them is known to be in sync");
  EXPECT_EQ(overviewStatusLineFrom({}, 0, colonyLeaderView{}, {}, s).Metrics[3].Value, "unknown");
  EXPECT_EQ(overviewHASTCount({{true, true}}).Detail,
            "each resource's HAST state was read from both of the nodes that hold it");
  EXPECT_EQ(overviewHASTCount({}).Detail, "no resource in this Colony has a HAST replica configured");
}

TEST(OverviewViews, StatusLineWithNothingObserved) {
  // A null Status together with an error stands for a failed call to this Comb's own keeperd.
  colonyLeaderView leader = colonyLeaderFromStatus(nullptr, core::Error::New("dial: refused"), {});
  auto line = overviewStatusLineFrom({}, 0, leader, {}, overviewHASTCount({}));
  ASSERT_EQ(line.Metrics.size(), 5u);
  std::vector<std::string> got;
  for (const auto& m : line.Metrics) got.push_back(m.Label + "=" + (m.Known ? m.Value : "?"));
  // Zero Cells is a known figure, while zero Combs is not: the Combs metric needs at least one
  // record. With no warnings there is no sixth metric.
  EXPECT_EQ(got, (std::vector<std::string>{"Combs=?", "Cells=0/0", "Raft=?", "HAST=?", "ZFS=?"}));
  // Searching backwards from position 0 is a starts-with test, so the text after the prefix stays
  // open.
  EXPECT_EQ(line.Metrics[2].Detail.rfind("raft was not read, so no leader could be established: ", 0), 0u);
  auto chip = overviewChipFrom({}, 0, false, "dial: refused");
  EXPECT_EQ(chip.Label, "Unknown");
  EXPECT_EQ(chip.Detail,
            "the Colony itself has no valid observation, so nothing can be said about its health: dial: refused");
}

TEST(OverviewViews, StatusLineFigures) {
  clusterNodeView a = healthy("c1"), b = healthy("c2"), c = unreachable("c3");
  // A tie at 91 % on differently named pools. The detail below must name "tank", from the first
  // record, since only a strictly higher figure replaces it.
  a.ZFSPct = b.ZFSPct = 91;
  b.ZFSPool = "other";
  // The third Comb is unreachable, which gives 2/3. One of the two Cells on c1 is stopped, which
  // gives 1/2.
  auto combs = overviewCombViewFromNodes({a, b, c}, "c1",
                                         {{"c1", {{"v1", "vm", false, ""}, {"v2", "vm", true, ""}}}}, {});
  rpc::v1::StatusResponse st;
  st.set_raft_reachable(true);
  st.set_raft_leader_id("c1");
  st.set_manager_node_id("c1");
  st.set_raft_state("Leader");
  auto line = overviewStatusLineFrom({a, b, c}, 0, colonyLeaderFromStatus(&st, {}, {}), combs, overviewHASTCount({}));
  EXPECT_EQ(line.Metrics[0].Value, "2/3");
  EXPECT_EQ(line.Metrics[0].Detail, "2 of 3 known Combs answered a direct call just now");
  EXPECT_EQ(line.Metrics[1].Value, "1/2");
  EXPECT_EQ(line.Metrics[1].Detail, "1 of 2 cells are running");
  EXPECT_EQ(line.Metrics[2].Value, "c1");
  EXPECT_EQ(line.Metrics[2].Detail, "leader c1 (raft term is not exposed by any RPC in this build, so it is not shown)");
  EXPECT_EQ(line.Metrics[4].Value, "91%");
  EXPECT_EQ(line.Metrics[4].Detail, "the most-used pool across the Colony is tank at 91%");
}

TEST(OverviewViews, Chip) {
  clusterNodeView critical = healthy("c1"), contradictory = healthy("c2"), stale = healthy("c3");
  critical.HealthStatus = "degraded";
  contradictory.HealthStatus = "contradictory";
  stale.HealthStatus = "stale";
  // Contradictory is reported first although the critical Comb comes first in the list, so the
  // order of the records plays no part.
  auto chip = overviewChipFrom({critical, contradictory}, 0, true, "");
  EXPECT_EQ(chip.State, "critical");
  EXPECT_EQ(chip.Detail, "1 Comb(s) report contradictory evidence - two sources disagree about the same Comb");
  EXPECT_EQ(overviewChipFrom({critical}, 0, true, "").Detail, "1 Comb(s) are observed and bad");
  chip = overviewChipFrom({healthy("c1"), unreachable("c3")}, 0, true, "");
  EXPECT_EQ(chip.Label, "Unknown");
  EXPECT_EQ(chip.Detail, "1 Comb(s) could not be observed, so the Colony's health is not fully known");
  // A stale Comb does not change the chip; it shows on its card and in the attention list instead.
  chip = overviewChipFrom({healthy("c1"), stale}, 0, true, "");
  EXPECT_EQ(chip.Label, "Healthy");
  EXPECT_EQ(chip.Detail, "nothing is critical, contradictory, or unknown");
  EXPECT_EQ(overviewChipFrom({}, 0, true, "").Detail,
            "no Comb was observed, so nothing was checked - this is not the same as a healthy Colony");
  EXPECT_EQ(overviewWarningCount({critical, contradictory, stale, healthy("c4")}), 0);
}

std::vector<std::string> rows(const std::vector<overviewAttentionItem>& items) {
  std::vector<std::string> out;
  // Joins subject and sentence with nothing between them, as the page prints them, so a sentence
  // missing its leading blank would show up here. Action is not compared.
  for (const auto& i : items) out.push_back(i.State + "|" + i.Subject + i.Sentence + "|" + i.Detail + "|" + i.Href);
  return out;
}

TEST(OverviewViews, AttentionOrderGolden) {
  // The hot Comb comes first on purpose: its two rows are created first, yet must end up behind
  // the critical, contradictory and stale ones.
  clusterNodeView hot = healthy("c0"), crit = healthy("c1"), contra = healthy("c2"), stale = healthy("c3");
  hot.CPUGauge = gaugeFromPercent("CPU", "load 3.6 on 4 cores", 90);
  hot.MemGauge = gaugeFromPercent("Memory", "7.6 GiB of 8 GiB", 95);
  crit.HealthStatus = "degraded";
  crit.HealthExplanation = "this node could not be reached";
  contra.HealthStatus = "contradictory";
  contra.HealthExplanation = "two sources disagree";
  stale.HealthStatus = "stale";
  stale.HealthExplanation = "old";
  auto combs = overviewCombViewFromNodes({hot, crit, contra, stale, unreachable("c4")}, "", {}, {});
  // Only the certificate with status "soon" may give a row; the "ok" one must not appear.
  std::vector<certificateRow> certs(2);
  certs[0].Name = "web";
  certs[0].Status = "soon";
  certs[0].Remaining = "12 days left";
  certs[1].Name = "api";
  certs[1].Status = "ok";
  std::vector<joinRequestView> joins(1);
  joins[0].NodeID = "c5";
  joins[0].RaftBindAddress = "10.0.0.5:17600";
  // The rows are created as c0 CPU, c0 Memory, c1, c2, c3, c4, web, c5, with ranks 3, 3, 0, 0, 2,
  // 3, 3, 4. Sorting by rank and then by creation gives the list below, where the warnings of c0
  // stay ahead of the equally ranked c4 and web.
  EXPECT_EQ(rows(overviewAttentionItems(combs, &certs, &joins)),
            (std::vector<std::string>{
                "critical|c1 is observed and bad|this node could not be reached|/host/c1",
                "contradictory|c2 has contradictory evidence|two sources disagree|/host/c2",
                "stale|c3 is stale|old|/host/c3",
                "warn|c0 CPU is at 90%|load 3.6 on 4 cores|/host/c0",
                "warn|c0 Memory is at 95%|7.6 GiB of 8 GiB|/host/c0",
                "unknown|c4 could not be observed|this Comb could not be reached: rpc error: code = DeadlineExceeded "
                "desc = context deadline exceeded|/host/c4",
                "warn|web expires soon|12 days left|/certificates",
                "not-applicable|c5 requested to join the Colony|10.0.0.5:17600|/#pending-join-requests",
            }));
  // Without an admin decision or a readable inventory neither kind of row is made.
  EXPECT_EQ(overviewAttentionItems(combs, nullptr, nullptr).size(), 6u);

  // Filled in the order a request needs: the attention list is made from the cards, and the alerts
  // from both.
  overviewBundle b;
  b.Combs = overviewCombViewFromNodes({hot}, "", {}, {});
  b.Attention = overviewAttentionItems(b.Combs, &certs, nullptr);
  navAlerts alerts = overviewNavAlerts(b);
  EXPECT_TRUE(alerts["combs"]);
  EXPECT_TRUE(alerts["colony"]);
}

}  // namespace
}  // namespace varnel::frontend
