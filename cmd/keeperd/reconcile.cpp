/*
 * Builds the host drivers that the configuration asks for and wires them into one
 * cluster::Reconciler. Small adapters pass the reconciler's calls on to the tunnel manager,
 * tallyd, the other keeperds and the dead-man switch, and one lets the server read the
 * reconciler's figures. BuildReconciler creates a ReconcilerParts that owns drivers and adapters,
 * points the reconciler's fields into it and returns a handle that keeps it alive. Those fields
 * are plain pointers, so the struct must stay in place and outlive the last pass.
 */
#include "cmd/keeperd/reconcile.h"

#include <optional>

#include "api/rpc/manager.pb.h"
#include "internal/cloudflare/client.h"
#include "internal/cloudflare/tunnel.h"
#include "internal/cloudflare/tunnel_stop.h"
#include "internal/cluster/drivers.h"

namespace varnel::keeperd {

namespace {

namespace v1 = ::varnel::internal::v1;

// The tunnel manager as the reconciler calls it.
class TunnelExposures final : public cluster::CloudflareManager {
 public:
  // Unlike the other adapters, this one owns the manager it forwards to. The run directory is the
  // same one that ReconcilerParts gives to its tunnel member, so publishing and stopping act on
  // the same place.
  explicit TunnelExposures(core::Runner& runner) : m_(runner, cloudflare::DefaultClient(), cloudflare::kDefaultRunDir) {}
  core::Error ReconcileExposures(const core::Context& ctx, const std::string& token, const std::string& zoneID,
                                 const std::string& cnameTarget, const std::string& tunnelID,
                                 const std::string& credentialsFile,
                                 const std::vector<cluster::DesiredExposure>& exposures) override {
    // Both namespaces have their own DesiredExposure, so the list is copied item by item. The
    // braces fill by position: VMID, Hostname and Address must follow the field order of
    // cloudflare's struct. An empty list is passed on too, not skipped.
    std::vector<cloudflare::DesiredExposure> desired;
    for (const auto& e : exposures) desired.push_back({e.VMID, e.Hostname, e.Address});
    return m_.ReconcileExposures(ctx, token, zoneID, cnameTarget, tunnelID, credentialsFile, desired);
  }
  core::Error StopIfRunning(const core::Context& ctx) override { return m_.StopIfRunning(ctx); }

 private:
  cloudflare::Manager m_;
};

// Joins two separate interfaces whose calls match. Answers and errors pass through unchanged, and
// the client is only borrowed, so it must outlive the adapter.
class RaftAdapter final : public cluster::RaftClient {
 public:
  explicit RaftAdapter(manager::RaftClient& r) : r_(r) {}
  core::Result<v1::ApplyResponse> Apply(const core::Context& ctx, const std::string& payload,
                                        std::chrono::nanoseconds timeout) override {
    return r_.Apply(ctx, payload, timeout);
  }
  core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context& ctx) override {
    return r_.GetColonyDiskSizeLocal(ctx);
  }
  core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context& ctx) override {
    return r_.ListJailsLocal(ctx);
  }
  core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context& ctx) override {
    return r_.ListNetworksLocal(ctx);
  }
  core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context& ctx) override { return r_.ListVMsLocal(ctx); }
  core::Result<v1::StatusResponse> Status(const core::Context& ctx) override { return r_.Status(ctx); }

 private:
  manager::RaftClient& r_;
};

namespace rpc = ::varnel::rpc::v1;

// A peer's in-band error as an error with exactly its text.
template <class Response>
core::Error InBand(const core::Result<Response>& answer) {
  // A failed call has no answer to look into, so its own error goes first. An answer whose error
  // field reads "not found" becomes an Error with just that text, and an empty field means
  // success.
  if (!answer) return answer.error();
  if (!answer->error().empty()) return core::Error::New(answer->error());
  return {};
}

