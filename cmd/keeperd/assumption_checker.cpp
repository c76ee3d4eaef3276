/*
 * Builds the Checker and fits keeperd's own clients and host tools to the narrow interfaces it
 * reads through. Each adapter only forwards a call and reshapes its result, holding a reference to
 * a client or runner that it does not own. The Checker in turn holds plain pointers to the
 * adapters, which live beside it in AssumptionChecking, so the two must be kept together.
 */
#include "cmd/keeperd/assumption_checker.h"

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "cmd/keeperd/startup.h"
#include "internal/manager/forward.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client.h"
#include "internal/netif/netif.h"
#include "internal/netroute/netroute.h"

namespace varnel::keeperd {
namespace {

class RaftAdapter final : public assumecheck::RaftReader {
 public:
  explicit RaftAdapter(manager::RaftClient& raft) : raft_(raft) {}
  core::Result<internal::v1::StatusResponse> Status(const core::Context& ctx) override { return raft_.Status(ctx); }
  core::Result<internal::v1::ListVMsResponse> ListVMsLocal(const core::Context& ctx) override {
    return raft_.ListVMsLocal(ctx);
  }

 private:
  manager::RaftClient& raft_;
};

class PeerAdapter final : public assumecheck::PeerChecker {
 public:
  explicit PeerAdapter(manager::PeerReporter& peers) : peers_(peers) {}
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    return peers_.HostStats(manager::PeerCall(ctx), address);
  }
  core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context& ctx, const std::string& address, const std::string& network_id) override {
    return peers_.GetLocalNetworkBridgeStatus(manager::PeerCall(ctx), address, network_id);
  }

 private:
  manager::PeerReporter& peers_;
};

class RouteAdapter final : public assumecheck::RouteChecker {
 public:
  explicit RouteAdapter(core::Runner& runner) : runner_(runner) {}
  core::Result<assumecheck::DefaultRoute> DefaultRouteInterface(const core::Context& ctx) override {
    auto route = netroute::DefaultRouteInterface(runner_, ctx);
    if (!route.ok()) return route.error();
    // No default route is an answer and not an error: the caller gets an empty DefaultRoute, while
    // a failed lookup has already returned its error above.
    if (!route->has_value()) return assumecheck::DefaultRoute{};
    // The first star opens the Result and the second the optional inside it; both were checked
    // above. The true marks the route as found.
    return assumecheck::DefaultRoute{**route, true};
  }

 private:
  core::Runner& runner_;
};

class BridgeAdapter final : public assumecheck::BridgeChecker {
 public:
  explicit BridgeAdapter(core::Runner& runner) : runner_(runner) {}
  core::Result<assumecheck::BridgeMembership> BridgeMembers(const core::Context& ctx,
                                                            const std::string& name) override {
    auto info = netif::BridgeMembers(runner_, ctx, name);
    if (!info.ok()) return info.error();
    // isBridge goes along with the members, so a bridge without members can be told from an
    // interface that is no bridge.
    return assumecheck::BridgeMembership{info->members, info->isBridge};
  }

 private:
  core::Runner& runner_;
};

}  // namespace

std::unique_ptr<AssumptionChecking> buildAssumptionChecker(const nodeconfig::Config& cfg, const std::string& node_id,
                                                           const std::string& peer_port, manager::RaftClient& raft,
                                                           manager::PeerReporter& peers, core::Runner& runner,
                                                           assumptions::Manager& store) {
  // The adapters are created before the Checker's pointers are set. They sit on the heap behind
  // unique_ptrs, so their addresses stay valid when the result is handed to the caller.
  auto out = std::make_unique<AssumptionChecking>();
  out->raft = std::make_unique<RaftAdapter>(raft);
  out->peers = std::make_unique<PeerAdapter>(peers);
  out->route = std::make_unique<RouteAdapter>(runner);
  out->bridges = std::make_unique<BridgeAdapter>(runner);
  assumecheck::Checker& c = out->checker;
  c.NodeID = node_id;
  c.Raft = out->raft.get();
  c.Peers = out->peers.get();
  // Captures the port by value: the Checker keeps this function after the call, when the reference
  // parameter may no longer be valid.
  c.PeerKeeperdAddr = [peer_port](const std::string& raft_address) {
    return manager::peerKeeperdAddrOf(raft_address, peer_port);
  };
  c.Route = out->route.get();
  c.Bridges = out->bridges.get();
  c.Uplink = assumptionUplink(cfg);
  // A config that does not set PeerTLS counts as having it on; only an explicit false turns it
  // off.
  c.PeerTLSConfigured = cfg.PeerTLS.value_or(true);
  // The Checker learns only whether a key is set, not the key itself.
  c.PeerAuthKeyConfigured = !cfg.PeerAPIKey.empty();
  c.Store = &store;
  c.HeartbeatInterval = cfg.AssumptionHeartbeatInterval;
  c.RunDeadline = cfg.AssumptionRunDeadline;
  c.HistoryLimit = static_cast<int>(cfg.AssumptionHistoryLimit);
  c.HistoryMaxAge = cfg.AssumptionHistoryMaxAge;
  return out;
}

}  // namespace varnel::keeperd
