// The Cell and network lists the workload pages and the analysis pages share, and the two small
// Status loaders (known Combs, this Comb's id).
#include <set>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Fetches the VM, jail and network lists from this Comb's keeperd and turns them into views. The
// three list loaders return the views with an error text, where an empty text means success, and
// they check for a failed call and then for an error inside the answer before converting anything.
// currentNetworks goes on to ask the known Combs for bridge states, one call at a time.
core::Error noClient() { return core::Error::New("keeperd client is not configured"); }

}  // namespace

std::pair<std::vector<VMView>, std::string> Server::currentVMs(const core::Context& ctx, std::string_view sortKey,
                                                               std::string_view direction) {
  if (!deps_.client) return {{}, noClient().message()};
  auto answer = deps_.client->ListVMsLocal(ctx, api::ListVMsLocalRequest());
  if (!answer.ok()) return {{}, answer.error().message()};
  if (!answer->error().empty()) return {{}, answer->error()};
  std::vector<VMView> vms;
  vms.reserve(static_cast<size_t>(answer->vms_size()));
  for (const auto& vm : answer->vms()) vms.push_back(fromRPCVM(&vm));
  // The order is the caller's choice: gatherCellRecoverability asks for "id" and "asc", while the
  // jails below take no sort key.
  sortVMs(vms, sortKey, direction);
  return {std::move(vms), ""};
}

std::pair<std::vector<JailView>, std::string> Server::currentJails(const core::Context& ctx) {
  if (!deps_.client) return {{}, noClient().message()};
  auto answer = deps_.client->ListJailsLocal(ctx, api::ListJailsLocalRequest());
  if (!answer.ok()) return {{}, answer.error().message()};
  if (!answer->error().empty()) return {{}, answer->error()};
  std::vector<JailView> jails;
  jails.reserve(static_cast<size_t>(answer->jails_size()));
  for (const auto& jail : answer->jails()) jails.push_back(fromRPCJail(&jail));
  sortJails(jails);
  return {std::move(jails), ""};
}

std::pair<std::vector<NetworkView>, std::string> Server::currentNetworks(const core::Context& ctx) {
  if (!deps_.client) return {{}, noClient().message()};
  auto list = deps_.client->ListNetworks(ctx, api::ListNetworksRequest());
  if (!list.ok()) return {{}, list.error().message()};
  if (!list->error().empty()) return {{}, list->error()};
  std::vector<NetworkView> networks;
  networks.reserve(static_cast<size_t>(list->networks_size()));
  for (const auto& n : list->networks()) networks.push_back(fromRPCNetwork(&n));

  auto status = deps_.client->Status(ctx, api::StatusRequest());
  // The bridge states are an addition to the list: if Status fails or names no Combs, the networks
  // are still returned without them and without an error.
  if (!status.ok() || status->known_node_ids().empty()) return {std::move(networks), ""};
  const std::string& self = status->manager_node_id();
  // A Comb that accepts a call and never answers would otherwise hold every page that lists
  // networks: each call has its own bound, the whole walk one more, and a Comb that could not be
  // reached is not asked again for the later networks, so one silent Comb costs one bounded call.
  auto [gatherCtx, cancelGather] = core::WithTimeout(ctx, evidenceGatherTimeout);
  std::set<std::string> unreachable;
  for (auto& network : networks) {
    for (const auto& nodeID : status->known_node_ids()) {
      // This placeholder error is what an already unreachable Comb keeps, so its word below
      // becomes "unknown" without a call.
      core::Result<api::GetLocalNetworkBridgeStatusResponse> answer = core::Error::New("not asked");
      const bool peer = deps_.peerBridgeStatus && nodeID != self;
      if (!unreachable.contains(nodeID)) {
        auto [callCtx, cancel] = core::WithTimeout(gatherCtx, evidenceCallTimeout);
        if (peer) {
          answer = deps_.peerBridgeStatus(callCtx, peerAddr(nodeID), network.ID);
        } else {
          api::GetLocalNetworkBridgeStatusRequest req;
          req.set_network_id(network.ID);
          answer = deps_.client->GetLocalNetworkBridgeStatus(callCtx, req);
        }
        cancel();
        // Only a failed peer call rules a Comb out. An error inside an answer proves it can be
        // reached, so it is asked again. With five networks and a silent c3, the first waits up to
        // 3 seconds and the other four get "unknown" at once.
        if (peer && !answer.ok()) unreachable.insert(nodeID);
      }
      std::string word = "unknown";
      if (answer.ok() && answer->error().empty() && !answer->bridge_status().empty()) word = answer->bridge_status();
      // Every network gets one entry per known Comb, in the order of Status, whether or not it
      // answered: 5 networks and 3 Combs make 15 entries.
      network.BridgeStatuses.push_back({nodeID, std::move(word)});
    }
  }
  cancelGather();
  return {std::move(networks), ""};
}

// Unlike currentLocalNodeID, this passes the error on, so an empty list means that Status answered
// and named no Combs.
core::Result<std::vector<std::string>> Server::knownNodes(const core::Context& ctx) {
  if (!deps_.client) return noClient();
  auto status = deps_.client->Status(ctx, api::StatusRequest());
  if (!status.ok()) return status.error();
  return std::vector<std::string>(status->known_node_ids().begin(), status->known_node_ids().end());
}

// A missing client, a failed Status and an answer without an id all give the empty string. Callers
// must treat it as "unknown", as gatherHASTInvariants does by refusing to gather.
std::string Server::currentLocalNodeID(const core::Context& ctx) {
  if (!deps_.client) return "";
  auto status = deps_.client->Status(ctx, api::StatusRequest());
  if (!status.ok()) return "";
  return status->manager_node_id();
}

}  // namespace varnel::frontend