// Calls of the same shape on both sides are forwarded as they are. The two desired-state calls
// differ: the reconciler hands over plain values, while the manager's side takes a protobuf
// request and can report a failure inside its answer, so the request is built and the answer
// judged here.
class PeerAdapter final : public cluster::PeerReporter {
 public:
  explicit PeerAdapter(manager::PeerReporter& p) : p_(p) {}
  using Names = core::Result<std::vector<std::string>>;

  Names ListISONames(const core::Context& ctx, const std::string& addr) override { return p_.ListISONames(ctx, addr); }
  Names ListJailTemplateNames(const core::Context& ctx, const std::string& addr) override {
    return p_.ListJailTemplateNames(ctx, addr);
  }
  Names ListVMSnapshotNames(const core::Context& ctx, const std::string& addr, const std::string& vmID) override {
    return p_.ListVMSnapshotNames(ctx, addr, vmID);
  }
  Names ListVMSnapshotNamesFor(const core::Context& ctx, const std::string& addr, const std::string& sourceVMID,
                               const std::string& physicalID) override {
    return p_.ListVMSnapshotNamesFor(ctx, addr, sourceVMID, physicalID);
  }
  core::Error ReportJailPhase(const core::Context& ctx, const std::string& addr, const std::string& id,
                              const std::string& phase, const std::string& phaseError) override {
    return p_.ReportJailPhase(ctx, addr, id, phase, phaseError);
  }
  core::Error ReportJailTeardownComplete(const core::Context& ctx, const std::string& addr,
                                         const std::string& id) override {
    return p_.ReportJailTeardownComplete(ctx, addr, id);
  }
  core::Error ReportVMPhase(const core::Context& ctx, const std::string& addr, const std::string& id,
                            const std::string& phase, const std::string& phaseError) override {
    return p_.ReportVMPhase(ctx, addr, id, phase, phaseError);
  }
  core::Error ReportVMTeardownComplete(const core::Context& ctx, const std::string& addr,
                                       const std::string& id) override {
    return p_.ReportVMTeardownComplete(ctx, addr, id);
  }
  core::Error RequestISOPush(const core::Context& ctx, const std::string& addr, const std::string& name,
                             const std::string& target) override {
    return p_.RequestISOPush(ctx, addr, name, target);
  }
  core::Error RequestJailTemplatePush(const core::Context& ctx, const std::string& addr, const std::string& name,
                                      const std::string& target) override {
    return p_.RequestJailTemplatePush(ctx, addr, name, target);
  }
  core::Error RequestVMSnapshotPush(const core::Context& ctx, const std::string& addr, const std::string& vmID,
                                    const std::string& snapshot, const std::string& target) override {
    return p_.RequestVMSnapshotPush(ctx, addr, vmID, snapshot, target);
  }
  core::Error RequestVMSnapshotPushFor(const core::Context& ctx, const std::string& addr, const std::string& vmID,
                                       const std::string& physicalID, const std::string& snapshot,
                                       const std::string& target) override {
    return p_.RequestVMSnapshotPushFor(ctx, addr, vmID, physicalID, snapshot, target);
  }
  core::Error SetVMDesiredState(const core::Context& ctx, const std::string& addr, const std::string& id,
                                int desiredState) override {
    rpc::SetVMDesiredStateRequest request;
    request.set_id(id);
    // The cast keeps the number as it is, so the caller's int has to follow the numbering of
    // rpc::VMState.
    request.set_desired_state(static_cast<rpc::VMState>(desiredState));
    return InBand(p_.SetVMDesiredState(ctx, addr, request));
  }
  core::Error SetJailDesiredState(const core::Context& ctx, const std::string& addr, const std::string& id,
                                  int desiredState) override {
    rpc::SetJailDesiredStateRequest request;
    request.set_id(id);
    // Jails have an enum of their own, so this int must follow rpc::JailState and not the VM
    // numbering.
    request.set_desired_state(static_cast<rpc::JailState>(desiredState));
    return InBand(p_.SetJailDesiredState(ctx, addr, request));
  }

 private:
  manager::PeerReporter& p_;
};

