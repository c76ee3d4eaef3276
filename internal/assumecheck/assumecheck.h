// The assumption checker: one pass observes five kinds of assumption about this Comb's
// environment and appends them to the assumption results store.
//
//   "peer_manager_rpc_succeeded"   every other Colony member's keeperd answers this Comb
//   "peer_security_path_accepted"  those calls pass the security path configured here
//   "nat_uplink_default_route"     the default route leaves through the NAT uplink
//   "replica_bhyve_configured"     each replica Comb of a VM owned here can run VMs
//   "replica_network_bridge_up"    each such replica Comb has the VM's network bridge up
//
// Observations never fail a pass: a failed call becomes a "false" or "unknown" result with a
// reason code. RunOnce fails only when tallyd's Status cannot be read ("assumecheck: raft status:
// <cause>"), the VM list cannot be read ("assumecheck: listing VMs: <cause>") or the store cannot be
// written ("assumecheck: persisting results: <cause>"); several such errors are joined by newlines
// in that order. A failed Status still stores the NAT uplink result; the peer and replica rows then
// keep their last values in the store.
//
// A pass whose caller's context ends (keeperd shutting down) stores nothing and fails with
// "assumecheck: <the context's error>".
//
// A pass runs under RunDeadline and every peer call under 3 s inside it; calls are made one after
// another. Each peer is asked HostStats at most once a pass and each bridge once a pass and network,
// failures included. The Checker keeps nothing between passes and is read-only once built; passes
// must not overlap (keeperd runs them on one task).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/assumptions/assumptions.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::internal::v1 {
class StatusResponse;
class ListVMsResponse;
}  // namespace varnel::internal::v1

namespace varnel::rpc::v1 {
class HostStatsResponse;
class GetLocalNetworkBridgeStatusResponse;
}  // namespace varnel::rpc::v1

namespace varnel::assumecheck {

// The store texts of the five kinds, in the order the API numbers them 1 to 5.
inline constexpr char kPeerManagerRPCSucceeded[] = "peer_manager_rpc_succeeded";
inline constexpr char kPeerSecurityPathAccepted[] = "peer_security_path_accepted";
inline constexpr char kNATUplinkDefaultRoute[] = "nat_uplink_default_route";
inline constexpr char kReplicaBhyveConfigured[] = "replica_bhyve_configured";
inline constexpr char kReplicaNetworkBridgeUp[] = "replica_network_bridge_up";

// The local tallyd: Status (the Raft configuration's servers with id and address) and the VM
// definitions of the local replica (with an in-band error).
class RaftReader {
 public:
  virtual ~RaftReader() = default;
  virtual core::Result<internal::v1::StatusResponse> Status(const core::Context& ctx) = 0;
  virtual core::Result<internal::v1::ListVMsResponse> ListVMsLocal(const core::Context& ctx) = 0;
};

// Other Combs' keeperds at a keeperd address, with this Comb's peer key. A failed call's error
// carries the call's status code when it has one (core::Error::StatusCode).
class PeerChecker {
 public:
  virtual ~PeerChecker() = default;
  virtual core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) = 0;
  virtual core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context& ctx, const std::string& address, const std::string& network_id) = 0;
};

// The interface the host's default route leaves through: the name, or found false when there is
// no default route.
struct DefaultRoute {
  std::string interface;
  bool found = false;
};
class RouteChecker {
 public:
  virtual ~RouteChecker() = default;
  virtual core::Result<DefaultRoute> DefaultRouteInterface(const core::Context& ctx) = 0;
};

// An interface's bridge membership: its members sorted, and whether it is a bridge at all.
struct BridgeMembership {
  std::vector<std::string> members;
  bool isBridge = false;
};
class BridgeChecker {
 public:
  virtual ~BridgeChecker() = default;
  virtual core::Result<BridgeMembership> BridgeMembers(const core::Context& ctx, const std::string& name) = 0;
};

// The time limit of each peer call inside a pass.
inline constexpr std::chrono::seconds kPeerCallLimit{3};

class Checker {
 public:
  std::string NodeID;                  // this Comb's node id as tallyd answered it at start
  RaftReader* Raft = nullptr;          // required
  PeerChecker* Peers = nullptr;        // null: no peer forwarding configured
  std::function<std::string(const std::string& raft_address)> PeerKeeperdAddr;  // required
  RouteChecker* Route = nullptr;       // required when Uplink is set
  BridgeChecker* Bridges = nullptr;    // required when Uplink is set
  std::string Uplink;                  // the NAT uplink interface; empty: this Comb runs no NAT
  bool PeerTLSConfigured = false;
  bool PeerAuthKeyConfigured = false;
  assumptions::Manager* Store = nullptr;  // required
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::chrono::nanoseconds RunDeadline{0};
  int HistoryLimit = 0;
  std::chrono::nanoseconds HistoryMaxAge{0};
  core::Clock* Clock = nullptr;  // null: the system clock

  // One pass; see the file comment for what fails it.
  core::Error RunOnce(const core::Context& ctx) const;
};

// The outcome of a peer's HostStats call as the two peer kinds report it: the call's error (empty
// when it answered) classified by its status code.
struct Outcome {
  std::string status;
  std::string reasonCode;
  std::string detail;
};
Outcome ClassifyPeerRPC(bool peersConfigured, const core::Error& call_err);
Outcome ClassifySecurityPath(bool peersConfigured, bool tls, bool key, const core::Error& call_err);

}  // namespace varnel::assumecheck
