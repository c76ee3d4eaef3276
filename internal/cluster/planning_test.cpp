/*
 * Checks the planning functions and the conversion from replicated definitions, without a host or
 * a fake driver. Node "n1" plays the local Comb throughout, and the table test runs one list of
 * VMs through all four VM plans, so a case shows how a Cell moves between them. The jail test
 * repeats the main placements, and the last two tests cover unknown enum values and the limits of
 * plain ids.
 */
#include <gtest/gtest.h>

#include "internal/cluster/reconciler.h"

namespace varnel::cluster {
namespace {

// The defaults give a live VM with no replica and no resource id, so a case spells out only what
// matters to it.
VMPlacement VM(std::string id, std::string node, std::string replica = "", bool deleting = false,
               std::string resource = "") {
  VMPlacement p;
  p.ID = std::move(id);
  p.NodeID = std::move(node);
  p.ReplicaNodeID = std::move(replica);
  p.Deleting = deleting;
  p.ResourceID = std::move(resource);
  return p;
}

std::vector<std::string> IDs(const std::vector<VMPlacement>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.ID);
  return out;
}

using L = std::vector<std::string>;

TEST(Planning, Tables) {
  struct Case {
    std::string name;
    std::vector<VMPlacement> vms;
    // Expected results in the order of the four calls below. The first two hold IDs; the last two
    // hold physical ids, which is why "b" with resource "r1" is expected as "r1".
    L plan, replica, reclaim, replicaReclaim;
  };
  // A VM both owned by and replicated on n1 is in both plans and in neither reclaim list. Marking
  // a replica as deleting moves it from the replica plan to the replica reclaim list.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}, {}},
      {"byte order", {VM("b", "n1"), VM("a9", "n1"), VM("a10", "n1")}, {"a10", "a9", "b"}, {}, {}, {}},
      {"empty node id is nobody's", {VM("x", "")}, {}, {}, {"x"}, {"x"}},
      {"replicated here", {VM("x", "n2", "n1")}, {}, {"x"}, {"x"}, {}},
      {"replicated here, deleting", {VM("x", "n2", "n1", true)}, {}, {}, {"x"}, {"x"}},
      {"resource id names leftovers", {VM("b", "n2", "", false, "r1"), VM("a", "n2")}, {}, {}, {"a", "r1"}, {"a", "r1"}},
      {"case matters", {VM("x", "N1")}, {}, {}, {"x"}, {"x"}},
      {"owned and replicated both", {VM("x", "n1", "n1")}, {"x"}, {"x"}, {}, {}},
      {"owned deleting stays owned", {VM("x", "n1", "", true)}, {"x"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(Plan(c.vms, "n1")), c.plan) << c.name;
    EXPECT_EQ(IDs(PlanReplica(c.vms, "n1")), c.replica) << c.name;
    EXPECT_EQ(PlanReclaim(c.vms, "n1"), c.reclaim) << c.name;
    EXPECT_EQ(PlanReplicaReclaim(c.vms, "n1"), c.replicaReclaim) << c.name;
  }
}

TEST(Planning, JailsFollowTheSameRules) {
  JailPlacement a, b;
  a.ID = "j2";
  a.NodeID = "n2";
  a.ReplicaNodeID = "n1";
  b.ID = "j1";
  b.NodeID = "n1";
  std::vector<JailPlacement> jails = {a, b};
  // Stops the test here on a wrong size, so the [0] below cannot read past the end.
  ASSERT_EQ(PlanJail(jails, "n1").size(), 1u);
  EXPECT_EQ(PlanJail(jails, "n1")[0].ID, "j1");
  EXPECT_EQ(PlanJailReplica(jails, "n1")[0].ID, "j2");
  EXPECT_EQ(PlanJailReclaim(jails, "n1"), L{"j2"});
  EXPECT_TRUE(PlanJailReplicaReclaim(jails, "n1").empty());
}

TEST(Placement, FromDefinition) {
  v1::VMDefinition def;
  def.set_id("v");
  def.set_desired_state(v1::VM_STATE_RESTARTING);
  def.set_phase(v1::VM_PHASE_READY);
  auto* r = def.add_firewall_rules();
  r->set_direction("in");
  r->set_priority(7);
  VMPlacement p = VMPlacementFrom(def);
  EXPECT_TRUE(p.Restarting);
  EXPECT_FALSE(p.Stopped || p.Deleting);
  EXPECT_EQ(p.Phase, "ready");
  ASSERT_EQ(p.FirewallRules.size(), 1u);
  EXPECT_EQ(p.FirewallRules[0].Priority, 7);
  // 9 is outside the known phases and must give an empty name. The unspecified state must set no
  // flag, and p is rebuilt whole, so the earlier Restarting does not linger.
  def.set_phase(static_cast<v1::VMPhase>(9));
  def.set_desired_state(v1::VM_STATE_UNSPECIFIED);
  p = VMPlacementFrom(def);
  EXPECT_EQ(p.Phase, "");
  EXPECT_FALSE(p.Restarting || p.Stopped || p.Deleting);
}

TEST(Placement, PlainIDs) {
  EXPECT_TRUE(IsPlainID("vm-1_A"));
  EXPECT_TRUE(IsPlainID(std::string(64, 'a')));
  // Covers both sides of the length limit together with the 64-character id above: 65 is one too
  // many.
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "a b", "a.b", "a@b", std::string(65, 'a')}) {
    EXPECT_FALSE(IsPlainID(bad)) << bad;
  }
}

}  // namespace
}  // namespace varnel::cluster
