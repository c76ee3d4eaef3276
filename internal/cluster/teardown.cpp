// Taking VMs down: stopping an owned VM (disk kept), tearing down one being deleted (disk and
// record gone), and removing what is left here of a VM that another Comb owns.
#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"

namespace varnel::cluster {

namespace {

// Upper bound on the Raft apply in purgeVMRecord. The call to a peer after a refusal is bounded
// separately, through withPeerLimit.
constexpr std::chrono::seconds kApplyTimeout{6};

// Has to build the same string as the helper of this name in vm.cpp, where rules are loaded. If
// the two drift apart, a flush addresses an empty anchor and the VM's real rules stay in place.
std::string VMAnchor(const std::string& physicalID) { return "varnel/vm-" + physicalID; }

}  // namespace

// While the pass holds a dataset listing, the answer comes from it and no ZFS query is made, so
// this path cannot fail. Without a listing, ZFS is asked directly.
core::Result<bool> Reconciler::leftoverDatasetExists(const core::Context& ctx, const std::string& name) {
  if (passDatasets_) return passDatasets_->count(name) != 0;
  return ZFS->DatasetExists(ctx, name);
}

core::Error Reconciler::destroyLeftoverDataset(const core::Context& ctx, const std::string& name) {
  core::Error err = ZFS->DestroyDataset(ctx, name);
  // Later checks of the same pass read the listing, which must not still show it.
  if (!err && passDatasets_) passDatasets_->erase(name);
  return err;
}

// Snapshots go first because ZFS refuses a plain destroy of a dataset that still has them. The
// first failure stops the work, and a retry lists only what is left. The kind argument is a
// message prefix with its own trailing space: "stale " gives "destroying stale dataset", an empty
// one gives "destroying dataset".
core::Error Reconciler::destroyVMDataset(const core::Context& ctx, const std::string& physicalID,
                                         const std::string& kind) {
  core::Result<std::vector<std::string>> snapshots = ZFS->ListSnapshots(ctx, physicalID);
  if (!snapshots) return core::Wrap("listing " + kind + "snapshots", snapshots.error());
  for (const std::string& snap : *snapshots) {
    if (core::Error err = ZFS->DestroySnapshot(ctx, physicalID + "@" + snap)) {
      return core::Wrap("destroying " + kind + "snapshot", err);
    }
  }
  return core::Wrap("destroying " + kind + "dataset", destroyLeftoverDataset(ctx, physicalID));
}

core::Error Reconciler::flushVMAnchor(const core::Context& ctx, const std::string& physicalID) {
  if (PF == nullptr) return {};
  const std::string anchor = VMAnchor(physicalID);
  // An anchor absent from the pass's listing has nothing to flush, which saves a pf call. With no
  // listing the flush is made regardless.
  if (passAnchors_ && passAnchors_->count(anchor) == 0) return {};
  return PF->Flush(ctx, anchor);
}

// Can be repeated: a VM that is already gone from bhyve skips the destroy, and the rest still
// runs. A missing driver is an error here, whereas teardownVM goes on without one, because a stop
// that cannot be carried out must not be recorded as done.
core::Error Reconciler::stopVM(const core::Context& ctx, const VMPlacement& vm) {
  if (Bhyve == nullptr) {
    return core::Error::New("cannot stop VM " + core::Quote(vm.ID) +
                            ": no bhyve lifecycle driver is configured on the owning node");
  }
  const std::string& pid = vm.PhysicalID();
  core::Result<bool> exists = Bhyve->VMExists(ctx, pid);
  if (!exists) return core::Wrap("checking bhyve VM", exists.error());
  if (*exists) {
    if (core::Error err = Bhyve->DestroyVM(ctx, pid)) return core::Wrap("stopping bhyve VM", err);
  }
  if (core::Error err = flushVMAnchor(ctx, pid)) return core::Wrap("flushing firewall rules", err);
  // Written only after the guest and its rules are gone, and only on a change, so a VM that stays
  // stopped costs no Raft write per pass.
  if (vm.Phase != kPhaseStopped) applyPhase(ctx, vm.ID, kPhaseStopped, "");
  return {};
}

// Each host object is checked before it is removed, so a pass that failed halfway can be repeated
// from the top. Any error returns before the purge and leaves the record, which is what brings a
// later pass back here. The guest is destroyed before its disk, which it would otherwise hold
// open.
core::Error Reconciler::teardownVM(const core::Context& ctx, const VMPlacement& vm) {
  const std::string& pid = vm.PhysicalID();
  if (vm.Phase != kPhaseDeleting) applyPhase(ctx, vm.ID, kPhaseDeleting, "");
  if (Bhyve != nullptr) {
    core::Result<bool> exists = Bhyve->VMExists(ctx, pid);
    if (!exists) return core::Wrap("checking bhyve VM", exists.error());
    if (*exists) {
      if (core::Error err = Bhyve->DestroyVM(ctx, pid)) return core::Wrap("destroying bhyve VM", err);
    }
  }
  // A replicated VM's storage is the dataset named "hast-vm-" plus the physical id, not the one
  // named by the id alone, so just one of the two branches applies.
  if (!vm.ReplicaNodeID.empty()) {
    if (core::Error err = reclaimHASTRole(ctx, "vm-" + pid)) return core::Wrap("reclaiming HAST resource", err);
  } else {
    core::Result<bool> exists = ZFS->DatasetExists(ctx, pid);
    if (!exists) return core::Wrap("checking dataset", exists.error());
    if (*exists) {
      if (core::Error err = destroyVMDataset(ctx, pid, "")) return err;
    }
  }
  if (core::Error err = flushVMAnchor(ctx, pid)) return core::Wrap("flushing firewall rules", err);
  // The record goes only after every host object is gone.
  return purgeVMRecord(ctx, vm);
}

// An error in the result means the apply itself failed and is returned as is. An error inside the
// response means the write was refused; with a leader hint and a peer client the leader is then
// told that teardown is complete, otherwise the refusal is returned.
core::Error Reconciler::purgeVMRecord(const core::Context& ctx, const VMPlacement& vm) {
  v1::Command command;
  command.mutable_purge_vm()->set_id(vm.ID);
  std::string payload;
  if (!command.SerializeToString(&payload)) {
    return core::Wrap("marshaling PurgeVM", core::Error::New("serialization failed"));
  }
  core::Result<v1::ApplyResponse> resp = Raft->Apply(ctx, payload, kApplyTimeout);
  if (!resp) return core::Wrap("purging VM record", resp.error());
  if (resp->error().empty()) return {};
  if (Peers != nullptr && !resp->leader_hint().empty()) {
    const std::string addr = peerAddr(resp->leader_hint());
    return core::Wrap("purging VM record via peer " + addr, withPeerLimit(ctx, [&](const core::Context& c) {
                        return Peers->ReportVMTeardownComplete(c, addr, vm.ID);
                      }));
  }
  return core::Error::New("purging VM record: " + resp->error());
}

// Works from the physical id alone and leaves the record and phase untouched, since they describe
// a VM that lives on elsewhere.
core::Error Reconciler::reclaimStaleVM(const core::Context& ctx, const std::string& physicalID, bool replicatedHere) {
  if (Bhyve != nullptr) {
    core::Result<bool> exists = Bhyve->VMExists(ctx, physicalID);
    if (!exists) return core::Wrap("checking stale bhyve VM", exists.error());
    if (*exists) {
      if (core::Error err = Bhyve->DestroyVM(ctx, physicalID)) return core::Wrap("destroying stale bhyve VM", err);
    }
  }
  core::Result<bool> exists = leftoverDatasetExists(ctx, physicalID);
  if (!exists) return core::Wrap("checking stale dataset", exists.error());
  if (*exists) {
    // A clone source fetched from another Comb lands in its source VM's dataset here, with its snapshot.
    if (core::Error err = destroyVMDataset(ctx, physicalID, "stale ")) return err;
  }
  // When this node holds the VM's replica, the HAST dataset is live data and must survive. Only
  // the plain dataset, the guest and the rules are leftovers then.
  if (!replicatedHere) {
    if (core::Error err = reclaimHASTRole(ctx, "vm-" + physicalID)) {
      return core::Wrap("reclaiming stale HAST resource", err);
    }
  }
  return core::Wrap("flushing stale firewall rules", flushVMAnchor(ctx, physicalID));
}

// For physical id "web1" the resource is "vm-web1" and the dataset "hast-vm-web1". A missing
// dataset counts as success, so repeated calls do no harm.
core::Error Reconciler::reclaimHASTRole(const core::Context& ctx, const std::string& resource) {
  const std::string dataset = "hast-" + resource;
  core::Result<bool> exists = leftoverDatasetExists(ctx, dataset);
  if (!exists) return core::Wrap("checking stale dataset", exists.error());
  if (!*exists) return {};
  return core::Wrap("destroying stale dataset", destroyLeftoverDataset(ctx, dataset));
}

}  // namespace varnel::cluster