// Gives the server a read-only view through a const reference. Each call asks the reconciler
// again, so no figure is cached here, and the adapter must not outlive the reconciler.
class StatsAdapter final : public manager::ReconcilerStats {
 public:
  explicit StatsAdapter(const cluster::Reconciler& r) : r_(r) {}
  bool CloudflareConfigured() const override { return r_.CloudflareConfigured(); }
  std::optional<core::Clock::WallTime> LastReconcileAttempt() const override { return r_.LastReconcileAttempt(); }
  std::optional<core::Clock::WallTime> LastReconcileSuccess() const override { return r_.LastReconcileSuccess(); }
  core::Result<manager::NetworkArtifacts> NetworkArtifactStatus(const std::string& networkID) const override {
    core::Result<cluster::NetworkArtifactReport> report = r_.NetworkArtifactStatus(networkID);
    if (!report) return report.error();
    // Filled by position, so a change in the field order of manager::NetworkArtifacts has to be
    // followed here. An unknown status never gets this far, since the report's error is returned
    // above.
    return manager::NetworkArtifacts{report->present, report->bridge, report->own_bridge, report->own_vlan,
                                     report->outbound_nat};
  }
  std::chrono::nanoseconds ReconcileInterval() const override { return r_.ReconcileInterval(); }

 private:
  const cluster::Reconciler& r_;
};

}  // namespace

// The dead-man switch as the reconciler calls it.
class DeadManSwitch final : public cluster::DeadManager {
 public:
  // Not the same as DeadmanSwitch, which differs by one capital letter: that is the value
  // buildDeadmanSwitch returns, and this class only borrows the manager reached through it.
  explicit DeadManSwitch(deadman::Manager& m) : m_(m) {}
  core::Error ArmTapRevert(const core::Context& ctx, const std::string& bridge, const std::string& tap) override {
    return m_.ArmTapRevert(ctx, bridge, tap);
  }
  core::Error ConfirmBridgeHealthy(const core::Context& ctx, const std::string& bridge,
                                   const std::string& tap) override {
    return m_.ConfirmBridgeHealthy(ctx, bridge, tap);
  }

 private:
  deadman::Manager& m_;
};

// The order of the members matters: C++ constructs them as declared and destroys them in reverse,
// so each driver stands before the wrapper built on it. The struct also refers to itself, with
// jailDriver pointing at jailRunner and stats at reconciler, so it is built in place and must not
// be copied or moved.
struct ReconcilerParts {
  // In raft(raft) and peers(peers) the name in brackets is the parameter, the borrowed client, and
  // the outer one is the adapter member. Drivers that depend on the configuration are not in this
  // list; they start empty.
  ReconcilerParts(const nodeconfig::Config& cfg, core::Runner& runner, manager::RaftClient& raft,
                  manager::PeerReporter& peers)
      : zfsDriver(cfg.ZFSBase, runner),
        zfs(zfsDriver),
        isoDriver(cfg.ISODir, isostore::Options{.runner = &runner}),
        isos(isoDriver),
        archiveDriver(runner),
        archives(archiveDriver),
        jailRunner(runner),
        jailDriver{cfg.JailPrefix, &jailRunner, ""},
        jails(jailDriver),
        ufsDriver(runner),
        mounts(ufsDriver),
        tunnel(runner, cloudflare::kDefaultRunDir),
        exposures(runner),
        raft(raft),
        peers(peers),
        stats(reconciler) {}

