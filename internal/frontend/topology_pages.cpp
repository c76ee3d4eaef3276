// "GET /topology": the Colony drawn as a network map, rendered once per request; nothing polls.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/frontend/topology.h"
#include "internal/frontend/update_views.h"

namespace varnel::frontend {

namespace {

// Fills one CELL section. Cells inside a Comb, unassigned Cells and unmapped Cells all pass
// through here, so a marker added here reaches all three places.
void fillCell(ctemplate::TemplateDictionary* d, const topologyCellView& c) {
  d->SetValue("KIND", c.Kind);
  d->SetValue("ID", c.ID);
  d->SetValue("NAME", c.Name);
  d->SetValue("NODE_ID", c.NodeID);
  // The id becomes part of a path here, so it goes through pathSegment; NODE_ID above keeps the
  // plain text for display.
  d->SetValue("NODE_HREF", "/host/" + pathSegment(c.NodeID));
  d->SetValue("PHASE_CLASS", c.PhaseClass);
  // Only the words are replaced when the phase is empty. The class was already chosen when the map
  // was built.
  d->SetValue("PHASE_TEXT", c.Phase.empty() ? "State unknown" : c.Phase);
  d->SetValue("DETAIL_URL", c.DetailURL);
  if (!c.Address.empty()) d->SetValueAndShowSection("ADDRESS", c.Address, "HAS_ADDRESS");
}

// Walks networks, then Combs, then Cells, opening a child dictionary at each level so that
// repeated markers such as BRIDGE_LABEL belong to one row.
void fillTopology(ctemplate::TemplateDictionary* d, const topologyMapView& m) {
  if (!m.LoadError.empty()) d->SetValueAndShowSection("LOAD_ERROR", m.LoadError, "HAS_LOAD_ERROR");
  d->SetIntValue("NETWORK_COUNT", static_cast<long>(m.Networks.size()));
  d->SetIntValue("COMB_COUNT", m.CombCount);
  d->SetIntValue("CELL_COUNT", m.CellCount);
  // This does not end the fill: with no networks listed, a Cell that names one is still shown
  // under UNMAPPED below.
  if (m.Networks.empty()) d->ShowSection("NO_NETWORKS");
  for (const auto& n : m.Networks) {
    auto* nd = d->AddSectionDictionary("NETWORK");
    nd->SetValue("NET_ID", n.ID);
    nd->SetValue("NET_NAME", n.Name);
    if (!n.Subnet.empty()) nd->SetValueAndShowSection("SUBNET", n.Subnet, "HAS_SUBNET");
    nd->SetValue("VLAN", n.VLAN);
    if (!n.Bridge.empty()) nd->SetValueAndShowSection("BRIDGE", n.Bridge, "HAS_BRIDGE");
    nd->SetIntValue("NET_CELLS", n.CellCount);
    // A count of 0 or 2 takes the plural, only 1 does not.
    if (n.CellCount != 1) nd->ShowSection("PLURAL");
    if (n.Combs.empty()) nd->ShowSection("NO_COMBS");
    for (const auto& c : n.Combs) {
      auto* cd = nd->AddSectionDictionary("COMB");
      cd->SetValue("COMB_ID", c.NodeID);
      cd->SetValue("COMB_HREF", "/host/" + pathSegment(c.NodeID));
      cd->SetValue("BRIDGE_LABEL", c.BridgeLabel);
      cd->SetValue("BRIDGE_CLASS", c.BridgeClass);
      cd->SetValue("BRIDGE_DETAIL", c.BridgeDetail);
      if (c.Cells.empty()) cd->ShowSection("NO_CELLS");
      for (const auto& cell : c.Cells) fillCell(cd->AddSectionDictionary("CELL"), cell);
    }
  }
  // The two groups of Cells kept apart are opened only when they hold something, so an empty group
  // leaves no heading with a zero.
  if (!m.Unassigned.empty()) {
    auto* g = d->AddSectionDictionary("UNASSIGNED");
    g->SetIntValue("COUNT", static_cast<long>(m.Unassigned.size()));
    for (const auto& cell : m.Unassigned) fillCell(g->AddSectionDictionary("CELL"), cell);
  }
  if (!m.Unmapped.empty()) {
    auto* g = d->AddSectionDictionary("UNMAPPED");
    g->SetIntValue("COUNT", static_cast<long>(m.Unmapped.size()));
    for (const auto& cell : m.Unmapped) fillCell(g->AddSectionDictionary("CELL"), cell);
  }
}

// Joins messages with "; " and skips empty ones, so "a", "" and "b" give "a; b" with no stray
// separator.
void appendError(std::string& to, const std::string& error) {
  if (error.empty()) return;
  if (!to.empty()) to += "; ";
  to += error;
}

}  // namespace

// Reads status, networks, VMs and jails one after another and draws whatever arrived. A source
// that fails adds its message to the banner but does not stop the page.
void Server::handleTopologyPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const core::Context& ctx = r.Context();
  // 1.
  auto status = overviewStatus(ctx);
  // Without a status the Comb list is empty, yet the map is still built from the other three
  // lists.
  std::vector<std::string> combIDs = status.ok() ? colonyCombIDs(*status) : std::vector<std::string>{};
  // 2-3.
  auto [networks, networksErr] = currentNetworks(ctx);
  auto [vms, vmsErr] = currentVMs(ctx, "", "");
  auto [jails, jailsErr] = currentJails(ctx);
  topologyMapView map = buildTopologyMap(networks, vms, jails, std::move(combIDs));
  // 4. One banner for every source that failed.
  if (!status.ok()) map.LoadError = status.error().message();
  // The status message, if there is one, is already in LoadError, so these follow it in the order
  // the sources were read.
  appendError(map.LoadError, networksErr);
  appendError(map.LoadError, vmsErr);
  appendError(map.LoadError, jailsErr);
  // 5.
  pageData data;
  data.ActivePage = "topology";
  data.Header = pageHeader("Network Map",
                           "The Colony at the top, its managed networks below, and in each network the Combs that "
                           "carry it with the Cells attached there.");
  // Passes on the status read above, or a null pointer together with its error.
  const core::Error statusErr = status.ok() ? core::Error() : status.error();
  withAuthFieldsFrom(r, status.ok() ? &*status : nullptr, &statusErr, data);
  // The closure takes ownership of the map, so Fill does not depend on this function's locals.
  data.Fill = [map = std::move(map)](ctemplate::TemplateDictionary* d) { fillTopology(d, map); };
  render(w, "overview/topology_page.tpl", data);
}

}  // namespace varnel::frontend
