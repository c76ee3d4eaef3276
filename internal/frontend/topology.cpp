// The topology map's building rules.
#include "internal/frontend/topology.h"

#include <algorithm>
#include <map>

#include "internal/core/text.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace {

// The route must end in a slash, since the escaped id is appended directly: "/vms/" and "a1" give
// "/vms/a1".
topologyCellView cellView(const char* kind, const char* route, const std::string& id, const std::string& name,
                          const std::string& nodeID, const std::string& phase, const std::string& address) {
  topologyCellView c;
  c.Kind = kind;
  c.ID = id;
  c.Name = core::NameOrID(name, id);
  c.NodeID = nodeID;
  c.Phase = phase;
  c.PhaseClass = topologyPhaseClass(phase);
  c.Address = address;
  c.DetailURL = std::string(route) + pathSegment(id);
  return c;
}

// Compares display names, so a Cell without a name sorts by its id. With the stable sorts below,
// equal names keep their input order, VMs before jails.
bool byName(const topologyCellView& a, const topologyCellView& b) { return a.Name < b.Name; }

}  // namespace

// Ignores case, so "UP" counts as up. An empty status, meaning that none was reported, reads as
// unknown and not as down.
std::pair<std::string, std::string> topologyBridgeWords(const std::string& status) {
  const std::string s = core::ToLower(status);
  if (s == "up") return {"Bridge up", "healthy"};
  if (s == "down") return {"Bridge down", "error"};
  return {"Bridge unknown", "unknown"};
}

std::string topologyPhaseClass(const std::string& phase) {
  const std::string p = core::ToLower(phase);
  if (p == "ready") return "healthy";
  if (p == "pending" || p == "creating" || p == "deleting" || p == "restarting") return "warn";
  if (p == "error") return "error";
  return "unknown";
}

// Networks keep their input order, and each Cell lands in exactly one place: under a network, in
// Unassigned or in Unmapped. So CellCount equals the networks' counts plus the sizes of these two
// lists.
topologyMapView buildTopologyMap(const std::vector<NetworkView>& networks, const std::vector<VMView>& vms,
                                 const std::vector<JailView>& jails, std::vector<std::string> combIDs) {
  topologyMapView m;
  // 1.
  std::sort(combIDs.begin(), combIDs.end());
  // unique drops only neighbouring duplicates, hence the sort before it: "b", "", "a", "b" becomes
  // "", "a", "b", then "a", "b", and CombCount is 2.
  combIDs.erase(std::unique(combIDs.begin(), combIDs.end()), combIDs.end());
  std::erase(combIDs, std::string());
  m.CombCount = static_cast<int>(combIDs.size());
  // 2-3.
  std::map<std::string, size_t> place;
  for (const auto& n : networks) {
    topologyNetworkView v;
    v.ID = n.ID;
    v.Name = core::NameOrID(n.Name, n.ID);
    v.Subnet = n.Subnet;
    v.VLAN = n.VLANID == 0 ? "Untagged" : "VLAN " + std::to_string(n.VLANID);
    v.Bridge = n.BridgeName;
    // Every known Comb gets an entry in every network, even with no status listed for it; the
    // empty text then reads "Bridge unknown".
    for (const auto& id : combIDs) {
      std::string status;
      for (const auto& b : n.BridgeStatuses) {
        if (b.NodeID == id) status = b.Status;  // the last one listed counts
      }
      auto [label, cls] = topologyBridgeWords(status);
      v.Combs.push_back({id, label, cls, "Bridge status reported for this Comb's copy of the network.", {}});
    }
    // Remembers the index before the push, because pointers into the vector would break as it
    // grows. If an id occurs twice, the later network receives the Cells.
    place[n.ID] = m.Networks.size();
    m.Networks.push_back(std::move(v));
  }
  // 4.
  auto placeCell = [&](topologyCellView cell, const std::string& networkID) {
    ++m.CellCount;
    if (networkID.empty()) return m.Unassigned.push_back(std::move(cell));
    // A Cell naming a network that is not in the list is kept visibly apart from one that names
    // none.
    auto it = place.find(networkID);
    if (it == place.end()) return m.Unmapped.push_back(std::move(cell));
    topologyNetworkView& net = m.Networks[it->second];
    ++net.CellCount;
    auto comb = std::find_if(net.Combs.begin(), net.Combs.end(),
                             [&](const topologyCombView& c) { return c.NodeID == cell.NodeID; });
    // The Cell's Comb was not among combIDs. It gets an entry in this network only, and CombCount
    // does not include it.
    if (comb == net.Combs.end()) {
      net.Combs.push_back(
          {cell.NodeID, "Bridge unknown", "unknown", "No bridge observation is available for this Comb.", {}});
      // push_back may move the elements, so the iterator has to be taken anew.
      comb = std::prev(net.Combs.end());
    }
    comb->Cells.push_back(std::move(cell));
  };
  for (const auto& vm : vms) {
    placeCell(cellView("VM", "/vms/", vm.ID, vm.Name, vm.NodeID, vm.Phase, vm.IPAddress), vm.NetworkID);
  }
  for (const auto& j : jails) {
    placeCell(cellView("Jail", "/jails/", j.ID, j.Name, j.NodeID, j.Phase, j.IPAddress), j.NetworkID);
  }
  // 5.
  for (auto& net : m.Networks) {
    // Needed again although combIDs was sorted, since placing Cells may have appended further
    // Combs at the end.
    std::stable_sort(net.Combs.begin(), net.Combs.end(),
                     [](const topologyCombView& a, const topologyCombView& b) { return a.NodeID < b.NodeID; });
    for (auto& comb : net.Combs) std::stable_sort(comb.Cells.begin(), comb.Cells.end(), byName);
  }
  std::stable_sort(m.Unassigned.begin(), m.Unassigned.end(), byName);
  std::stable_sort(m.Unmapped.begin(), m.Unmapped.end(), byName);
  return m;
}

}  // namespace varnel::frontend
