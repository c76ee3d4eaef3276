// VM convergence: the phase bookkeeping, the restart hand-over and bringing an owned VM that
// should run to running.
#include <sys/stat.h>

#include "internal/cluster/disk.h"
#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"
#include "internal/isostore/disk.h"

namespace varnel::cluster {

namespace {

constexpr std::chrono::seconds kApplyTimeout{6};
// Cast to v1::VMState in setVMDesiredState, so it has to stay equal to that enum's running value.
constexpr int kDesiredRunning = 2;

std::string VMAnchor(const std::string& physicalID) { return "varnel/vm-" + physicalID; }

core::Error Errorf(const std::string& text) { return core::Error::New(text); }

}  // namespace

// Accepts exactly one '@' with text on both sides: "vm1@daily" gives "vm1" and "daily", while
// "vm1", "@daily", "vm1@" and "vm1@a@b" are rejected. The second find starts past the first '@',
// so it sees only extra ones.
core::Result<std::pair<std::string, std::string>> splitSnapshotRef(const std::string& reference) {
  size_t at = reference.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == reference.size() ||
      reference.find('@', at + 1) != std::string::npos) {
    return Errorf("invalid snapshot reference " + core::Quote(reference) +
                  ": must be \"<source_vm_id>@<snapshot_name>\"");
  }
  return std::make_pair(reference.substr(0, at), reference.substr(at + 1));
}

// Swaps the VM id for the name its dataset has on disk: with "vm1" mapped to "p7", "vm1@daily"
// becomes "p7@daily". An id that is unknown or maps to an empty string leaves the reference
// unchanged, so the VM id itself then serves as the dataset name.
core::Result<std::string> resolveSnapshotRefToPhysical(const std::string& reference, const PhysicalIDMap& physicalIDs) {
  auto split = splitSnapshotRef(reference);
  if (!split) return split.error();
  auto it = physicalIDs.find(split->first);
  if (it == physicalIDs.end() || it->second.empty()) return reference;
  return it->second + "@" + split->second;
}

// Best effort: it returns nothing, and a phase that could not be written never fails the work it
// describes. Callers compare with vm.Phase first where the same phase would otherwise be written
// again on each pass.
void Reconciler::applyPhase(const core::Context& ctx, const std::string& vmID, const std::string& phase,
                            const std::string& phaseError) {
  v1::Command command;
  auto* update = command.mutable_update_vm_phase();
  update->set_id(vmID);
  update->set_phase(static_cast<v1::VMPhase>(PhaseNumber(phase)));
  update->set_phase_error(phaseError);
  std::string payload;
  if (!command.SerializeToString(&payload)) return;
  core::Result<v1::ApplyResponse> resp = Raft->Apply(ctx, payload, kApplyTimeout);
  // Ends here both when the apply failed outright and when it succeeded. Only a refusal carried
  // inside the response goes on to the leader.
  if (!resp || resp->error().empty()) return;
  if (Peers == nullptr || resp->leader_hint().empty()) return;
  // A follower's tallyd refuses writes; the leader's keeperd records the phase instead. A lost
  // report is corrected by a later pass.
  const std::string addr = peerAddr(resp->leader_hint());
  (void)withPeerLimit(ctx, [&](const core::Context& c) { return Peers->ReportVMPhase(c, addr, vmID, phase, phaseError); });
}

// Follows the same local-then-leader path as applyPhase but returns every failure, because
// reconcileVM must not treat a restart as handed over when the new state was not stored.
core::Error Reconciler::setVMDesiredState(const core::Context& ctx, const std::string& vmID, int desiredState) {
  v1::Command command;
  command.mutable_set_vm_desired_state()->set_id(vmID);
  command.mutable_set_vm_desired_state()->set_desired_state(static_cast<v1::VMState>(desiredState));
  std::string payload;
  if (!command.SerializeToString(&payload)) {
    return core::Wrap("marshaling SetVMDesiredState", Errorf("serialization failed"));
  }
  core::Result<v1::ApplyResponse> resp = Raft->Apply(ctx, payload, kApplyTimeout);
  if (!resp) return core::Wrap("setting VM desired state", resp.error());
  if (resp->error().empty()) return {};
  // On a follower the change must reach the leader, else the restart never completes.
  if (Peers != nullptr && !resp->leader_hint().empty()) {
    const std::string addr = peerAddr(resp->leader_hint());
    core::Error err = withPeerLimit(
        ctx, [&](const core::Context& c) { return Peers->SetVMDesiredState(c, addr, vmID, desiredState); });
    if (err) return core::Wrap("setting VM desired state via peer " + addr, err);
    return {};
  }
  return Errorf("setting VM desired state: " + resp->error());
}