  zfs::Manager zfsDriver;
  cluster::ZFSDatasets zfs;
  isostore::Manager isoDriver;
  cluster::ImageStore isos;
  jailarchive::Extractor archiveDriver;
  cluster::Archives archives;
  jail::ExecCommandRunner jailRunner;
  jail::Manager jailDriver;
  cluster::JailDriver jails;
  ufsmount::Manager ufsDriver;
  cluster::UFSMounts mounts;
  cluster::TunnelStopper tunnel;
  // Filled by a move only when uplink bridging is allowed. deadMan is declared after it and refers
  // to the manager reached through it, so deadMan is destroyed first.
  DeadmanSwitch deadmanSwitch;
  std::optional<DeadManSwitch> deadMan;
  TunnelExposures exposures;
  // This and the following optionals stay empty unless their branch in BuildReconciler runs.
  // emplace builds the value inside the struct, so a pointer to it is good for as long as the
  // struct lives.
  std::optional<bhyve::Manager> bhyveDriver;
  std::optional<cluster::BhyveVMs> bhyve;
  std::optional<vlan::NetifBridgeObserver> bridges;
  std::optional<vlan::Manager> vlanDriver;
  std::optional<cluster::VLANDriver> vlan;
  std::optional<dhcpd::Manager> dhcpDriver;
  std::optional<cluster::DHCPDriver> dhcp;
  std::optional<pf::Manager> pfDriver;
  std::optional<cluster::PFDriver> pf;
  std::optional<hast::Manager> hastDriver;
  std::optional<cluster::HASTDriver> hast;
  RaftAdapter raft;
  PeerAdapter peers;
  // Declared after the drivers and adapters it points at, and so destroyed before them; only
  // stats, which refers to it, comes later.
  cluster::Reconciler reconciler;
  StatsAdapter stats;
};

