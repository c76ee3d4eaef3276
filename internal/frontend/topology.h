// The topology page's map: the Colony's networks, in each the Combs that carry it with their
// bridge state, in each Comb the Cells attached there; Cells with no network or with a network
// record that is missing are listed apart. Pure: built from the loaders' lists, no I/O. The
// handler is declared in server.h under the heading "the overview, the health tree and the
// topology".
#pragma once

#include <string>
#include <vector>

#include "internal/frontend/views.h"

namespace varnel::frontend {

struct topologyCellView {
  std::string Kind;  // "VM" or "Jail"
  std::string ID;
  std::string Name;  // the id when the name is blank
  std::string NodeID;
  std::string Phase;
  std::string PhaseClass;  // "healthy", "warn", "error" or "unknown"
  std::string Address;
  std::string DetailURL;  // "/vms/<id>" or "/jails/<id>", the id escaped as one path segment
};

struct topologyCombView {
  std::string NodeID;
  std::string BridgeLabel;  // "Bridge up", "Bridge down", "Bridge unknown"
  std::string BridgeClass;  // "healthy", "error", "unknown"
  std::string BridgeDetail;
  std::vector<topologyCellView> Cells;
};

struct topologyNetworkView {
  std::string ID;
  std::string Name;  // the id when the name is empty
  std::string Subnet;
  std::string VLAN;  // "Untagged" or "VLAN <id>"
  std::string Bridge;
  std::vector<topologyCombView> Combs;
  int CellCount = 0;
};

struct topologyMapView {
  std::vector<topologyNetworkView> Networks;
  std::vector<topologyCellView> Unassigned;  // no network id
  std::vector<topologyCellView> Unmapped;    // a network id no listed network has
  std::string LoadError;
  int CombCount = 0;  // distinct non-empty known Comb ids
  int CellCount = 0;  // every Cell placed
};

// The map without LoadError. Networks keep their order (a repeated id resolves to the later one);
// Combs, Cells and the two apart lists are sorted by node id or name.
topologyMapView buildTopologyMap(const std::vector<NetworkView>& networks, const std::vector<VMView>& vms,
                                 const std::vector<JailView>& jails, std::vector<std::string> combIDs);
// (label, class) of a reported bridge status, lowered; anything but "up" or "down" is unknown.
std::pair<std::string, std::string> topologyBridgeWords(const std::string& status);
std::string topologyPhaseClass(const std::string& phase);

}  // namespace varnel::frontend
