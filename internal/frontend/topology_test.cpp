/*
 * Checks buildTopologyMap and the bridge and phase word helpers on lists made by hand, with no
 * server behind them. The helpers net and vm fill in just the fields the map is tested on. One
 * test sends a small Colony with awkward records through the builder and follows each Cell to its
 * place; the others cover a Colony without networks and the choice of words.
 */
#include <gtest/gtest.h>

#include "internal/frontend/topology.h"

namespace varnel::frontend {
namespace {

// The statuses keep the order given, which matters when the same Comb is listed twice.
NetworkView net(const std::string& id, const std::string& name, uint32_t vlan,
                std::vector<BridgeStatusView> statuses = {}) {
  NetworkView n;
  n.ID = id;
  n.Name = name;
  n.VLANID = vlan;
  n.BridgeName = "bridge" + id;
  n.BridgeStatuses = std::move(statuses);
  return n;
}

VMView vm(const std::string& id, const std::string& name, const std::string& node, const std::string& network,
          const std::string& phase = "ready") {
  VMView v;
  v.ID = id;
  v.Name = name;
  v.NodeID = node;
  v.NetworkID = network;
  v.Phase = phase;
  return v;
}

TEST(Topology, Map) {
  // "UP" checks that case is ignored, and n2 has neither a name nor any bridge status.
  std::vector<NetworkView> networks = {
      net("n1", "lan", 0, {{"c1", "UP"}, {"c2", "up"}, {"c2", "down"}}),
      net("n2", "", 12),
  };
  // c9 is missing from the Comb ids passed below, yet its Cell must still appear under n1.
  std::vector<VMView> vms = {vm("b", "web", "c1", "n1"), vm("a/x", " ", "c1", "n1", "stopped"),
                             vm("s", "stranger", "c9", "n1", "creating"), vm("u", "free", "c2", ""),
                             vm("m", "lost", "c2", "gone")};
  JailView j;
  j.ID = "j1";
  j.Name = "dns";
  j.NodeID = "c2";
  j.NetworkID = "n2";
  j.Phase = "restarting";
  auto m = buildTopologyMap(networks, vms, {j}, {"c2", "c1", "", "c1"});
  // The blank and the repeated c1 are not counted, nor is c9, which only a VM names.
  EXPECT_EQ(m.CombCount, 2);
  // Three Cells on n1, the jail on n2, one unassigned and one unmapped make six.
  EXPECT_EQ(m.CellCount, 6);
  ASSERT_EQ(m.Networks.size(), 2u);
  const auto& lan = m.Networks[0];
  EXPECT_EQ(lan.VLAN, "Untagged");
  EXPECT_EQ(lan.CellCount, 3);
  ASSERT_EQ(lan.Combs.size(), 3u);
  EXPECT_EQ(lan.Combs[0].BridgeLabel, "Bridge up");
  EXPECT_EQ(lan.Combs[1].BridgeLabel, "Bridge down");  // the last status listed for c2
  EXPECT_EQ(lan.Combs[2].NodeID, "c9");
  EXPECT_EQ(lan.Combs[2].BridgeClass, "unknown");
  EXPECT_EQ(lan.Combs[2].BridgeDetail, "No bridge observation is available for this Comb.");
  EXPECT_EQ(lan.Combs[2].Cells[0].PhaseClass, "warn");
  ASSERT_EQ(lan.Combs[0].Cells.size(), 2u);
  EXPECT_EQ(lan.Combs[0].Cells[0].Name, "a/x");  // blank name: the id, sorted under it
  EXPECT_EQ(lan.Combs[0].Cells[0].DetailURL, "/vms/a%2Fx");
  EXPECT_EQ(lan.Combs[0].Cells[0].PhaseClass, "unknown");
  EXPECT_EQ(lan.Combs[0].Cells[1].PhaseClass, "healthy");
  const auto& second = m.Networks[1];
  EXPECT_EQ(second.Name, "n2");
  EXPECT_EQ(second.VLAN, "VLAN 12");
  EXPECT_EQ(second.Combs[0].BridgeLabel, "Bridge unknown");
  EXPECT_EQ(second.Combs[0].BridgeDetail, "Bridge status reported for this Comb's copy of the network.");
  // Combs are sorted by id, so index 1 is c2, where the jail runs.
  EXPECT_EQ(second.Combs[1].Cells[0].DetailURL, "/jails/j1");
  EXPECT_EQ(second.Combs[1].Cells[0].Kind, "Jail");
  ASSERT_EQ(m.Unassigned.size(), 1u);
  EXPECT_EQ(m.Unassigned[0].ID, "u");
  ASSERT_EQ(m.Unmapped.size(), 1u);
  EXPECT_EQ(m.Unmapped[0].ID, "m");
}

TEST(Topology, NoNetworksPutsEveryAttachedCellApart) {
  auto m = buildTopologyMap({}, {vm("a", "x", "c1", "n1"), vm("b", "y", "c1", "")}, {}, {});
  EXPECT_EQ(m.Unmapped.size(), 1u);
  EXPECT_EQ(m.Unassigned.size(), 1u);
  EXPECT_EQ(m.CellCount, 2);
  // The Comb count comes from the ids passed in, here none, even though both VMs name c1.
  EXPECT_EQ(m.CombCount, 0);
}

TEST(Topology, Words) {
  EXPECT_EQ(topologyBridgeWords("Down").first, "Bridge down");
  EXPECT_EQ(topologyBridgeWords("").second, "unknown");
  EXPECT_EQ(topologyPhaseClass("ERROR"), "error");
  EXPECT_EQ(topologyPhaseClass("pending"), "warn");
}

}  // namespace
}  // namespace varnel::frontend