// On a refusal the local shared_ptr destroys what was built so far, so the caller gets either a
// fully wired reconciler or an error.
core::Result<ReconcilerHandle> BuildReconciler(const nodeconfig::Config& cfg, const std::string& tallydNodeID,
                                 const std::string& peerKeeperdPort, core::Runner& runner,
                                 manager::RaftClient& raft, manager::PeerReporter& peers,
                                 const std::string& deadmanDir) {
  // The header only declares ReconcilerParts. shared_ptr remembers the deleter made here, where
  // the type is complete, so code that never sees the definition can still drop a handle.
  auto parts = std::make_shared<ReconcilerParts>(cfg, runner, raft, peers);
  cluster::Reconciler& r = parts->reconciler;
  r.Raft = &parts->raft;
  r.ZFS = &parts->zfs;
  r.LocalNodeID = tallydNodeID;
  r.BootROM = cfg.BhyveBootrom;
  r.DiskSizeMB = cfg.DiskSizeMB;
  r.Bridge = cfg.BhyveBridge;
  r.ISOs = &parts->isos;
  r.JailArchives = &parts->archives;
  r.Peers = &parts->peers;
  r.PeerKeeperdPort = peerKeeperdPort;
  r.DNSServer = cfg.DHCPDNSServer;
  r.NetworkStatePath = kNetworkStatePath;
  r.JailEpairStatePath = kJailEpairStatePath;
  r.Interval = cfg.ReconcileInterval;
  r.Tools = &runner;
  // Set without a condition, unlike r.Cloudflare below, because a connector may still be running
  // from a time when a token file was configured.
  r.CloudflareDefault = &parts->tunnel;
  // An unset option counts as off, and a tunnel address plan is then not parsed here, so a fault
  // in it does not end the start.
  if (cfg.HASTEnabled.value_or(false)) {
    parts->hastDriver.emplace(runner, kHASTConfigPath);
    parts->hast.emplace(*parts->hastDriver);
    // The &* turns the optional into a plain pointer to the value inside it, which is why emplace
    // has to come first.
    r.HAST = &*parts->hast;
    core::Result<cluster::HASTTunnelConfig> tunnel =
        cluster::HASTTunnelConfigFromPlan(cfg.HASTTunnelEnabled, cfg.HASTTunnelAddresses);
    if (!tunnel) return core::Wrap("parsing the HAST tunnel address plan", tunnel.error());
    r.HASTTunnel = std::move(*tunnel);
  }
  r.Jail = &parts->jails;
  // The driver is set either way and this flag alone carries the choice: with JailEnabled unset,
  // value_or gives false and provisioning is disabled.
  r.JailProvisioningDisabled = !cfg.JailEnabled.value_or(false);
  r.Mount = &parts->mounts;
  r.JailBase = cfg.JailMountBase;
  r.JailDiskSizeMB = cfg.JailDiskSizeMB;
  // With cloudflare_token_file set the tunnel publishes exposures; otherwise every pass stops a
  // connector left running in the default run directory.
  core::Result<std::string> cloudflareToken = checkCloudflare(cfg);
  // The check runs with or without a token file, and its refusal comes before any bhyve or uplink
  // driver is built.
  if (!cloudflareToken) return cloudflareToken.error();
  if (!cfg.CloudflareTokenFile.empty()) r.Cloudflare = &parts->exposures;
  r.CloudflareToken = std::move(*cloudflareToken);
  r.CloudflareZoneID = cfg.CloudflareZoneID;
  r.CloudflareTunnelID = cfg.CloudflareTunnelID;
  r.CloudflareTunnelCredentialsFile = cfg.CloudflareTunnelCredentialsFile;
  // A boot ROM path is what turns bhyve on; without one r.Bhyve is not assigned here and the
  // handle's bhyveDriver is null.
  if (!cfg.BhyveBootrom.empty()) {
    parts->bhyveDriver.emplace(runner, cfg.BhyvePrefix);
    parts->bhyve.emplace(*parts->bhyveDriver);
    r.Bhyve = &*parts->bhyve;
  }
  // One uplink name turns on VLAN, DHCP and pf together. bridges is built first because the VLAN
  // driver takes it as an argument.
  if (!cfg.Uplink.empty()) {
    parts->bridges.emplace(runner);
    parts->vlanDriver.emplace(runner, *parts->bridges, cfg.Uplink);
    parts->vlan.emplace(*parts->vlanDriver);
    parts->dhcpDriver.emplace(runner);
    parts->dhcp.emplace(*parts->dhcpDriver);
    parts->pfDriver.emplace(runner);
    parts->pf.emplace(*parts->pfDriver);
    r.VLAN = &*parts->vlan;
    r.DHCP = &*parts->dhcp;
    r.PF = &*parts->pf;
    // With Uplink em0 and NATUplink empty, r.Uplink is em0. With NATUplink em1 it is em1, while
    // the VLAN driver above still works on em0.
    r.Uplink = cfg.NATUplink.empty() ? cfg.Uplink : cfg.NATUplink;
  }
  r.UplinkBridgingEnabled = uplinkBridgingAllowed(cfg);
  if (r.UplinkBridgingEnabled) {
    // A switch that cannot be built ends the start, so no reconciler leaves here with bridging
    // enabled and DeadMan unassigned.
    core::Result<DeadmanSwitch> deadmanSwitch = buildDeadmanSwitch(cfg, runner, deadmanDir);
    if (!deadmanSwitch) return deadmanSwitch.error();
    // The move comes before emplace so that deadMan is bound through the struct's member and not
    // through the local result, which ends with this block.
    parts->deadmanSwitch = std::move(*deadmanSwitch);
    parts->deadMan.emplace(*parts->deadmanSwitch.manager);
    r.DeadMan = &*parts->deadMan;
  }

  ReconcilerHandle h;
  // The plain pointers in the handle lead into parts, so they are valid only while some copy of
  // the handle's shared_ptr remains.
  h.reconciler = &r;
  h.stats = &parts->stats;
  h.zfsDriver = &parts->zfsDriver;
  h.isoDriver = &parts->isoDriver;
  // A driver that was not configured is handed over as null, so users of these three pointers must
  // test them first.
  h.bhyveDriver = parts->bhyveDriver ? &*parts->bhyveDriver : nullptr;
  h.hastDriver = parts->hastDriver ? &*parts->hastDriver : nullptr;
  h.vlanDriver = parts->vlanDriver ? &*parts->vlanDriver : nullptr;
  // Comes last because the lines above still read through parts. Only the ownership moves, not the
  // struct, so the pointers already taken stay valid.
  h.parts = std::move(parts);
  return h;
}

}  // namespace varnel::keeperd
