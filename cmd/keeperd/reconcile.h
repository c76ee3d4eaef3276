// keeperd's reconciler: the host drivers that keeperd.json asks for, the reconciler over them and
// the adapters that let the reconciler reach the local tallyd and the other keeperds, and the
// Server read the pass's figures. Built once at start-up, after tallyd answered.
#pragma once

#include <memory>
#include <string>

#include "internal/cluster/reconciler.h"
#include "internal/core/runner.h"
#include "internal/deadman/deadman.h"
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
namespace varnel::zfs {
class Manager;
}  // namespace varnel::zfs

namespace varnel::keeperd {

inline constexpr char kNetworkStatePath[] = "/var/db/varnel/network-artifacts.json";
inline constexpr char kJailEpairStatePath[] = "/var/db/varnel/jail-epairs.json";
inline constexpr char kHASTConfigPath[] = "/etc/hast.conf";
inline constexpr char kUplinkBridgingOptIn[] = "bok-fnjmx-kbhgde-jstevv";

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
};

// tallydNodeID: node_id of tallyd's Status answer. cfg carries its defaults already. The runner,
// raft and peers must outlive the handle.
// deadMan: the uplink-bridging dead-man switch, given only when keeperd.json opts in; it must
// outlive the handle.
ReconcilerHandle BuildReconciler(const nodeconfig::Config& cfg, const std::string& tallydNodeID,
                                 const std::string& peerKeeperdPort, const std::string& cloudflareToken,
                                 core::Runner& runner, manager::RaftClient& raft, manager::PeerReporter& peers,
                                 deadman::Manager* deadMan = nullptr);

}  // namespace varnel::keeperd