// Picks one course per pass, in order of precedence: unusable id, deletion, stop or restart, then
// running. Deletion is tested before the stop flags, so a stopped VM that is being deleted is torn
// down and not merely stopped. Failures of the stop, restart and run steps are recorded as the
// error phase as well as returned.
core::Error Reconciler::reconcileVM(const core::Context& ctx, const NetworkMap* networks,
                                    const HASTDeviceMap* hastDevices, const PhysicalIDMap& physicalIDs,
                                    const VMPlacement& vm) {
  if (!IsPlainID(vm.PhysicalID())) {
    // Host objects are named after the physical id; one that could be read as a path or an
    // option never reaches a tool. Nothing was ever made under such a name, so a deleted VM only
    // needs its record purged.
    if (vm.Deleting) return purgeVMRecord(ctx, vm);
    core::Error err = Errorf("VM " + core::Quote(vm.ID) + ": physical id " + core::Quote(vm.PhysicalID()) +
                             " is not a plain identifier (letters, digits, '-' and '_', at most 64)");
    // The id does not heal by itself, so the guard keeps the same error from being written again
    // on each pass.
    if (vm.Phase != kPhaseError) applyPhase(ctx, vm.ID, kPhaseError, err.message());
    return err;
  }
  if (vm.Deleting) return teardownVM(ctx, vm);
  // A restart is a stop followed by a change of desired state. The VM is not started in this pass;
  // a later one that sees it as neither stopped nor restarting brings it up through ensureVM.
  if (vm.Stopped || vm.Restarting) {
    if (core::Error err = stopVM(ctx, vm)) {
      applyPhase(ctx, vm.ID, kPhaseError, err.message());
      return err;
    }
    if (vm.Restarting) {
      // Comes after the stop has succeeded. Setting the state to running first would let the
      // request be forgotten while the old guest is still up.
      if (core::Error err = setVMDesiredState(ctx, vm.ID, kDesiredRunning)) {
        applyPhase(ctx, vm.ID, kPhaseError, err.message());
        return err;
      }
    }
    return {};
  }
  // A ready VM keeps its phase while ensureVM checks it again, so a healthy VM does not flip
  // between creating and ready. Any other phase, such as error or stopped, moves to creating
  // first.
  if (vm.Phase != kPhaseReady && vm.Phase != kPhaseCreating) applyPhase(ctx, vm.ID, kPhaseCreating, "");
  if (core::Error err = ensureVM(ctx, networks, hastDevices, physicalIDs, vm)) {
    applyPhase(ctx, vm.ID, kPhaseError, err.message());
    return err;
  }
  // vm is the snapshot taken for this pass and does not reflect the creating phase written above,
  // so a VM that came in as creating gets its ready phase here.
  if (vm.Phase != kPhaseReady) applyPhase(ctx, vm.ID, kPhaseReady, "");
  return {};
}

// Callers check that ISOs is set before coming here. A local copy is used without asking any peer.
// After a fetch the store is asked again, since the path comes from the store and not from the
// fetch; a copy still missing then is an error, not another attempt.
core::Result<std::string> Reconciler::resolveLocalImagePath(const core::Context& ctx, const std::string& image) {
  core::Result<ISOResolver::Located> located = ISOs->Path(image);
  if (!located) return located.error();
  if (located->found) return located->path;
  if (core::Error err = fetchImageFromPeer(ctx, image)) return err;
  located = ISOs->Path(image);
  if (!located) return core::Wrap("resolving after fetch", located.error());
  if (located->found) return located->path;
  return Errorf("still not found locally after a reported-successful fetch from a peer");
}

