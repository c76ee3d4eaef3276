// VM commands: create, whole update, delete and purge, and the narrow changes of phase, desired
// state, firewall pause, firewall rules and Cloudflare exposure.

#include "api/internalpb/records.h"
#include "internal/raft/fsm_cells.h"

namespace varnel::raft {
namespace {

// Moves the pointer into the answer, leaving the caller's empty, so callers do this last, after
// PutVM.
FSMApplyResult WithVM(uint64_t index, Record<v1::VMDefinition> vm) {
  return Answer(index, &FSMApplyResult::VM, std::move(vm));
}

// Returns the refusal text, or nullopt when there is nothing to clone or the reference is well
// formed. Only the form is checked, not whether the snapshot exists.
std::optional<std::string> CheckCloneRef(std::string_view op, const v1::VMDefinition& vm) {
  if (vm.clone_from_snapshot().empty() || cellrules::ValidSnapshotRef(vm.clone_from_snapshot())) {
    return std::nullopt;
  }
  return fmt::format(
      "{}: invalid clone_from_snapshot {}: must be \"sourceid@snapshotname\" using only "
      "alphanumerics, '-', and '_'",
      op, Q(vm.clone_from_snapshot()));
}

// Fixes the cell type for the narrow commands below. The change callback edits the next record and
// returns a refusal text or an empty optional, which is what NoRefusal() makes.
template <class Change>
FSMApplyResult ChangeVM(FSMStore& s, uint64_t index, std::string_view op, const std::string& id,
                        Change change) {
  return ChangeCell<VMCell>(s, index, op, id, change);
}

using NoRefusal = std::optional<std::string>;

}  // namespace

// The lookup keeps a reference to the store but its own copy of the network id, so it must not
// outlive the store.
cellrules::HolderLookup usedIPsOnNetwork(const FSMStore& s, const std::string& network_id) {
  return
      [&s, network_id](const std::string& address) { return s.AddressHolder(network_id, address); };
}

// Only picks an address. The choice takes effect when the caller stores a VM that carries it.
core::Result<std::string> allocateIP(const FSMStore& s, const v1::NetworkDefinition& network) {
  return cellrules::AllocateIPv4(network.id(), network.subnet(), usedIPsOnNetwork(s, network.id()));
}

// id refers into vm, so once Take(vm) has run the code reads next->id() instead.
FSMApplyResult applyCreateVM(FSMStore& s, uint64_t index, v1::VMDefinition& vm) {
  const std::string& id = vm.id();
  if (id.empty()) return Refuse(index, "CreateVM: id must be set");
  if (!cellrules::ValidIdentifier(id)) {
    return Refusef(index, "CreateVM: invalid id {}: {}", Q(id), kIdentifierRule);
  }
  if (s.vms().Get(id)) return Refusef(index, "CreateVM: id {} already exists", Q(id));
  // The lookup by id above misses this case: a VM created as "a" and renamed "b" is no longer
  // found under "a", but its host resources still use that name.
  if (s.IsPhysicalIdentity(id)) {
    return Refusef(index,
                   "CreateVM: id {} is already in use as another VM's physical identity; a "
                   "renamed VM keeps the host resources named for its original id, so that name "
                   "cannot be reused until that VM is deleted",
                   Q(id));
  }
  if (std::optional<std::string> refusal = CheckCloneRef("CreateVM", vm)) {
    return Refuse(index, std::move(*refusal));
  }
  std::shared_ptr<v1::VMDefinition> next = Take(vm);
  // The final 0 stands where applyUpdateVM passes the stored disk size, since a new VM has none.
  if (std::optional<std::string> refusal =
          checkPerVMDiskSize(s, "CreateVM", next->id(), next->disk_size_mb(), 0)) {
    return Refuse(index, std::move(*refusal));
  }
  // The MAC depends on the id alone and overwrites one sent in the request, so applying the same
  // command on another replica gives the same address.
  next->set_mac_address(cellrules::DeriveMAC(next->id()));
  if (next->resource_id().empty()) next->set_resource_id(next->id());
  if (!next->network_id().empty()) {
    Record<v1::NetworkDefinition> network = s.networks().Get(next->network_id());
    if (!network) {
      return Refusef(index, "CreateVM: network {} does not exist", Q(next->network_id()));
    }
    // Only a network that is not uplink-bridged draws an address from its subnet. If that fails,
    // the create is refused before anything is stored.
    if (!network->uplink_bridged()) {
      core::Result<std::string> address = allocateIP(s, *network);
      if (!address.ok()) return Refuse(index, "CreateVM: " + address.error().message());
      next->set_ip_address(*address);
    }
  }
  s.PutVM(next->id(), next);
  return WithVM(index, std::move(next));
}

// Replaces the operator-editable part of a VM. Fields that other operations own or that the
// running Comb reports (address, MAC, physical identity, phase, firewall pause, Cloudflare
// exposure, migration fence) are kept from the stored record, so that an update built from an
// older read cannot undo them; a VM being torn down is not updated at all, so that an update
// cannot revive it.
FSMApplyResult applyUpdateVM(FSMStore& s, uint64_t index, v1::VMDefinition& vm) {
  // A copy, unlike in applyCreateVM, because id is still needed after Take(vm).
  const std::string id = vm.id();
  Record<v1::VMDefinition> stored = s.vms().Get(id);
  if (!stored) return Refusef(index, "UpdateVM: id {} does not exist", Q(id));
  if (stored->desired_state() == v1::VM_STATE_DELETING) {
    return Refusef(index, "UpdateVM: VM {} is marked for deletion", Q(id));
  }
  if (vm.desired_state() == v1::VM_STATE_DELETING) {
    return Refusef(index, "UpdateVM: desired_state of VM {} cannot be deleting - call DeleteVM",
                   Q(id));
  }
  if (std::optional<std::string> refusal = CheckCloneRef("UpdateVM", vm)) {
    return Refuse(index, std::move(*refusal));
  }
  if (std::optional<std::string> refusal =
          checkPerVMDiskSize(s, "UpdateVM", id, vm.disk_size_mb(), stored->disk_size_mb())) {
    return Refuse(index, std::move(*refusal));
  }
  // The stored address is carried over below, so a new network would leave the VM with an address
  // allocated from the old one's subnet. A VM without an address may change network.
  if (!stored->ip_address().empty() && vm.network_id() != stored->network_id()) {
    return Refusef(index, "UpdateVM: cannot change network_id of {} while it holds address {}",
                   Q(id), stored->ip_address());
  }
  if (!vm.network_id().empty() && !s.networks().Get(vm.network_id())) {
    return Refusef(index, "UpdateVM: network {} does not exist", Q(vm.network_id()));
  }
  std::shared_ptr<v1::VMDefinition> next = Take(vm);
  // What is not copied from stored here comes from the request, even when left empty there. A new
  // field that another command owns has to join this list, or a whole update would overwrite it.
  next->set_mac_address(stored->mac_address());
  next->set_ip_address(stored->ip_address());
  // A resource_id in the request is discarded, so an update cannot detach the VM from its host
  // resources.
  next->set_resource_id(internalpb::PhysicalIdentity(*stored));
  next->set_phase(stored->phase());
  next->set_phase_error(stored->phase_error());
  next->set_firewall_paused(stored->firewall_paused());
  next->set_cloudflare_hostname(stored->cloudflare_hostname());
  next->set_cloudflare_port(stored->cloudflare_port());
  next->set_migration_fenced(stored->migration_fenced());
  s.PutVM(id, next);
  return WithVM(index, std::move(next));
}

FSMApplyResult applyDeleteVM(FSMStore& s, uint64_t index, const std::string& id) {
  return DeleteCell<VMCell>(s, index, id);
}

FSMApplyResult applyPurgeVM(FSMStore& s, uint64_t index, const std::string& id) {
  return PurgeCell<VMCell>(s, index, id);
}

// Phase and error are written together, so a report with an empty phase_error clears the previous
// error.
FSMApplyResult applyUpdateVMPhase(FSMStore& s, uint64_t index, const v1::UpdateVMPhase& op) {
  return ChangeVM(s, index, "UpdateVMPhase", op.id(), [&](const auto&, v1::VMDefinition& next) {
    next.set_phase(op.phase());
    next.set_phase_error(op.phase_error());
    return NoRefusal();
  });
}

// Changes the flag alone and leaves the rules in place, so they are still there when the pause
// ends.
FSMApplyResult applySetVMFirewallPaused(FSMStore& s, uint64_t index,
                                        const v1::SetVMFirewallPaused& op) {
  return ChangeVM(s, index, "SetVMFirewallPaused", op.id(),
                  [&](const auto&, v1::VMDefinition& next) {
                    next.set_firewall_paused(op.paused());
                    return NoRefusal();
                  });
}

// Hostname and port are replaced as a pair. The explicit return type is needed because the lambda
// returns a string in one place and nullopt in another, which deduction would reject.
FSMApplyResult applySetVMCloudflareExposure(FSMStore& s, uint64_t index,
                                            const v1::SetVMCloudflareExposure& op) {
  return ChangeVM(s, index, "SetVMCloudflareExposure", op.id(),
                  [&](const auto&, v1::VMDefinition& next) -> NoRefusal {
                    // An empty hostname skips the check and is stored, which removes the current
                    // one. The check runs before either field is set.
                    if (!op.hostname().empty() && !cellrules::ValidHostname(op.hostname())) {
                      return fmt::format("SetVMCloudflareExposure: invalid hostname {}: {}",
                                         Q(op.hostname()), kHostnameRule);
                    }
                    next.set_cloudflare_hostname(op.hostname());
                    next.set_cloudflare_port(op.port());
                    return std::nullopt;
                  });
}

FSMApplyResult applySetVMDesiredState(FSMStore& s, uint64_t index,
                                      const v1::SetVMDesiredState& op) {
  return SetCellDesiredState<VMCell>(s, index, op.id(), op.desired_state());
}

// Replaces the whole list, so an empty one removes the existing rules. Swap avoids copying where
// it can and leaves the old rules in op, which is why op is not const and must not be read for the
// requested rules afterwards.
FSMApplyResult applySetVMFirewallRules(FSMStore& s, uint64_t index, v1::SetVMFirewallRules& op) {
  return ChangeVM(s, index, "SetVMFirewallRules", op.id(),
                  [&](const auto&, v1::VMDefinition& next) {
                    next.mutable_firewall_rules()->Swap(op.mutable_firewall_rules());
                    return NoRefusal();
                  });
}

}  // namespace varnel::raft
