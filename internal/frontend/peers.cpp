// Where another Comb's keeperd is reached, and the host statistics that are read there.
#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

std::string Server::peerAddr(std::string_view nodeID) const {
  return frontend::peerAddr(nodeID, deps_.peerHostnameSuffix, deps_.peerManagerPort, derivedPeerHosts_);
}

// The table is replaced only after both the call and its conversion succeed, so a failed refresh
// leaves peerAddr working from the last good hosts.
core::Error Server::RefreshPeerHosts(const core::Context& ctx) {
  if (!deps_.client) return core::Error::New("keeperd client is not configured");
  auto status = deps_.client->Status(ctx, rpc::v1::StatusRequest());
  if (!status.ok()) return status.error();
  auto hosts = peerHostsFromStatus(*status);
  if (!hosts.ok()) return hosts.error();
  derivedPeerHosts_.replace(std::move(*hosts));
  return {};
}

core::Result<rpc::v1::HostStatsResponse> Server::fetchHostStats(const core::Context& ctx, const std::string& nodeID,
                                                                const std::string& localNodeID) {
  // Another node is asked at the address peerAddr derives; a request for the local node goes
  // through the keeperd client below.
  if (deps_.peers && nodeID != localNodeID) return deps_.peers->HostStats(ctx, peerAddr(nodeID));
  if (!deps_.client) return core::Error::New("keeperd client is not configured");
  return deps_.client->HostStats(ctx, rpc::v1::HostStatsRequest());
}

// Failure comes back as text beside an empty view, and success as an empty text, so a caller must
// look at the string before it uses the view.
std::pair<StatsView, std::string> Server::nodeHostStats(const core::Context& ctx, const std::string& nodeID,
                                                        const std::string& localNodeID) {
  auto stats = fetchHostStats(ctx, nodeID, localNodeID);
  if (!stats.ok()) return {StatsView{}, explainPeerLinkError(stats.error())};
  return {fromRPCStats(&*stats), ""};
}

}  // namespace varnel::frontend
