// keeperd's reconciler: the host drivers that keeperd.json asks for, the reconciler over them and
// the adapters that let the reconciler reach the local tallyd and the other keeperds, and the
// Server read the pass's figures. Built once at start-up, after tallyd answered.
#pragma once

#include <memory>
#include <string>

#include "cmd/keeperd/startup.h"
#include "internal/cluster/reconciler.h"
#include "internal/core/runner.h"
#include "internal/hast/hast.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::bhyve {
class Manager;
}  // namespace varnel::bhyve
namespace varnel::isostore {
class Manager;
}  // namespace varnel::isostore
namespace varnel::vlan {
class Manager;
}  // namespace varnel::vlan
namespace varnel::zfs {
class Manager;
}  // namespace varnel::zfs

namespace varnel::keeperd {

inline constexpr char kNetworkStatePath[] = "/var/db/varnel/network-artifacts.json";
inline constexpr char kJailEpairStatePath[] = "/var/db/varnel/jail-epairs.json";
inline constexpr char kHASTConfigPath[] = "/etc/hast.conf";

// Everything the reconciler borrows, owned in one place; destroyed after the loop has ended.
struct ReconcilerParts;
struct ReconcilerHandle {
  std::shared_ptr<ReconcilerParts> parts;
  cluster::Reconciler* reconciler = nullptr;
  manager::ReconcilerStats* stats = nullptr;
  // The drivers the Server's data handlers share with the reconciler (one image store, so that
  // its per-name locks cover both); the bhyve driver is null when bhyve is not configured.
  zfs::Manager* zfsDriver = nullptr;
  isostore::Manager* isoDriver = nullptr;
  bhyve::Manager* bhyveDriver = nullptr;
  hast::Manager* hastDriver = nullptr;  // present only with hast_enabled
  vlan::Manager* vlanDriver = nullptr;  // present only with an uplink
};

// The host drivers and the reconciler over them, built in this order, each refusal ending the
// start: the ZFS driver and the reconciler; with HAST enabled the HAST driver and the tunnel plan
// ("parsing the HAST tunnel address plan: %w"); the jail driver; the Cloudflare tunnel settings
// (checkCloudflare's refusals); the bhyve driver; with an uplink the VLAN, DHCP and pf drivers;
// with the uplink-bridging phrase the dead-man switch on deadmanDir (buildDeadmanSwitch's
// refusals). So a keeperd.json with several faults is refused for the first of them in that order.
// tallydNodeID: node_id of tallyd's Status answer. cfg carries its defaults already. The runner,
// raft and peers must outlive the handle.
core::Result<ReconcilerHandle> BuildReconciler(const nodeconfig::Config& cfg, const std::string& tallydNodeID,
                                 const std::string& peerKeeperdPort, core::Runner& runner,
                                 manager::RaftClient& raft, manager::PeerReporter& peers,
                                 const std::string& deadmanDir = kDeadmanDir);

}  // namespace varnel::keeperd
