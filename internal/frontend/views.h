// The flat view records the front end's templates print, and their conversion from the
// ManagerService records.
//
// The pages never hand API records to templates: every VM, jail, network, API key and host
// statistics answer is first turned into display-ready texts, numbers and lists here. Enumerations
// become fixed lower-case words (also used as style classes), byte counts short texts, times local
// date-time texts. A view owns its texts and lists and shares nothing with the record it came from.
//
// Also here, the plain rules of peer addressing: which address a Comb's keeperd is dialled at, the
// member-host table that rule falls back on, and the hint added to a peer error that comes from a
// plaintext client meeting a TLS-only keeperd.
//
// Everything is pure except PeerHostCache, whose lock makes it safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::rpc::v1 {
class VMDefinition;
class JailDefinition;
class NetworkDefinition;
class APIKeyInfo;
class HostStatsResponse;
class StatusResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

struct FirewallRuleView {
  std::string Direction;  // "in", "out"
  std::string Action;     // "pass", "block"
  std::string Protocol;   // "tcp", "udp", "icmp", empty for any
  std::string PortRange;  // "22", "8000-9000", empty for any
  int32_t Priority = 0;
};

struct VMView {
  std::string ID;
  std::string Name;
  uint32_t VCPUs = 0;
  uint64_t MemoryMB = 0;
  std::string NodeID;
  std::string DesiredState;  // desired-state word
  std::string Phase;         // phase word
  std::string PhaseError;
  int64_t ObservedAtUnix = 0;  // not filled by the conversion
  std::string ISOName;
  std::string NetworkID;
  std::string IPAddress;
  std::string MACAddress;
  std::string ReplicaNodeID;
  std::string BaseImageName;
  std::vector<FirewallRuleView> FirewallRules;
  bool FirewallPaused = false;
  std::string CloudflareHostname;
  uint32_t CloudflarePort = 0;
};

struct JailView {
  std::string ID;
  std::string Name;
  std::string Hostname;
  std::string NodeID;
  std::string DesiredState;
  std::string Phase;
  std::string PhaseError;
  int64_t ObservedAtUnix = 0;  // not filled by the conversion
  std::string ReplicaNodeID;
  std::vector<FirewallRuleView> FirewallRules;
  bool VNET = false;
  std::string NetworkID;
  std::string IPAddress;
};

struct BridgeStatusView {
  std::string NodeID;
  std::string Status;
};

struct NetworkView {
  std::string ID;
  std::string Name;
  uint32_t VLANID = 0;
  std::string Subnet;
  std::string BridgeName;
  std::string ExternalGateway;
  std::string BridgeStatus;
  std::vector<BridgeStatusView> BridgeStatuses;  // left empty; the networks page fills it per Comb
};

struct APIKeyView {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Created;  // "2025-03-07 14:05:09" in the front end's own time zone
};

struct PoolView {
  std::string Name;
  std::string Size, Alloc, Free;  // byte texts
  uint32_t CapacityPct = 0;
  std::string Health;
};

struct DiskView {
  std::string Name, Model, Serial;
  bool Healthy = false;
  std::string Error;
};

struct NetIfaceView {
  std::string Name;
  std::string Rx, Tx;  // byte texts
  bool Up = false;
};

struct PFView {
  bool Enabled = false;
  uint64_t CurrentStates = 0;
  uint64_t Matches = 0;
};

struct StatsView {
  std::string NodeID;
  int32_t Cores = 0;
  double LoadAvg1 = 0, LoadAvg5 = 0, LoadAvg15 = 0;
  std::string MemTotal = "0 B";
  std::string MemFree = "0 B";
  // Used share of memory in percent; 0 without a total, and 0 (never negative or wrapped) when a
  // host reports more free than total memory.
  double MemUsedPct = 0;
  uint64_t MemTotalBytes = 0, MemFreeBytes = 0;
  std::vector<PoolView> Pools;
  std::vector<DiskView> Disks;
  std::vector<NetIfaceView> Net;
  PFView PF;
  std::vector<std::string> Errors;
};