// Makes sure the snapshot exists on this node, fetching it from a peer if needed, but does not
// clone it. Success means that ZFS itself has confirmed the snapshot under its physical name,
// either at once or after the fetch.
core::Error Reconciler::resolveCloneSourceSnapshot(const core::Context& ctx, const std::string& reference,
                                                   const PhysicalIDMap& physicalIDs) {
  core::Result<std::string> physical = resolveSnapshotRefToPhysical(reference, physicalIDs);
  if (!physical) return physical.error();
  core::Result<bool> present = ZFS->SnapshotExists(ctx, *physical);
  if (!present) return core::Wrap("checking source snapshot " + core::Quote(*physical), present.error());
  if (*present) return {};
  core::Result<std::pair<std::string, std::string>> split = splitSnapshotRef(reference);
  if (!split) return split.error();
  auto source = physicalIDs.find(split->first);
  // Empty when the source VM has no entry in the map. The fetch gets the VM id and this physical
  // id as separate arguments, so the reference is split again here instead of reusing the joined
  // physical name.
  const std::string sourcePhysical = source == physicalIDs.end() ? std::string() : source->second;
  if (core::Error err = fetchVMSnapshotFromPeerFor(ctx, split->first, sourcePhysical, split->second)) return err;
  present = ZFS->SnapshotExists(ctx, *physical);
  if (!present) return core::Wrap("checking source snapshot " + core::Quote(*physical) + " after fetch", present.error());
  if (*present) return {};
  return Errorf("source snapshot " + core::Quote(*physical) +
                " still not found locally after a reported-successful fetch from a peer");
}

