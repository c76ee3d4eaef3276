/*
 * Checks the tree rules against a fixed moment, so every age and limit is exact and no clock is
 * involved. Small helpers build Comb views and VMs whose defaults are fresh and healthy, and each
 * test changes only what it is about. Some tests compare the whole JSON text, others read single
 * nodes or call the state rules directly. Together they cover the output format, the age limits,
 * the matching of host names and partial inventories.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/frontend/health_tree.h"

namespace varnel::frontend {
namespace {

// Evidence times are written as offsets from this value, so 1799999998 in the expected JSON is
// evidence 2 seconds old.
constexpr int64_t kNow = 1'800'000'000;

// Any negative successAgo gives a success time of 0, meaning that no reconcile success is known.
clusterNodeView comb(const std::string& id, const std::string& health = "healthy", int64_t successAgo = 5) {
  clusterNodeView v;
  v.NodeID = id;
  v.Reachable = true;
  v.HealthStatus = health;
  v.ReconcileSuccessUnix = successAgo < 0 ? 0 : kNow - successAgo;
  return v;
}

VMView vm(const std::string& id, const std::string& name, const std::string& node, const std::string& desired,
          const std::string& phase, int64_t at = kNow - 2) {
  VMView v;
  v.ID = id;
  v.Name = name;
  v.NodeID = node;
  v.DesiredState = desired;
  v.Phase = phase;
  v.ObservedAtUnix = at;
  return v;
}

TEST(HealthTree, JSONBytes) {
  combCauseIndex inv;
  inv.VMs = {vm("v1", "web", "c1", "running", "ready")};
  // The blank name makes the label fall back to the id. At 40 seconds the STOPPED leaf turns STALE
  // and carries its Comb and the root with it, although the Comb's own success is only 5 seconds
  // old.
  inv.Jails = {{.ID = "j1", .Name = " ", .NodeID = "c1", .DesiredState = "stopped", .Phase = "stopped",
                .ObservedAtUnix = kNow - 40}};
  auto root = buildHealthTree({comb("c1")}, &inv, kNow, "lab.example");
  // Compares the exact text, so a change in key order or spacing fails here as well. The jail
  // comes first because "j1" sorts before "web".
  EXPECT_EQ(healthTreeJSON(root),
            R"({"key":"cluster:lab.example","label":"lab.example","kind":"cluster","level":0,"state":"STALE",)"
            R"("leaf":false,"observedAtUnix":1799999998,"ageSeconds":2,"defaultExpanded":true,)"
            R"("inventoryComplete":true,"children":[{"key":"host:c1","label":"c1","kind":"host","level":1,)"
            R"("state":"STALE","leaf":false,"observedAtUnix":1799999995,"ageSeconds":5,"inventoryComplete":false,)"
            R"("children":[{"key":"jail:j1","label":"j1","kind":"jail","level":2,"state":"STALE","leaf":true,)"
            R"("observedAtUnix":1799999960,"ageSeconds":40,"inventoryComplete":false},{"key":"vm:v1",)"
            R"("label":"web","kind":"vm","level":2,"state":"RUNNING","leaf":true,"observedAtUnix":1799999998,)"
            R"("ageSeconds":2,"inventoryComplete":false}]}]})"
            "\n");
}

TEST(HealthTree, EmptyColonyIsUnknownNotHealthy) {
  combCauseIndex inv;
  // The inventory was read whole and is simply empty, so inventoryComplete is true while the state
  // is still UNKNOWN.
  EXPECT_EQ(healthTreeJSON(buildHealthTree({}, &inv, kNow, "")),
            R"({"key":"cluster:","label":"Colony","kind":"cluster","level":0,"state":"UNKNOWN","leaf":true,)"
            R"("observedAtUnix":0,"ageSeconds":0,"defaultExpanded":true,"inventoryComplete":true})"
            "\n");
}

TEST(HealthTree, InvalidUTF8IsReplaced) {
  combCauseIndex inv;
  // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
  inv.VMs = {vm("v\xff", "n\xc3", "c1", "running", "ready")};
  std::string out = healthTreeJSON(buildHealthTree({comb("c1")}, &inv, kNow, ""));
  auto parsed = nlohmann::json::parse(out);  // throws on invalid output
  // The three bytes are U+FFFD, the replacement character.
  EXPECT_EQ(parsed["children"][0]["children"][0]["key"], "vm:v\xef\xbf\xbd");
}

TEST(HealthTree, HostStates) {
  struct Case {
    clusterNodeView v;
    std::string want;
  } cases[] = {
      {comb("a", "healthy", 29), "HEALTHY"},
      {comb("a", "healthy", 30), "STALE"},
      {comb("a", "healthy", -1), "UNKNOWN"},
      {comb("a", "healthy", -5 /* ignored */), "UNKNOWN"},
      {comb("a", "stale"), "STALE"},
      {comb("a", "contradictory"), "DEGRADED"},
      {comb("a", "degraded"), "DEGRADED"},
      {comb("a", "unknown"), "UNKNOWN"},
  };
  // The 29 and 30 second cases pin both sides of the age limit.
  for (const auto& c : cases) EXPECT_EQ(hostTreeState(kNow, c.v), c.want) << c.v.HealthStatus;
  clusterNodeView future = comb("a");
  // One second ahead is enough; there is no tolerance for clock skew.
  future.ReconcileSuccessUnix = kNow + 1;
  EXPECT_EQ(hostTreeState(kNow, future), "UNKNOWN");
  clusterNodeView down = comb("a");
  down.Reachable = false;
  EXPECT_EQ(hostTreeState(kNow, down), "UNKNOWN");
}

