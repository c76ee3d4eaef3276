// The cluster reconciler: one record per Comb that holds the local tallyd client, the peer client,
// every host driver behind a small interface and the settings of the pass, and RunOnce, the pass
// that brings this Comb's host in line with the VM, jail and network definitions of the local
// replica and reports each VM's phase back.
//
// Drivers are borrowed pointers set once at start-up; a null driver turns its feature off and is
// never called. Every host tool runs inside the drivers, through their core::Runner.
//
// Threads: RunOnce runs on one task, never two passes at once; its private state
// (lastDHCPConfig_, lastHASTConfig_, hastConfigWritten_) is touched only by that task. The five
// read operations (CloudflareConfigured, LastReconcileAttempt, LastReconcileSuccess,
// NetworkArtifactStatus, ReconcileInterval) may be called from any task at any time: the two
// times are atomics, the rest is set at start-up or read from a file the pass replaces by rename.
// No lock is held across a tallyd, peer or host-tool call.
//
// Errors of the pass (the first failing step wins, later ones are dropped):
//   "cluster: listing VMs: %w" / "cluster: listing VMs: %s"    (ends the pass, nothing touched)
//   "cluster: listing networks: %w"                            (ends the pass)
//   "cluster: listing jails: %w" / "cluster: listing jails: %s" (ends the pass)
//   "cluster: this Comb's node id is empty, so every Cell would count as another Comb's; refusing
//    to reconcile"                                             (ends the pass before any host step)
//   "cluster: reconciling HAST roles: %w"
//   "cluster: reconciling managed network cleanup: %w"
//   "cluster: reconciling VM %s: %w"                 (VM id)
//   "cluster: reconciling jail %s: %w"               (jail id)
//   "cluster: reclaiming stale VM %s: %w"            (physical id)
//   "cluster: reclaiming stale HAST replica %s: %w"  (physical id)
//   "cluster: reclaiming stale jail %s: %w"          (jail id)
//   "cluster: reclaiming stale jail HAST replica %s: %w" (jail id)
//   "cluster: reconciling DHCP: %w"
//   "cluster: reconciling cloudflare tunnel: %w"
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/bhyve/bhyve.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/dhcpd/dhcpd.h"
#include "internal/hast/hast.h"
#include "internal/jail/jail.h"
#include "internal/pf/rules.h"
#include "internal/vlan/vlan.h"