// Runs on each pass for a VM that should be up, so every stage first looks at what is already
// there. Storage comes first, then the bridge; a guest that is already running ends the work
// early, and media, boot disk and launch follow only for one that is not. A failed stage returns
// at once and leaves the earlier ones in place for the next pass to find.
core::Error Reconciler::ensureVM(const core::Context& ctx, const NetworkMap* networks,
                                 const HASTDeviceMap* hastDevices, const PhysicalIDMap& physicalIDs,
                                 const VMPlacement& vm) {
  const std::string& pid = vm.PhysicalID();
  // Conflicting disk sources are rejected before any storage is touched, so a bad definition
  // leaves no dataset behind.
  if (!vm.CloneFromSnapshot.empty()) {
    if (!vm.ReplicaNodeID.empty()) {
      return Errorf("VM " + core::Quote(vm.ID) +
                    ": clone_from_snapshot is not supported together with replica_node_id - a HAST-replicated VM's "
                    "disk is a raw device, not a cloneable ZFS dataset");
    }
    if (!vm.BaseImageName.empty()) {
      return Errorf("VM " + core::Quote(vm.ID) +
                    ": clone_from_snapshot is not supported together with base_image_name - only one way to seed "
                    "this VM's disk can apply");
    }
  }

  // 2. Storage.
  if (vm.ReplicaNodeID.empty()) {
    // An existing dataset is taken as it is. The clone source matters only the first time: once
    // the dataset exists, the snapshot is neither looked up nor fetched again, even if it has
    // since been removed.
    core::Result<bool> exists = ZFS->DatasetExists(ctx, pid);
    if (!exists) return core::Wrap("checking dataset", exists.error());
    if (!*exists) {
      if (!vm.CloneFromSnapshot.empty()) {
        if (core::Error err = resolveCloneSourceSnapshot(ctx, vm.CloneFromSnapshot, physicalIDs)) {
          return core::Wrap("VM " + core::Quote(vm.ID), err);
        }
        // Resolved again because resolveCloneSourceSnapshot reports only success or failure. The
        // same map gives the same name it has just checked.
        core::Result<std::string> physical = resolveSnapshotRefToPhysical(vm.CloneFromSnapshot, physicalIDs);
        if (!physical) return core::Wrap("VM " + core::Quote(vm.ID), physical.error());
        if (core::Error err = ZFS->Clone(ctx, *physical, pid)) {
          return core::Wrap("cloning source snapshot " + core::Quote(vm.CloneFromSnapshot), err);
        }
      } else if (core::Error err = ZFS->CreateDataset(ctx, pid)) {
        return core::Wrap("creating dataset", err);
      }
    }
  } else if (HAST == nullptr) {
    return Errorf("VM names replica node " + core::Quote(vm.ReplicaNodeID) +
                  " but no HAST support is configured on this node");
  }

  // 3. Without bhyve the storage is all there is.
  if (Bhyve == nullptr) return {};

  // 4. Bridge.
  std::string bridge = Bridge;
  // Stays false for a VM without a network of its own, so the default bridge never involves the
  // dead-man switch.
  bool uplinkBridged = false;
  if (!vm.NetworkID.empty()) {
    if (VLAN == nullptr) {
      return Errorf("VM names network " + core::Quote(vm.NetworkID) + " but no VLAN support is configured on this node");
    }
    // Without a map the iterator is only a placeholder. The test on the next line checks the null
    // pointer first, so the placeholder is never compared or dereferenced.
    auto it = networks != nullptr ? networks->find(vm.NetworkID) : NetworkMap::const_iterator();
    if (networks == nullptr || it == networks->end()) return Errorf("network " + core::Quote(vm.NetworkID) + " not found");
    core::Result<NetworkArtifact> artifact = ensureNetwork(ctx, it->second);
    if (!artifact) return core::Wrap("provisioning network " + core::Quote(vm.NetworkID), artifact.error());
    bridge = artifact->Bridge;
    uplinkBridged = it->second.uplink_bridged();
  }
  const bool deadMan = uplinkBridged && DeadMan != nullptr;

  // 5. Running already?
  core::Result<bool> running = Bhyve->VMExists(ctx, pid);
  if (!running) return core::Wrap("checking bhyve VM", running.error());
  // A running guest is not reconfigured: new CPU, memory or media settings are read only on the
  // way to CreateVM, so they take effect after a stop. Firewall rules are the exception and are
  // loaded again on each pass.
  if (*running) {
    if (core::Error err = loadVMFirewall(ctx, vm)) return err;
    if (deadMan) {
      core::Result<VMManager::Tap> tap = Bhyve->TapName(pid);
      // Without a tap name there is nothing to confirm. This does not fail the pass, since the
      // guest is up and its rules are loaded.
      if (!tap || !tap->found) return {};
      return core::Wrap("confirming uplink bridge healthy for " + core::Quote(vm.ID),
                        DeadMan->ConfirmBridgeHealthy(ctx, bridge, tap->name));
    }
    return {};
  }

  // 7a. Installer media.
  std::string isoPath, installDisk;
  // Runs before the boot disk is prepared, so missing or invalid media stops the launch before any
  // disk image is made.
  if (!vm.ISOName.empty()) {
    if (ISOs == nullptr) {
      return Errorf("VM names ISO " + core::Quote(vm.ISOName) + " but no ISO store is configured on this node");
    }
    core::Result<std::string> path = resolveLocalImagePath(ctx, vm.ISOName);
    if (!path) return core::Wrap("resolving ISO " + core::Quote(vm.ISOName), path.error());
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) {
      if (core::Error err = validateInstallerImage(vm.ISOName, *path)) {
        return core::Wrap("checking installer image " + core::Quote(vm.ISOName), err);
      }
    }
    // The format decides how the guest sees the media: an ISO 9660 image goes to cfg.ISOPath,
    // anything else to cfg.InstallDiskPath. The other path stays empty.
    core::Result<bool> iso = ISOs->IsISO9660(vm.ISOName);
    if (!iso) return core::Wrap("checking image format of " + core::Quote(vm.ISOName), iso.error());
    (*iso ? isoPath : installDisk) = *path;
  }

  // 7b. Boot disk.
  std::string diskPath;
  if (!vm.ReplicaNodeID.empty()) {
    // Has to match the key under which the device map was filled, and it is the same resource name
    // that teardownVM hands to reclaimHASTRole.
    const std::string resource = "vm-" + pid;
    auto it = hastDevices != nullptr ? hastDevices->find(resource) : HASTDeviceMap::const_iterator();
    if (hastDevices == nullptr || it == hastDevices->end()) {
      return Errorf("HAST device for replicated VM " + core::Quote(vm.ID) + " was not provisioned this tick");
    }
    diskPath = it->second;
  } else {
    core::Result<std::string> mountpoint = ZFS->GetProperty(ctx, pid, "mountpoint");
    if (!mountpoint) return core::Wrap("getting dataset mountpoint", mountpoint.error());
    core::Result<uint64_t> size = effectiveDiskSizeMB(ctx, vm);
    if (!size) return size.error();
    // The starting size, which a base image can only raise. With 1024 MB here, an image default of
    // 2048 and a virtual size of 3 GiB, it goes to 2048 and then to 3072.
    uint64_t sizeMB = *size;
    std::string basePath, format;
    int64_t virtualSize = 0;
    if (!vm.BaseImageName.empty()) {
      const std::string q = core::Quote(vm.BaseImageName);
      if (ISOs == nullptr) return Errorf("VM names base image " + q + " but no ISO store is configured on this node");
      core::Result<std::string> path = resolveLocalImagePath(ctx, vm.BaseImageName);
      if (!path) return core::Wrap("resolving base image " + q, path.error());
      basePath = *path;
      core::Result<ISOResolver::Sized> sized = ISOs->VirtualSize(vm.BaseImageName);
      if (!sized) return core::Wrap("reading the virtual size of base image " + q, sized.error());
      // Zero or less means the size was never measured. Going on would let the disk come out
      // smaller than the image that has to fit in it.
      if (sized->bytes < 1) {
        return Errorf("the virtual size of base image " + q +
                      " is unknown, so it cannot be used to size a VM's disk; re-upload the image so it can be measured");
      }
      virtualSize = sized->bytes;
      format = sized->format;
      core::Result<std::pair<uint64_t, bool>> def = ISOs->DefaultSizeMB(vm.BaseImageName);
      if (!def) return core::Wrap("reading the default disk size of base image " + q, def.error());
      // The second half of the pair tells whether the image has a default at all; without one the
      // first half is ignored.
      if (def->second && def->first > sizeMB) sizeMB = def->first;
      // Rounded up so that a partial MiB still fits: an image one byte over 2048 MiB needs 2049.
      core::Result<uint64_t> virtMB = isostore::BytesToMibRoundedUp(virtualSize);
      if (!virtMB) return core::Wrap("base image " + q, virtMB.error());
      if (*virtMB > sizeMB) sizeMB = *virtMB;
    }
    // Without a base image, basePath and format are empty and virtualSize is 0, so sizeMB alone
    // describes the disk.
    core::Result<std::string> disk = ensureDiskImage(ctx, *mountpoint, basePath, sizeMB, virtualSize, format);
    if (!disk) return core::Wrap("preparing disk image", disk.error());
    diskPath = *disk;
  }

  // 7c-d. Launch.
  bhyve::Config cfg;
  // Zero stands for "not set" in the placement, so such a VM starts with one CPU and, below, 512
  // MB of memory.
  cfg.CPUs = vm.Vcpus == 0 ? 1 : static_cast<int>(vm.Vcpus);
  cfg.MemoryMB = vm.MemoryMB == 0 ? 512 : vm.MemoryMB;
  cfg.BootROM = BootROM;
  cfg.DiskPath = diskPath;
  cfg.ISOPath = isoPath;
  cfg.InstallDiskPath = installDisk;
  cfg.Bridge = bridge;
  cfg.MACAddress = vm.MACAddress;
  cfg.EnableVNC = true;
  cfg.EnableSerialLog = true;
  if (core::Error err = Bhyve->CreateVM(ctx, pid, cfg)) return core::Wrap("creating bhyve VM", err);

  // 7e. Uplink bridging is armed to revert unless a later pass confirms it healthy.
  if (deadMan) {
    // The tap is looked up only after CreateVM, since the revert needs the name of the device that
    // belongs to this guest. The running branch above confirms the bridge on a later pass.
    core::Result<VMManager::Tap> tap = Bhyve->TapName(pid);
    if (!tap) return core::Wrap("looking up tap device for " + core::Quote(vm.ID), tap.error());
    if (tap->found) {
      if (core::Error err = DeadMan->ArmTapRevert(ctx, bridge, tap->name)) {
        return core::Wrap("arming uplink-bridge revert for " + core::Quote(vm.ID), err);
      }
    }
  }
  // If this fails the guest is already running, so the next pass takes the running branch and
  // loads the rules there.
  return loadVMFirewall(ctx, vm);
}

// Shared by the launch path and the running branch, so both load the same rules under the anchor
// that flushVMAnchor later clears. Without pf it succeeds and does nothing.
core::Error Reconciler::loadVMFirewall(const core::Context& ctx, const VMPlacement& vm) {
  if (PF == nullptr) return {};
  std::vector<pf::Rule> rules;
  // A paused firewall still reaches Apply, with an empty list. Returning early would leave the
  // rules of an earlier pass in force.
  if (!vm.FirewallPaused) rules = toPFRules(vm.FirewallRules);
  return core::Wrap("applying firewall rules", PF->Apply(ctx, VMAnchor(vm.PhysicalID()), rules));
}

}  // namespace varnel::cluster
