// The reconcile pass: three listings, planning, then each step in a fixed order; the first
// failing step's error is the pass's, and only the listings end a pass early.
#include "internal/cluster/reconciler.h"

#include <set>

#include "internal/core/text.h"

namespace varnel::cluster {

namespace {

int64_t UnixNanos(core::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<core::Clock::WallTime> FromUnixNanos(int64_t n) {
  // 0 stands for "never happened", so a Comb that has not yet run a pass reports no time instead
  // of the epoch.
  if (n == 0) return std::nullopt;
  return core::Clock::WallTime(std::chrono::duration_cast<core::Clock::WallTime::duration>(std::chrono::nanoseconds(n)));
}

// First error wins; later ones of the same pass are dropped.
class FirstError {
 public:
  // The step's call is an argument here, so it has already run by the time an earlier error is
  // found. A failure therefore never keeps later steps from running.
  void Record(std::string_view context, const core::Error& err) {
    if (err && !first_) first_ = core::Wrap(context, err);
  }
  core::Error Take() const { return first_; }

 private:
  core::Error first_;
};

}  // namespace

core::Runner& Reconciler::tools() {
  // Built on first use and shared by every Reconciler that has no Tools set.
  static core::PosixRunner posix;
  return Tools != nullptr ? *Tools : posix;
}

core::Clock::WallTime Reconciler::now() const {
  return Clock != nullptr ? Clock->Now() : std::chrono::system_clock::now();
}

std::optional<core::Clock::WallTime> Reconciler::LastReconcileAttempt() const {
  return FromUnixNanos(lastAttemptUnix_.load());
}

std::optional<core::Clock::WallTime> Reconciler::LastReconcileSuccess() const {
  return FromUnixNanos(lastSuccessUnix_.load());
}

// Replaces any port in the address with the given one, or with 17700 when that is empty:
// "comb2:9000" with an empty port gives "comb2:17700".
std::string resolvePeerKeeperdAddr(const std::string& address, const std::string& port) {
  std::string host = address;
  // host:port, with an IPv6 host in brackets; anything that does not split is all host.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // The bracket must end the string or be followed by a colon. Otherwise the text is not a
    // bracketed host and is kept whole.
    if (close != std::string::npos && (close + 1 == address.size() || address[close + 1] == ':')) {
      host = address.substr(1, close - 1);
    }
  } else {
    size_t colon = address.rfind(':');
    // Only a single colon separates a port. With two or more, the first and last positions differ
    // and the address is taken as a bare IPv6 host.
    if (colon != std::string::npos && address.find(':') == colon) host = address.substr(0, colon);
  }
  const std::string p = port.empty() ? "17700" : port;
  // A host that contains colons needs its brackets back, or the port could not be told apart from
  // it.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

core::Result<NetworkMap> Reconciler::fetchNetworks(const core::Context& ctx) {
  core::Result<v1::ListNetworksResponse> resp = Raft->ListNetworksLocal(ctx);
  if (!resp) return resp.error();
  // A call can succeed and still carry an error in its response, so both are checked before the
  // list is used.
  if (!resp->error().empty()) return core::Error::New(resp->error());
  NetworkMap out;
  for (const v1::NetworkDefinition& n : resp->networks()) out[n.id()] = n;
  return out;
}

// The attempt is stamped before the work and the success only after a pass without error, so a
// failing Comb shows a recent attempt beside an old success. The dataset and anchor listings are
// dropped either way, because the next pass must not act on what the host looked like during this
// one.
core::Error Reconciler::RunOnce(const core::Context& ctx) {
  lastAttemptUnix_.store(UnixNanos(now()));
  core::Error err = pass(ctx);
  passDatasets_.reset();
  passAnchors_.reset();
  if (!err) lastSuccessUnix_.store(UnixNanos(now()));
  return err;
}

core::Error Reconciler::pass(const core::Context& ctx) {
  // Planning with an empty node id would find every Cell foreign and reclaim all of it.
  if (LocalNodeID.empty()) {
    return core::Error::New(
        "cluster: this Comb's node id is empty, so every Cell would count as another Comb's; refusing to reconcile");
  }

  core::Result<v1::ListVMsResponse> vmList = Raft->ListVMsLocal(ctx);
  // A failed listing must not pass for an empty one: with no VMs, the tunnel step below would ask
  // for no exposures at all.
  if (!vmList) return core::Wrap("cluster: listing VMs", vmList.error());
  if (!vmList->error().empty()) return core::Error::New("cluster: listing VMs: " + vmList->error());
  std::vector<VMPlacement> vms;
  PhysicalIDMap physicalIDs;
  for (const v1::VMDefinition& def : vmList->vms()) {
    vms.push_back(VMPlacementFrom(def));
    // Covers every listed VM, not just the owned ones, because an owned VM may clone from a
    // snapshot of another Comb's VM.
    physicalIDs[vms.back().ID] = vms.back().PhysicalID();
  }

  std::optional<NetworkMap> networks;
  if (VLAN != nullptr) {
    core::Result<NetworkMap> fetched = fetchNetworks(ctx);
    if (!fetched) return core::Wrap("cluster: listing networks", fetched.error());
    networks = std::move(*fetched);
  }
  // Null means there is no VLAN driver and so no listing was made, which steps can tell from an
  // empty map. It points into the local above and is good only for this pass.
  const NetworkMap* networkMap = networks ? &*networks : nullptr;

  core::Result<v1::ListJailsResponse> jailList = Raft->ListJailsLocal(ctx);
  if (!jailList) return core::Wrap("cluster: listing jails", jailList.error());
  if (!jailList->error().empty()) return core::Error::New("cluster: listing jails: " + jailList->error());
  std::vector<JailPlacement> jails;
  for (const v1::JailDefinition& def : jailList->jails()) jails.push_back(JailPlacementFrom(def));

  const std::vector<VMPlacement> owned = Plan(vms, LocalNodeID);
  const std::vector<VMPlacement> replicas = PlanReplica(vms, LocalNodeID);
  const std::vector<JailPlacement> ownedJails = PlanJail(jails, LocalNodeID);
  const std::vector<JailPlacement> replicaJails = PlanJailReplica(jails, LocalNodeID);
  // Governs the jail reclaim steps below; the loop over owned jails runs regardless.
  const bool jailsEnabled = Jail != nullptr && !JailProvisioningDisabled;

  FirstError first;
  if (PF != nullptr && !vms.empty()) {
    core::Result<std::vector<std::string>> anchors = PF->Anchors(ctx, "varnel");
    // A failed listing is not recorded as a pass error; passAnchors_ just stays unset for this
    // pass.
    if (anchors) passAnchors_.emplace(anchors->begin(), anchors->end());
  }

  std::optional<HASTDeviceMap> devices;
  if (HAST != nullptr) {
    // Runs before the VM and jail steps because they take the device map it fills in. If it leaves
    // devices unset, they get a null pointer.
    first.Record("cluster: reconciling HAST roles",
                 reconcileHASTRoles(ctx, hastRoles(owned, replicas, ownedJails, replicaJails), devices));
  }
  const HASTDeviceMap* hastDevices = devices ? &*devices : nullptr;

  first.Record("cluster: reconciling managed network cleanup",
               reconcileNetworkArtifacts(ctx, owned, ownedJails, networkMap));

  for (const VMPlacement& vm : owned) {
    first.Record("cluster: reconciling VM " + vm.ID, reconcileVM(ctx, networkMap, hastDevices, physicalIDs, vm));
  }

  for (const JailPlacement& jail : ownedJails) {
    first.Record("cluster: reconciling jail " + jail.ID, reconcileJail(ctx, networkMap, hastDevices, jail));
  }

  // Held by physical id, since the stale list it is compared with is named that way.
  std::set<std::string> replicatedHere;
  for (const VMPlacement& vm : replicas) replicatedHere.insert(vm.PhysicalID());
  // Snapshots that owned VMs clone from may have been fetched into another Comb's VM's dataset;
  // those datasets are kept until no owned VM needs them.
  std::set<std::string> cloneSources;
  for (const VMPlacement& vm : owned) {
    if (vm.CloneFromSnapshot.empty()) continue;
    core::Result<std::string> ref = resolveSnapshotRefToPhysical(vm.CloneFromSnapshot, physicalIDs);
    // Keeps the part before '@', so "r1@daily" protects "r1". Without an '@', find gives npos and
    // the whole string is kept. A reference that cannot be resolved protects nothing and is not
    // reported here.
    if (ref) cloneSources.insert(ref->substr(0, ref->find('@')));
  }
  const std::vector<std::string> stale = PlanReclaim(vms, LocalNodeID);
  const std::vector<std::string> staleJails = jailsEnabled ? PlanJailReclaim(jails, LocalNodeID) : std::vector<std::string>{};
  // Datasets are listed once for all reclaims, and only when there is something to reclaim. A
  // failed listing leaves passDatasets_ unset and is not recorded.
  if (!stale.empty() || !staleJails.empty()) {
    core::Result<std::vector<std::string>> listed = ZFS->ListDatasets(ctx);
    if (listed) passDatasets_.emplace(listed->begin(), listed->end());
  }
  for (const std::string& id : stale) {
    if (!IsPlainID(id)) continue;  // never a host object of ours: nothing is named after it
    if (cloneSources.count(id) != 0) continue;
    // The stale list also holds VMs whose replica lives here, so the flag tells the reclaim step
    // which ones those are.
    first.Record("cluster: reclaiming stale VM " + id, reclaimStaleVM(ctx, id, replicatedHere.count(id) != 0));
  }

  // Live replicas are absent from this list, so their HAST roles stay. The "vm-" prefix here and
  // "jail-" below keep a VM and a jail with the same id apart.
  for (const std::string& id : PlanReplicaReclaim(vms, LocalNodeID)) {
    if (!IsPlainID(id)) continue;
    first.Record("cluster: reclaiming stale HAST replica " + id, reclaimHASTRole(ctx, "vm-" + id));
  }

  if (jailsEnabled) {
    std::set<std::string> jailReplicasHere;
    for (const JailPlacement& j : replicaJails) {
      if (!j.Deleting) jailReplicasHere.insert(j.ID);
    }
    for (const std::string& id : staleJails) {
      if (!IsPlainID(id)) continue;
      first.Record("cluster: reclaiming stale jail " + id, reclaimStaleJail(ctx, id, jailReplicasHere.count(id) != 0));
    }
    for (const std::string& id : PlanJailReplicaReclaim(jails, LocalNodeID)) {
      if (!IsPlainID(id)) continue;
      first.Record("cluster: reclaiming stale jail HAST replica " + id, reclaimHASTRole(ctx, "jail-" + id));
    }
  }

  if (DHCP != nullptr) first.Record("cluster: reconciling DHCP", reconcileDHCP(ctx, owned, networkMap));

  first.Record("cluster: reconciling cloudflare tunnel", reconcileCloudflareTunnel(ctx, owned));

  return first.Take();
}

core::Error Reconciler::reconcileCloudflareTunnel(const core::Context& ctx, const std::vector<VMPlacement>& ownedVMs) {
  if (Cloudflare == nullptr) {
    // A Comb that no longer has Cloudflare configured stops a connector left running.
    return CloudflareDefault != nullptr ? CloudflareDefault->StopIfRunning(ctx) : core::Error();
  }
  // Built afresh as the full wanted set, so a VM that stops or loses its hostname is simply
  // missing from the next pass's list.
  std::vector<DesiredExposure> exposures;
  for (const VMPlacement& vm : ownedVMs) {
    // An exposure needs both a public hostname and an address to forward to. With port 8080 the
    // target becomes the VM's IP address followed by ":8080".
    if (vm.Stopped || vm.Restarting || vm.CloudflareHostname.empty() || vm.IPAddress.empty()) continue;
    exposures.push_back(
        DesiredExposure{vm.ID, vm.CloudflareHostname, vm.IPAddress + ":" + std::to_string(vm.CloudflarePort)});
  }
  // An empty list is passed on as well, so the connector also hears when no owned VM wants
  // exposure.
  return Cloudflare->ReconcileExposures(ctx, CloudflareToken, CloudflareZoneID,
                                        CloudflareTunnelID + "." + kCloudflareTunnelDomain, CloudflareTunnelID,
                                        CloudflareTunnelCredentialsFile, exposures);
}

}  // namespace varnel::cluster
