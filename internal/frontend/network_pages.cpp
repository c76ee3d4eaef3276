// The networks page and its panel: create, rename and delete, each answered with the panel re-read.
#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Lists networks and passes changes to them on to keeperd. Each change handler ends in
// renderNetworkPanelResult, whether it succeeded, failed or never reached keeperd, and differs
// only in the error text it passes. The full page embeds the same panel template through
// fillNetworkPanel, so page and fragment cannot drift apart. Within a row, fillNetworkRow chooses
// between paired sections, so that an unset property is shown by a section of its own and not as a
// blank.
void fillNetworkRow(ctemplate::TemplateDictionary* parent, const NetworkView& n, bool canOperate) {
  auto* d = parent->AddSectionDictionary("NETWORK");
  d->SetValue("ID", n.ID);
  d->SetValue("ID_PATH", pathSegment(n.ID));
  d->SetValue("NAME", n.Name);
  d->ShowSection(canOperate ? "RENAME" : "NAME_TEXT");
  // 0 means that the network carries no VLAN tag, so it is never printed as a number.
  if (n.VLANID == 0) {
    d->ShowSection("UNTAGGED");
  } else {
    d->SetValueAndShowSection("VLAN_ID", std::to_string(n.VLANID), "VLAN");
  }
  d->SetValue("SUBNET", n.Subnet);
  if (n.BridgeName.empty()) {
    d->ShowSection("AUTO_BRIDGE");
  } else {
    d->SetValueAndShowSection("BRIDGE_NAME", n.BridgeName, "BRIDGE");
  }
  if (n.ExternalGateway.empty()) {
    d->ShowSection("OWN_GATEWAY");
  } else {
    d->SetValueAndShowSection("GATEWAY_ADDRESS", n.ExternalGateway, "GATEWAY");
  }
  for (const auto& b : n.BridgeStatuses) {
    auto* line = d->AddSectionDictionary("BRIDGE_STATUS");
    line->SetValue("NODE", b.NodeID);
    line->SetValue("STATUS", b.Status);
  }
  if (n.BridgeStatuses.empty()) d->ShowSection("NO_STATUS");
  if (canOperate) d->ShowSection("DELETE");
}

// Error and rows are filled independently, so a refused change still appears together with the
// current list.
void fillNetworkPanel(ctemplate::TemplateDictionary* d, const std::string& error,
                      const std::vector<NetworkView>& networks, bool canOperate) {
  if (error.empty()) {
    d->ShowSection("NO_ERROR");
  } else {
    d->SetValue("ERROR", error);
  }
  auto* rows = d->AddIncludeDictionary("NETWORK_ROWS");
  rows->SetFilename("workloads/network_rows.tpl");
  for (const auto& n : networks) fillNetworkRow(rows, n, canOperate);
  // EMPTY belongs to the included rows template, so it is set on that dictionary and not on the
  // panel's.
  if (networks.empty()) rows->ShowSection("EMPTY");
}

}  // namespace

// Reads the list as its first step, so a handler must finish its change before calling this or the
// panel would show the old state. The change's error and the listing's error share the panel's
// single error slot through withRefreshError.
void Server::renderNetworkPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error) {
  auto [networks, listErr] = currentNetworks(r.Context());
  pageData shell;
  withAuthFieldsForFragment(r, shell);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  // The callback borrows the locals by reference, so it must run before this function returns.
  writeFragment(w, "workloads/network_panel.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillNetworkPanel(d, withRefreshError(error, listErr), networks, shell.CanOperate);
  });
}

void Server::handleNetworksPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [networks, listErr] = currentNetworks(r.Context());
  pageData data;
  data.ActivePage = "networks";
  // Must come before Fill is built: the lambda copies data.CanOperate at that moment, and a later
  // change would not reach it.
  withAuthFields(r, data);
  data.Header = pageHeader("Networks", "Cluster network definitions and local bridge health.");
  data.Fill = [&, canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    if (canOperate) d->ShowSection("CREATE_FORM");
    auto* panel = d->AddIncludeDictionary("NETWORK_PANEL");
    panel->SetFilename("workloads/network_panel.tpl");
    fillNetworkPanel(panel, listErr, networks, canOperate);
  };
  render(w, "workloads/networks_page.tpl", data);
}

void Server::handleCreateNetwork(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderNetworkPanelResult(w, r, "invalid form: " + err.message());
  // A field that does not read as a number is refused here: sent as 0 it would make an untagged
  // network of a typo and report success.
  auto network = networkFromCreateForm(r.Form());
  // Up to this point nothing has been sent, so a refusal leaves the networks untouched.
  if (!network.ok()) return renderNetworkPanelResult(w, r, network.error().message());
  if (!deps_.client) return renderNetworkPanelResult(w, r, "keeperd client is not configured");
  api::CreateNetworkRequest req;
  *req.mutable_network() = std::move(*network);
  renderNetworkPanelResult(w, r, actionError(deps_.client->CreateNetwork(r.Context(), req)));
}

// The id comes from the path alone, so unlike the other two changes there is no form to parse
// first.
void Server::handleDeleteNetwork(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.client) return renderNetworkPanelResult(w, r, "keeperd client is not configured");
  api::DeleteNetworkRequest req;
  req.set_id(r.PathValue("id"));
  renderNetworkPanelResult(w, r, actionError(deps_.client->DeleteNetwork(r.Context(), req)));
}

void Server::handleSetNetworkName(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Parsed explicitly so that a malformed body is reported as such instead of being read as a
  // missing name.
  if (auto err = r.ParseForm()) return renderNetworkPanelResult(w, r, "invalid form: " + err.message());
  if (!deps_.client) return renderNetworkPanelResult(w, r, "keeperd client is not configured");
  api::SetNetworkNameRequest req;
  req.set_id(r.PathValue("id"));
  req.set_name(r.FormValue("name"));
  renderNetworkPanelResult(w, r, actionError(deps_.client->SetNetworkName(r.Context(), req)));
}

}  // namespace varnel::frontend