// Desired-state words (VMs and jails alike): 1 "stopped", 2 "running", 3 "deleting",
// 4 "restarting", anything else "". Phase words: 1 "creating", 2 "ready", 3 "deleting", 4 "error",
// 5 "stopped", anything else "pending".
std::string desiredStateWord(int state);
std::string phaseWord(int phase);

// A missing record (nullptr) gives the zero view: every text empty (the phase too, not
// "pending"), every number 0, every list empty.
VMView fromRPCVM(const rpc::v1::VMDefinition* vm);
JailView fromRPCJail(const rpc::v1::JailDefinition* jail);
NetworkView fromRPCNetwork(const rpc::v1::NetworkDefinition* network);
// A missing record gives empty texts and the local time of Unix time 0.
APIKeyView fromRPCAPIKey(const rpc::v1::APIKeyInfo* key);
// Missing parts (no cpu, mem or pf) read as zeros; no answer at all gives zeros, empty lists and
// "0 B" for both memory texts.
StatsView fromRPCStats(const rpc::v1::HostStatsResponse* stats);

// "%d B" below 1024; otherwise two decimals and the largest of KB, MB, GB, TB, PB (powers of
// 1024) that the exact count reaches: 1536 "1.50 KB", 1048575 "1024.00 KB", 1048576 "1.00 MB".
// Counts of 1 EiB and more stay in PB ("1024.00 PB").
std::string formatBytes(uint64_t bytes);

// The default Cell list order: node id, then name, then id, each lower-cased per character with
// the Unicode lower-case mapping and compared byte by byte. True when a comes before b.
bool cellListOrder(std::string_view nodeA, std::string_view nameA, std::string_view idA, std::string_view nodeB,
                   std::string_view nameB, std::string_view idB);
// Each character of s through the Unicode simple lower-case mapping; bytes that are not UTF-8
// stay as they are.
std::string lowerUnicode(std::string_view s);

// Stable sorts. sortVMs with an empty key uses the default Cell list order (direction ignored);
// with "node" or "state" (the phase word) or any other key (the id) it orders by the lower-cased
// key text, ties by lower-cased id, both reversed when direction is exactly "desc".
void sortVMs(std::vector<VMView>& vms, std::string_view key, std::string_view direction);
void sortJails(std::vector<JailView>& jails);

// Peer addressing.

// The member hosts of the Raft configuration by node id, as Status lists them.
using PeerHosts = std::map<std::string, std::string>;

// The new member-host table from a Status answer: with raft reachable, every member whose address
// splits into a non-empty host and a port (a later entry of the same node wins), possibly none;
// otherwise "frontend: local keeperd's raft is unreachable: %s" with raft_error.
core::Result<PeerHosts> peerHostsFromStatus(const rpc::v1::StatusResponse& status);

// The member-host table, replaced whole and never changed in place, so a reader always sees one
// consistent table.
class PeerHostCache {
 public:
  std::optional<std::string> get(const std::string& nodeID) const;
  void replace(PeerHosts hosts);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const PeerHosts> hosts_ = std::make_shared<const PeerHosts>();
};

// The address of a Comb's keeperd: with a suffix, node id + suffix + ":" + port, without looking
// at the cache; else the cached host (when not empty) or the node id, with ":" and the port. A
// host holding a colon (an IPv6 literal) is bracketed, so the address always splits again.
std::string peerAddr(std::string_view nodeID, std::string_view suffix, std::string_view port,
                     const PeerHostCache& cache);

// A peer error's text, with the operator hint appended when it shows a plaintext client meeting a
// TLS-only keeperd ("error reading server preface: EOF"); every other text unchanged.
std::string explainPeerLinkError(const core::Error& err);

}  // namespace varnel::frontend