namespace varnel::cluster {

namespace v1 = ::varnel::internal::v1;

// ---- Driver interfaces (operations in the order the drivers list them) ----

// The local tallyd.
class RaftClient {
 public:
  virtual ~RaftClient() = default;
  virtual core::Result<v1::ApplyResponse> Apply(const core::Context& ctx, const std::string& payload,
                                                std::chrono::nanoseconds timeout) = 0;
  virtual core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::StatusResponse> Status(const core::Context& ctx) = 0;
};

// ZFS datasets; names are relative to the ZFS base.
class DatasetManager {
 public:
  virtual ~DatasetManager() = default;
  virtual core::Error Clone(const core::Context& ctx, const std::string& snapshot, const std::string& target) = 0;
  virtual core::Error CreateDataset(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<bool> DatasetExists(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error DestroyDataset(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<std::string> GetProperty(const core::Context& ctx, const std::string& name,
                                                const std::string& property) = 0;
  virtual core::Result<bool> SnapshotExists(const core::Context& ctx, const std::string& snapshot) = 0;
  // The snapshot parts of the dataset's own snapshots; used to clear a dataset that holds fetched
  // clone sources before it is destroyed.
  virtual core::Result<std::vector<std::string>> ListSnapshots(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error DestroySnapshot(const core::Context& ctx, const std::string& snapshot) = 0;
  // One listing of every dataset below the base (relative names), so that the leftover checks of
  // other Combs' VMs cost one run per pass rather than one per VM.
  virtual core::Result<std::vector<std::string>> ListDatasets(const core::Context& ctx) = 0;
};

// bhyve VMs.
class VMManager {
 public:
  virtual ~VMManager() = default;
  struct Tap {
    std::string name;
    bool found = false;
  };
  virtual core::Error CreateVM(const core::Context& ctx, const std::string& name, const bhyve::Config& cfg) = 0;
  virtual core::Error DestroyVM(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<Tap> TapName(const std::string& name) = 0;
  virtual core::Result<bool> VMExists(const core::Context& ctx, const std::string& name) = 0;
};

// The image store.
class ISOResolver {
 public:
  virtual ~ISOResolver() = default;
  struct Located {
    std::string path;
    bool found = false;
  };
  struct Sized {
    int64_t bytes = 0;
    std::string format;
  };
  virtual core::Result<std::pair<uint64_t, bool>> DefaultSizeMB(const std::string& name) = 0;
  virtual core::Result<bool> IsISO9660(const std::string& name) = 0;
  virtual core::Result<Located> Path(const std::string& name) = 0;
  virtual core::Result<Sized> VirtualSize(const std::string& name) = 0;
};

class JailArchiveExtractor {
 public:
  virtual ~JailArchiveExtractor() = default;
  virtual core::Error Extract(const core::Context& ctx, const std::string& archive, const std::string& directory) = 0;
};

// VLAN interfaces, bridges and epairs.
class VLANManager {
 public:
  virtual ~VLANManager() = default;
  virtual core::Error DestroyBridge(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error DestroyEpair(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error DestroyVLAN(const core::Context& ctx, uint32_t id) = 0;
  virtual core::Result<bool> EnsureBridge(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error EnsureBridgeAddress(const core::Context& ctx, const std::string& bridge,
                                          const std::string& subnet) = 0;
  virtual core::Result<vlan::EpairEnds> EnsureEpair(const core::Context& ctx, const std::string& bridge) = 0;
  // The membership comes with the error too (a Bridge-SVI refusal names whose SVI it is).
  virtual vlan::MemberResult EnsureMember(const core::Context& ctx, const std::string& bridge,
                                          const std::string& iface) = 0;
  virtual core::Result<vlan::VLANInterface> EnsureVLAN(const core::Context& ctx, uint32_t id) = 0;
  virtual core::Result<vlan::InterfaceState> InterfaceStatus(const core::Context& ctx, const std::string& name) = 0;
  // The bridge's member interfaces, read without changing anything.
  virtual core::Result<std::vector<std::string>> BridgeMembers(const core::Context& ctx, const std::string& bridge) = 0;
};

// dnsmasq.
class DHCPManager {
 public:
  virtual ~DHCPManager() = default;
  virtual core::Error WriteAndReload(const core::Context& ctx, const std::vector<dhcpd::NetworkScope>& scopes) = 0;
};

// The dead-man switch of uplink bridging.
class DeadManager {
 public:
  virtual ~DeadManager() = default;
  virtual core::Error ArmTapRevert(const core::Context& ctx, const std::string& bridge, const std::string& tap) = 0;
  virtual core::Error ConfirmBridgeHealthy(const core::Context& ctx, const std::string& bridge,
                                           const std::string& tap) = 0;
};

// One VM published through the Cloudflare tunnel.
struct DesiredExposure {
  std::string VMID;
  std::string Hostname;
  std::string Address;  // "ip:port"
  bool operator==(const DesiredExposure&) const = default;
};

// The Cloudflare tunnel manager.
class CloudflareManager {
 public:
  virtual ~CloudflareManager() = default;
  virtual core::Error ReconcileExposures(const core::Context& ctx, const std::string& token, const std::string& zoneID,
                                         const std::string& cnameTarget, const std::string& tunnelID,
                                         const std::string& credentialsFile,
                                         const std::vector<DesiredExposure>& exposures) = 0;
  virtual core::Error StopIfRunning(const core::Context& ctx) = 0;
};

// pf anchors.
class PFManager {
 public:
  virtual ~PFManager() = default;
  virtual core::Error Apply(const core::Context& ctx, const std::string& anchor, const std::vector<pf::Rule>& rules) = 0;
  virtual core::Error ApplyNAT(const core::Context& ctx, const std::string& anchor, const std::string& subnet,
                               const std::string& uplink) = 0;
  virtual core::Error Flush(const core::Context& ctx, const std::string& anchor) = 0;
  // The anchors below parent, by full name, as pf lists them.
  virtual core::Result<std::vector<std::string>> Anchors(const core::Context& ctx, const std::string& parent) = 0;
};

class JailManager {
 public:
  virtual ~JailManager() = default;
  virtual core::Error CreateJail(const core::Context& ctx, const std::string& name, const jail::Config& cfg) = 0;
  virtual core::Result<bool> JailExists(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error RemoveJail(const core::Context& ctx, const std::string& name) = 0;
};

// UFS file systems on raw devices.
class MountManager {
 public:
  virtual ~MountManager() = default;
  virtual core::Error FormatIfNeeded(const core::Context& ctx, const std::string& device) = 0;
  virtual core::Error Mount(const core::Context& ctx, const std::string& device, const std::string& mountPoint) = 0;
  virtual core::Error Unmount(const core::Context& ctx, const std::string& mountPoint) = 0;
};

class HASTManager {
 public:
  virtual ~HASTManager() = default;
  virtual core::Error CreateResource(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error RestartService(const core::Context& ctx) = 0;
  virtual core::Error SetRole(const core::Context& ctx, const std::string& name, const hast::Role& role) = 0;
  virtual core::Result<hast::Status> Status(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error WriteConfig(const std::vector<hast::Resource>& resources) = 0;
  // The configuration file as it is on disk now (an error when it cannot be read), and whether
  // hastd runs: after a keeperd start these tell an unchanged configuration from a new one.
  virtual core::Result<std::string> ReadConfig() = 0;
  virtual core::Result<bool> ServiceRunning(const core::Context& ctx) = 0;
};

// Other Combs' keeperds; the first text after ctx is always the keeperd address to call. Each
// operation returns the call's failure or the answer's non-empty `error` text as the error.
class PeerReporter {
 public:
  virtual ~PeerReporter() = default;
  virtual core::Result<std::vector<std::string>> ListISONames(const core::Context& ctx, const std::string& addr) = 0;
  virtual core::Result<std::vector<std::string>> ListJailTemplateNames(const core::Context& ctx,
                                                                       const std::string& addr) = 0;
  virtual core::Result<std::vector<std::string>> ListVMSnapshotNames(const core::Context& ctx, const std::string& addr,
                                                                     const std::string& vmID) = 0;
  virtual core::Result<std::vector<std::string>> ListVMSnapshotNamesFor(const core::Context& ctx,
                                                                        const std::string& addr,
                                                                        const std::string& sourceVMID,
                                                                        const std::string& physicalID) = 0;
  virtual core::Error ReportJailPhase(const core::Context& ctx, const std::string& addr, const std::string& id,
                                      const std::string& phase, const std::string& phaseError) = 0;
  virtual core::Error ReportJailTeardownComplete(const core::Context& ctx, const std::string& addr,
                                                 const std::string& id) = 0;
  virtual core::Error ReportVMPhase(const core::Context& ctx, const std::string& addr, const std::string& id,
                                    const std::string& phase, const std::string& phaseError) = 0;
  virtual core::Error ReportVMTeardownComplete(const core::Context& ctx, const std::string& addr,
                                               const std::string& id) = 0;
  virtual core::Error RequestISOPush(const core::Context& ctx, const std::string& addr, const std::string& image,
                                     const std::string& targetNode) = 0;
  virtual core::Error RequestJailTemplatePush(const core::Context& ctx, const std::string& addr,
                                              const std::string& templateName, const std::string& targetNode) = 0;
  virtual core::Error RequestVMSnapshotPush(const core::Context& ctx, const std::string& addr, const std::string& vmID,
                                            const std::string& snapshot, const std::string& targetNode) = 0;
  virtual core::Error RequestVMSnapshotPushFor(const core::Context& ctx, const std::string& addr,
                                               const std::string& sourceVMID, const std::string& physicalID,
                                               const std::string& snapshot, const std::string& targetNode) = 0;
  // A restart's hand-back to running on the leader when the local tallyd is a follower: the
  // leader keeperd's SetVMDesiredState with this Comb's peer key.
  virtual core::Error SetVMDesiredState(const core::Context& ctx, const std::string& addr, const std::string& id,
                                        int desiredState) = 0;
  // The same for a jail: the leader keeperd's SetJailDesiredState.
  virtual core::Error SetJailDesiredState(const core::Context& ctx, const std::string& addr, const std::string& id,
                                          int desiredState) = 0;
};

// ---- Disk capacity (the coordinator itself lives in internal/capacity) ----

struct StorageDomain {
  std::string Name;
  int64_t CapacityBytes = 0;
};
struct CapacityObservation {
  int64_t FreeBytes = 0;
  core::Clock::WallTime ObservedAt{};
};
struct CapacityClaim {
  StorageDomain Domain;
  int64_t GrowthBytes = 0;
  std::string VMID;
  std::string ImageName;
  int64_t TargetBytes = 0;
  int64_t SourceBytes = 0;
};
// An admitted claim: Release drops it, Commit turns it into an active commitment under key.
class CapacityAdmission {
 public:
  virtual ~CapacityAdmission() = default;
  virtual void Release() = 0;
  virtual void Commit(const std::string& key) = 0;
};
class CapacityCoordinator {
 public:
  virtual ~CapacityCoordinator() = default;
  virtual core::Result<std::unique_ptr<CapacityAdmission>> Admit(const StorageDomain& domain, const std::string& key,
                                                                 const CapacityObservation& observation,
                                                                 const CapacityClaim& claim) = 0;
  virtual int64_t ReserveBytes() const = 0;
};

// ---- Placements ----

struct FirewallRule {
  std::string Direction;
  std::string Action;
  std::string Protocol;
  std::string PortRange;
  int32_t Priority = 0;
  bool operator==(const FirewallRule&) const = default;
};

// Phase names of the replicated phase numbers 1 to 5.
inline constexpr char kPhaseCreating[] = "creating";
inline constexpr char kPhaseReady[] = "ready";
inline constexpr char kPhaseDeleting[] = "deleting";
inline constexpr char kPhaseError[] = "error";
inline constexpr char kPhaseStopped[] = "stopped";
// "creating", "ready", "deleting", "error", "stopped" for 1 to 5; "" for any other number.
std::string PhaseName(int phase);
// The inverse; 0 for any other text.
int PhaseNumber(const std::string& name);

struct VMPlacement {
  std::string ID;
  std::string ResourceID;
  std::string NodeID;
  uint32_t Vcpus = 0;
  uint64_t MemoryMB = 0;
  bool Deleting = false;
  bool Stopped = false;
  bool Restarting = false;
  std::string Phase;
  std::string ISOName;
  std::string NetworkID;
  std::string IPAddress;
  std::string MACAddress;
  std::vector<FirewallRule> FirewallRules;
  bool FirewallPaused = false;
  std::string ReplicaNodeID;
  std::string BaseImageName;
  std::string CloneFromSnapshot;
  std::string CloudflareHostname;
  uint32_t CloudflarePort = 0;
  uint64_t DiskSizeMB = 0;

  // ResourceID when set, else ID: the name of every host object of the VM.
  const std::string& PhysicalID() const { return ResourceID.empty() ? ID : ResourceID; }
};

struct JailPlacement {
  std::string ID;
  std::string Name;
  std::string Hostname;
  std::string NodeID;
  bool Deleting = false;
  bool Stopped = false;
  bool Restarting = false;
  std::string Phase;
  std::string ReplicaNodeID;
  std::string BaseTemplate;
  std::string BaseArchiveName;
  std::string NetworkID;
  std::string IPAddress;
  bool VNET = false;
  std::vector<FirewallRule> FirewallRules;
};

VMPlacement VMPlacementFrom(const v1::VMDefinition& def);
JailPlacement JailPlacementFrom(const v1::JailDefinition& def);

// ---- Planning: pure functions of (placements, node id); see planning.cpp ----

std::vector<VMPlacement> Plan(const std::vector<VMPlacement>& vms, const std::string& node);
std::vector<VMPlacement> PlanReplica(const std::vector<VMPlacement>& vms, const std::string& node);
std::vector<std::string> PlanReclaim(const std::vector<VMPlacement>& vms, const std::string& node);
std::vector<std::string> PlanReplicaReclaim(const std::vector<VMPlacement>& vms, const std::string& node);
std::vector<JailPlacement> PlanJail(const std::vector<JailPlacement>& jails, const std::string& node);
std::vector<JailPlacement> PlanJailReplica(const std::vector<JailPlacement>& jails, const std::string& node);
std::vector<std::string> PlanJailReclaim(const std::vector<JailPlacement>& jails, const std::string& node);
std::vector<std::string> PlanJailReplicaReclaim(const std::vector<JailPlacement>& jails, const std::string& node);

// Whether a physical id or jail id is a plain identifier ([A-Za-z0-9_-], 1 to 64 bytes): host
// objects are only ever named after one, and a name that is not is refused in its step before any
// tool runs and never reclaimed.
bool IsPlainID(const std::string& id);

// ---- Maps of one pass ----

using NetworkMap = std::map<std::string, v1::NetworkDefinition>;
using HASTDeviceMap = std::map<std::string, std::string>;  // resource name -> device path
using PhysicalIDMap = std::map<std::string, std::string>;  // VM id -> physical id

// What this Comb made for one managed network (the record of the network artefact state file).
struct NetworkArtifact {
  std::string Bridge;
  uint32_t VLANID = 0;
  bool OwnBridge = false;
  bool OwnVLAN = false;
  bool OutboundNAT = false;
  bool operator==(const NetworkArtifact&) const = default;
};

// What NetworkArtifactStatus answers for one network.
struct NetworkArtifactReport {
  bool present = false;
  std::string bridge;
  bool own_bridge = false;
  bool own_vlan = false;
  bool outbound_nat = false;
};

// ---- Jails ----

// Whether a template or archive name is a plain file name ([A-Za-z0-9._-], not starting with '.'
// or '-', at most 255 bytes): such names become dataset names and image-store paths.
bool IsPlainName(const std::string& name);

// A directory with no entries, or none at all, is empty.
core::Result<bool> dirEmpty(const std::string& path);

// The prefix length and default route a VNET jail gets on a network: the external gateway when
// the network names one, else the subnet's network address with its lowest bit set (IPv4 only).
struct JailAddressing {
  int64_t PrefixLen = 0;
  std::string Gateway;
};
core::Result<JailAddressing> jailSubnetAddressing(const v1::NetworkDefinition& network);

// What a jail firewall's Apply of a jail's rules means for the jail step: a failure as
// "applying jail firewall rules: %w"; a status of "unknown" without one as "jail %q firewall rules
// are unknown (pf anchor varnel/jail/<id>)", or "... are unknown" for an empty jail id.
core::Error jailFirewallOutcome(const std::string& jailID, const core::Result<std::string>& status);

// The epair of one VNET jail, as "jail-epairs.json" keeps it under the jail id.
struct JailEpairRecord {
  std::string HostSide;  // "host_side": stays on the host, in the network's bridge
  std::string JailSide;  // "jail_side": handed to the jail
  bool operator==(const JailEpairRecord&) const = default;
};
using JailEpairState = std::map<std::string, JailEpairRecord>;
// A missing or blank file is empty; "reading jail epair state: %w", "parsing jail epair state: %w".
core::Result<JailEpairState> loadJailEpairState(const std::string& path);
// {"epairs": {...}}, two-blank indent, sorted ids, no final newline.
core::Result<std::string> renderJailEpairState(const JailEpairState& state);
// Replaced whole (temporary file, synced, renamed), mode 0644: "writing jail epair state: %w".
core::Error saveJailEpairState(const std::string& path, const JailEpairState& state);

// ---- HAST ----

// One resource this Comb carries in a pass: "vm-" + physical id or "jail-" + jail id.
struct HASTRole {
  std::string resourceName;
  std::string peerNodeID;
  uint64_t sizeMB = 0;
  bool isPrimary = false;
};

// Where hastd's traffic goes: the Raft hosts, or with the tunnel on, the plan's host:port per node.
struct HASTTunnelConfig {
  bool Enabled = false;
  std::map<std::string, std::string> Addrs;  // tallyd node id -> host:port
  core::Result<std::string> hastTunnelAddr(const std::string& nodeID) const;
  core::Result<std::string> resolveHASTPeerAddr(const std::string& nodeID, const std::string& raftHost) const;
};
// "nodeid=host:port" items separated by ","; blank items are skipped, a later entry for a node
// wins. With enabled false any text gives a disabled configuration.
core::Result<HASTTunnelConfig> HASTTunnelConfigFromPlan(bool enabled, const std::string& plan);

// "VM %q: ..." seeding refusals and the other texts of the steps are listed in vm.cpp, teardown.cpp
// and disk.cpp beside the code that returns them.

// keeperd address of the Comb whose Raft address or leader hint is given: its host (the whole text
// when it does not split as host:port) joined with ":" to port ("17700" when empty); a host holding
// ":" goes in brackets.
std::string resolvePeerKeeperdAddr(const std::string& address, const std::string& port);

// A snapshot reference "<source VM id>@<snapshot>": both parts non-empty, one "@" only.
// "invalid snapshot reference %q: must be \"<source_vm_id>@<snapshot_name>\"".
core::Result<std::pair<std::string, std::string>> splitSnapshotRef(const std::string& reference);
// The reference with the source VM id replaced by its physical id when the map knows one.
core::Result<std::string> resolveSnapshotRefToPhysical(const std::string& reference, const PhysicalIDMap& physicalIDs);

// The pf rules of a VM or jail: sorted stably by priority, lowest first; Any set.
std::vector<pf::Rule> toPFRules(const std::vector<FirewallRule>& rules);

// Cloudflare's tunnel host-name domain: the CNAME target is the tunnel id, ".", and this.
inline constexpr char kCloudflareTunnelDomain[] = "cfargotunnel.com";

// ---- The reconciler ----

class Reconciler {
 public:
  RaftClient* Raft = nullptr;        // always present
  DatasetManager* ZFS = nullptr;     // always present
  std::string LocalNodeID;
  VMManager* Bhyve = nullptr;        // only with bhyve_bootrom
  std::string BootROM;
  uint64_t DiskSizeMB = 0;           // 0: unset
  CapacityCoordinator* Capacity = nullptr;  // never set by keeperd
  StorageDomain CapacityDomain;             // the storage domain disk growth is charged to
  std::function<core::Result<int64_t>(const std::string& domain)> CapacityFreeSpace;
  std::string Bridge;
  ISOResolver* ISOs = nullptr;
  JailArchiveExtractor* JailArchives = nullptr;
  VLANManager* VLAN = nullptr;       // only with uplink
  DHCPManager* DHCP = nullptr;       // only with uplink
  PFManager* PF = nullptr;           // only with uplink
  std::string Uplink;
  bool UplinkBridgingEnabled = false;
  DeadManager* DeadMan = nullptr;
  std::string DNSServer;
  std::string NetworkStatePath;
  std::string JailEpairStatePath;
  HASTManager* HAST = nullptr;       // only with hast_enabled
  HASTTunnelConfig HASTTunnel;
  std::chrono::nanoseconds HASTRestartSettleDelay{0};
  std::chrono::nanoseconds HASTDeviceAppearTimeout{0};
  std::function<core::Error(const std::string& path)> HASTDeviceStat;
  CloudflareManager* Cloudflare = nullptr;  // only with cloudflare_token_file
  // What the Cloudflare step stops a connector with when Cloudflare is not configured; keeperd
  // sets a tunnel stopper over the default run directory.
  CloudflareManager* CloudflareDefault = nullptr;
  std::string CloudflareToken;
  std::string CloudflareZoneID;
  std::string CloudflareTunnelID;
  std::string CloudflareTunnelCredentialsFile;
  JailManager* Jail = nullptr;
  bool JailProvisioningDisabled = true;
  MountManager* Mount = nullptr;
  std::string JailBase;
  uint64_t JailDiskSizeMB = 0;
  PeerReporter* Peers = nullptr;
  std::string PeerKeeperdPort;
  std::chrono::nanoseconds Interval{0};
  core::Runner* Tools = nullptr;     // disk seeding's decompressors, truncate and qemu-img
  core::Clock* Clock = nullptr;      // null: the system clock

  // One reconcile pass. Never call it twice at once.
  core::Error RunOnce(const core::Context& ctx);

  // The read operations of keeperd's handlers.
  bool CloudflareConfigured() const { return Cloudflare != nullptr; }
  std::optional<core::Clock::WallTime> LastReconcileAttempt() const;
  std::optional<core::Clock::WallTime> LastReconcileSuccess() const;
  std::chrono::nanoseconds ReconcileInterval() const { return Interval; }
  core::Result<NetworkArtifactReport> NetworkArtifactStatus(const std::string& networkID) const;

  // ---- Steps of the pass (public for the tests) ----

  uint64_t diskSizeMB() const { return DiskSizeMB == 0 ? 20480 : DiskSizeMB; }
  uint64_t jailDiskSizeMB() const { return JailDiskSizeMB == 0 ? 2048 : JailDiskSizeMB; }

  core::Result<NetworkMap> fetchNetworks(const core::Context& ctx);

  // Network artefacts and DHCP (network.cpp, dhcp.cpp).
  core::Error reconcileNetworkArtifacts(const core::Context& ctx, const std::vector<VMPlacement>& ownedVMs,
                                        const std::vector<JailPlacement>& ownedJails, const NetworkMap* networks);
  core::Result<NetworkArtifact> ensureNetwork(const core::Context& ctx, const v1::NetworkDefinition& network);
  core::Error reconcileDHCP(const core::Context& ctx, const std::vector<VMPlacement>& ownedVMs,
                            const NetworkMap* networks);

  // VMs (vm.cpp).
  core::Error reconcileVM(const core::Context& ctx, const NetworkMap* networks, const HASTDeviceMap* hastDevices,
                          const PhysicalIDMap& physicalIDs, const VMPlacement& vm);
  core::Error ensureVM(const core::Context& ctx, const NetworkMap* networks, const HASTDeviceMap* hastDevices,
                       const PhysicalIDMap& physicalIDs, const VMPlacement& vm);
  void applyPhase(const core::Context& ctx, const std::string& vmID, const std::string& phase,
                  const std::string& phaseError);
  core::Error setVMDesiredState(const core::Context& ctx, const std::string& vmID, int desiredState);
  core::Result<std::string> resolveLocalImagePath(const core::Context& ctx, const std::string& image);
  core::Error resolveCloneSourceSnapshot(const core::Context& ctx, const std::string& reference,
                                         const PhysicalIDMap& physicalIDs);

  // Stop, teardown and leftovers (teardown.cpp).
  core::Error stopVM(const core::Context& ctx, const VMPlacement& vm);
  core::Error teardownVM(const core::Context& ctx, const VMPlacement& vm);
  core::Error reclaimStaleVM(const core::Context& ctx, const std::string& physicalID, bool replicatedHere);
  core::Error reclaimHASTRole(const core::Context& ctx, const std::string& resource);

  // Disk seeding (disk.cpp).
  core::Result<std::string> ensureDiskImage(const core::Context& ctx, const std::string& mountpoint,
                                            const std::string& baseImagePath, uint64_t sizeMB,
                                            int64_t virtualSize, const std::string& format);
  core::Error expandDiskImage(const core::Context& ctx, const std::string& diskPath, uint64_t sizeMB,
                              int64_t virtualSize, const std::string& format);
  core::Result<uint64_t> effectiveDiskSizeMB(const core::Context& ctx, const VMPlacement& vm);
  core::Result<uint64_t> colonyDiskFloorMB(const core::Context& ctx);

  // Jails (jail.cpp).
  core::Error reconcileJail(const core::Context& ctx, const NetworkMap* networks, const HASTDeviceMap* hastDevices,
                            const JailPlacement& jail);
  core::Error ensureJail(const core::Context& ctx, const NetworkMap* networks, const HASTDeviceMap* hastDevices,
                         const JailPlacement& jail);
  core::Error ensureJailRoot(const core::Context& ctx, const std::string& root, const JailPlacement& jail);
  core::Error resolveJailTemplate(const core::Context& ctx, const std::string& templateName);
  core::Result<std::string> ensureJailEpair(const core::Context& ctx, const std::string& jailID,
                                            const std::string& bridge);
  // Whether a jail's recorded epair can serve again (both ends here, the host end in the bridge),
  // and if not, whether what is left of it is this jail's to destroy.
  struct EpairCheck {
    bool intact = false;
    bool leftover = false;
  };
  core::Result<EpairCheck> checkJailEpair(const core::Context& ctx, const JailEpairState& state,
                                          const std::string& jailID, const std::string& bridge);
  core::Error applyJailFirewall(const core::Context& ctx, const JailPlacement& jail);
  void applyJailPhase(const core::Context& ctx, const std::string& jailID, const std::string& phase,
                      const std::string& phaseError);
  core::Error stopJail(const core::Context& ctx, const JailPlacement& jail);
  core::Error setJailDesiredState(const core::Context& ctx, const std::string& jailID, int desiredState);
  core::Error teardownJail(const core::Context& ctx, const JailPlacement& jail);
  core::Error destroyJailEpair(const core::Context& ctx, const std::string& jailID);
  core::Error reclaimStaleJail(const core::Context& ctx, const std::string& jailID, bool replicaHere);
  core::Error purgeJail(const core::Context& ctx, const std::string& jailID);
  std::string jailBase() const { return JailBase.empty() ? "/varnel-jails" : JailBase; }
  std::string jailEpairStatePath() const {
    return JailEpairStatePath.empty() ? "/var/db/varnel/jail-epairs.json" : JailEpairStatePath;
  }

  // HAST roles (hast_roles.cpp).
  // devices is absent after a failure before the role phase, else holds the primaries whose
  // device appeared so far.
  core::Error reconcileHASTRoles(const core::Context& ctx, std::vector<HASTRole> roles,
                                 std::optional<HASTDeviceMap>& devices);
  core::Result<std::string> ensureHASTProvider(const core::Context& ctx, const std::string& resource, uint64_t sizeMB);
  core::Result<std::map<std::string, std::string>> resolvePeerAddresses(const core::Context& ctx);
  core::Error ensureHASTResourceAndRole(const core::Context& ctx, const HASTRole& role, const std::string& backingPath);
  bool waitForHASTDevicePrimary(const std::string& device);
  core::Error hastDeviceStat(const std::string& path);
  std::vector<HASTRole> hastRoles(const std::vector<VMPlacement>& owned, const std::vector<VMPlacement>& replicas,
                                  const std::vector<JailPlacement>& ownedJails,
                                  const std::vector<JailPlacement>& replicaJails) const;

  // Fetching from other Combs (fetch.cpp).
  core::Error fetchImageFromPeer(const core::Context& ctx, const std::string& image);
  core::Error fetchTemplateFromPeer(const core::Context& ctx, const std::string& templateName);
  core::Error fetchVMSnapshotFromPeerFor(const core::Context& ctx, const std::string& vmID,
                                         const std::string& physicalID, const std::string& snapshot);

  // A peer's list or report call, bounded so that a hung peer cannot hold the pass.
  template <class F>
  auto withPeerLimit(const core::Context& ctx, F&& call) {
    auto [limited, cancel] = core::WithTimeout(ctx, kPeerCallLimit);
    auto result = call(limited);
    cancel();
    return result;
  }
  static constexpr std::chrono::seconds kPeerCallLimit{10};

  // The Cloudflare step.
  core::Error reconcileCloudflareTunnel(const core::Context& ctx, const std::vector<VMPlacement>& ownedVMs);

  std::string peerAddr(const std::string& hint) const { return resolvePeerKeeperdAddr(hint, PeerKeeperdPort); }
  core::Runner& tools();
  core::Clock::WallTime now() const;

 private:
  core::Error pass(const core::Context& ctx);
  // Whether a leftover dataset exists: from the pass's one listing when there is one, else asked.
  core::Result<bool> leftoverDatasetExists(const core::Context& ctx, const std::string& name);
  core::Error destroyLeftoverDataset(const core::Context& ctx, const std::string& name);
  // A VM's dataset, its snapshots first (zfs refuses a dataset that still holds any); `kind` ("" or
  // "stale ") names the case in the texts.
  core::Error destroyVMDataset(const core::Context& ctx, const std::string& physicalID, const std::string& kind);
  // PurgeVM through the local tallyd, else the leader's keeperd on a leader hint.
  core::Error purgeVMRecord(const core::Context& ctx, const VMPlacement& vm);
  // Flushes a VM's anchor unless the pass's anchor listing shows it holds nothing.
  core::Error flushVMAnchor(const core::Context& ctx, const std::string& physicalID);
  // Loads a VM's firewall; pf's Apply itself leaves an anchor alone that already enforces exactly it.
  core::Error loadVMFirewall(const core::Context& ctx, const VMPlacement& vm);
  // Free bytes of CapacityDomain from CapacityFreeSpace.
  core::Result<int64_t> observeFree();

  // One listing each per pass, so that the checks for other Combs' VMs do not cost a run per VM;
  // absent outside a pass or when the listing failed (each check then asks on its own).
  std::optional<std::set<std::string>> passDatasets_;
  std::optional<std::set<std::string>> passAnchors_;

  std::atomic<int64_t> lastAttemptUnix_{0};
  std::atomic<int64_t> lastSuccessUnix_{0};
  std::string lastDHCPConfig_;
  std::string lastHASTConfig_;
  bool hastConfigWritten_ = false;

 public:
  // The DHCP step's memory of the configuration it last wrote.
  std::string& lastDHCPConfig() { return lastDHCPConfig_; }
};

}  // namespace varnel::cluster