TEST(HealthTree, LeavesAndAggregation) {
  combCauseIndex inv;
  // Replaces the VM list and builds a new tree on each call, so the cases do not influence each
  // other.
  auto stateOf = [&](std::vector<VMView> vms) {
    inv.VMs = std::move(vms);
    return buildHealthTree({comb("c1")}, &inv, kNow, "").Children.at(0).State;
  };
  EXPECT_EQ(stateOf({}), "HEALTHY");
  // The leaf is RUNNING and fresh, but a running Cell enters the aggregation as unknown, and that
  // outweighs the Comb's own HEALTHY.
  EXPECT_EQ(stateOf({vm("v", "web", "c1", "running", "ready")}), "UNKNOWN");
  EXPECT_EQ(stateOf({vm("v", "web", "c1", "running", "error")}), "DEGRADED");
  EXPECT_EQ(stateOf({vm("v", "web", "c1", "running", "stopped")}), "DEGRADED");  // a DOWN leaf

  const clusterNodeView c = comb("c1");
  EXPECT_EQ(resourceTreeNode("vm", "v", "", "running", "ready", 0, c, kNow).State, "UNKNOWN");
  EXPECT_EQ(resourceTreeNode("vm", "v", "", "running", "ready", kNow + 3, c, kNow).State, "UNKNOWN");
  EXPECT_EQ(resourceTreeNode("vm", "v", "", "running", "ready", kNow - 30, c, kNow).State, "STALE");
  // Ten times the age limit, and still not STALE: age does not hide an error.
  EXPECT_EQ(resourceTreeNode("vm", "v", "", "running", "error", kNow - 300, c, kNow).State, "DEGRADED");
  EXPECT_EQ(resourceTreeNode("vm", "v", "", "stopped", "creating", kNow, c, kNow).State, "UNKNOWN");
  clusterNodeView gone = c;
  gone.Reachable = false;
  auto leaf = resourceTreeNode("vm", "v", "", "running", "ready", kNow - 7, gone, kNow);
  EXPECT_EQ(leaf.State, "UNKNOWN");
  // Losing the Comb changes the leaf's state, not the age of its last evidence.
  EXPECT_EQ(leaf.AgeSeconds, 7);
  EXPECT_EQ(leaf.Label, "v");
}

TEST(HealthTree, HostsMatchedAcrossCaseAndDomain) {
  combCauseIndex inv;
  // v1 and v2 spell the owner c1 in two other ways and must land on the same Comb. No view covers
  // ghost, so it gets a Comb of its own.
  inv.VMs = {vm("v1", "b", "C1", "running", "ready"), vm("v2", "a", "c1.LAB.example", "running", "ready"),
             vm("v3", "x", "ghost", "running", "ready")};
  auto root = buildHealthTree({comb("c1")}, &inv, kNow, "lab.example");
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_EQ(root.Children[0].Key, "host:c1");
  ASSERT_EQ(root.Children[0].Children.size(), 2u);
  // v2 is listed second but its label "a" sorts before "b".
  EXPECT_EQ(root.Children[0].Children[0].Label, "a");
  EXPECT_EQ(root.Children[1].Key, "host:ghost");
  EXPECT_EQ(root.Children[1].State, "UNKNOWN");
  EXPECT_EQ(root.Children[1].Children.at(0).Key, "vm:v3");
  EXPECT_EQ(relativeHostName("c2.Lab.Example", "lab.example"), "c2");
  // The domain has to end the name; found in the middle, it is left alone.
  EXPECT_EQ(relativeHostName("c2.lab.example.org", "lab.example"), "c2.lab.example.org");
  EXPECT_EQ(healthTreeDomainOf("c1.lab.example"), "lab.example");
  EXPECT_EQ(healthTreeDomainOf("c1"), "");
}

TEST(HealthTree, IncompleteInventory) {
  combCauseIndex inv;
  // Only the VM list failed, and that alone is enough to withhold HEALTHY from a Comb that is
  // otherwise fresh.
  inv.VMError = "tallyd: not leader";
  auto root = buildHealthTree({comb("c1")}, &inv, kNow, "");
  EXPECT_FALSE(root.InventoryComplete);
  EXPECT_EQ(root.Children[0].State, "UNKNOWN");
  // With no inventory at all the Comb is still listed, but under the same restriction.
  EXPECT_EQ(buildHealthTree({comb("c1")}, nullptr, kNow, "").Children[0].State, "UNKNOWN");
}

}  // namespace
}  // namespace varnel::frontend
