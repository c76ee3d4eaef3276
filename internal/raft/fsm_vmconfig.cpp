// VM sizing, renaming a VM's logical identity, and the Colony's disk-size floor.

#include "api/internalpb/records.h"
#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

// Both vcpus limits are inclusive: 1 and 16 are accepted, 0 and 17 refused. Memory has only a
// lower limit, and 128 itself passes.
constexpr uint32_t kMinVCPUs = 1;
constexpr uint32_t kMaxVCPUs = 16;
constexpr uint64_t kMinMemoryMB = 128;

// Builds the answer for both successful outcomes. The rename result holds its own copy of the
// message while r.VM shares the record, so the copy has to be taken before vm is moved from. The
// record must not be null.
FSMApplyResult Renamed(uint64_t index, Record<v1::VMDefinition> vm, std::string outcome) {
  auto rename = std::make_shared<v1::RenameVMIdentityResult>();
  *rename->mutable_vm() = *vm;
  rename->set_outcome(std::move(outcome));
  FSMApplyResult r;
  r.Index = index;
  r.VM = std::move(vm);
  r.RenameResult = std::move(rename);
  return r;
}

// The source is gone: either the rename already happened (the destination carries the expected
// identity and placement) and the repeat succeeds without a change, or it is refused.
FSMApplyResult renameRetryOutcome(const FSMStore& s, uint64_t index,
                                  const v1::RenameVMIdentity& op) {
  const std::string& src = op.source_id();
  const std::string& dst = op.destination_id();
  Record<v1::VMDefinition> existing = s.vms().Get(dst);
  if (!existing) {
    return Refusef(index,
                   "RenameVMIdentity: source VM {} does not exist, and no VM {} exists either",
                   Q(src), Q(dst));
  }
  // With no expected identity given, the source id stands in for it, which fits a VM not renamed
  // before. After vm-a became vm-b and then vm-c, resource_id is still vm-a, so a repeat of the
  // step from vm-b to vm-c matches only if it names vm-a as expected.
  const std::string& expected = op.expected_resource_id().empty() ? src : op.expected_resource_id();
  if (existing->resource_id() != expected) {
    return Refusef(index,
                   "RenameVMIdentity: destination id {} is already in use by a different VM "
                   "(physical identity {}, not {}); refusing to overwrite it",
                   Q(dst), Q(existing->resource_id()), Q(expected));
  }
  if (!op.expected_node_id().empty() && existing->node_id() != op.expected_node_id()) {
    return Refusef(index,
                   "RenameVMIdentity: destination id {} is owned by node {}, not {} as this "
                   "request expected; refusing to overwrite it",
                   Q(dst), Q(existing->node_id()), Q(op.expected_node_id()));
  }
  if (!op.expected_replica_node_id().empty() &&
      existing->replica_node_id() != op.expected_replica_node_id()) {
    return Refusef(index,
                   "RenameVMIdentity: destination id {} has replica node {}, not {} as this "
                   "request expected; refusing to overwrite it",
                   Q(dst), Q(existing->replica_node_id()), Q(op.expected_replica_node_id()));
  }
  // Nothing is written on this path; the stored record itself is returned, so the request can be
  // repeated any number of times.
  return Renamed(index, std::move(existing), "already_renamed");
}

}  // namespace

// The last callback decides: a returned text refuses the command and nullopt accepts it. It writes
// to next only after the last check, so a refusal leaves no half-applied sizing.
FSMApplyResult applySetVMConfig(FSMStore& s, uint64_t index, const v1::SetVMConfig& op) {
  return ChangeStored(
      index, "SetVMConfig", s.vms(), op.id(), &FSMApplyResult::VM,
      [&](auto next) { s.PutVM(op.id(), next); },
      [&](const v1::VMDefinition& stored, v1::VMDefinition& next) -> std::optional<std::string> {
        if (stored.desired_state() == v1::VM_STATE_DELETING) {
          return fmt::format("SetVMConfig: VM {} is marked for deletion", Q(op.id()));
        }
        if (op.vcpus() < kMinVCPUs || op.vcpus() > kMaxVCPUs) {
          return fmt::format("SetVMConfig: vcpus {} is outside the supported range {}-{}",
                             op.vcpus(), kMinVCPUs, kMaxVCPUs);
        }
        if (op.memory_mb() < kMinMemoryMB) {
          return fmt::format("SetVMConfig: memory_mb {} is below the minimum of {} MB",
                             op.memory_mb(), kMinMemoryMB);
        }
        next.set_vcpus(op.vcpus());
        next.set_memory_mb(op.memory_mb());
        return std::nullopt;
      });
}

FSMApplyResult applyRenameVMIdentity(FSMStore& s, uint64_t index, const v1::RenameVMIdentity& op) {
  const std::string& src = op.source_id();
  const std::string& dst = op.destination_id();
  if (src.empty()) return Refuse(index, "RenameVMIdentity: source_id must be set");
  if (dst.empty()) return Refuse(index, "RenameVMIdentity: destination_id must be set");
  if (!cellrules::ValidIdentifier(src)) {
    return Refusef(index, "RenameVMIdentity: invalid source_id {}: {}", Q(src), kIdentifierRule);
  }
  if (!cellrules::ValidIdentifier(dst)) {
    return Refusef(index, "RenameVMIdentity: invalid destination_id {}: {}", Q(dst),
                   kIdentifierRule);
  }
  if (src == dst) {
    return Refusef(index,
                   "RenameVMIdentity: source_id and destination_id are both {}; a rename must "
                   "change the logical identity",
                   Q(src));
  }
  // Looking up the source before the destination separates a repeat from a collision. Source gone
  // and destination present may be a rename already done; both present means the destination
  // belongs to another VM and is refused further down.
  Record<v1::VMDefinition> vm = s.vms().Get(src);
  if (!vm) return renameRetryOutcome(s, index, op);
  const std::string& physical = internalpb::PhysicalIdentity(*vm);
  // The three expectations let a caller act only on the VM it last saw. Each is skipped when
  // empty, so a request without them renames whatever VM now has the source id.
  if (!op.expected_node_id().empty() && vm->node_id() != op.expected_node_id()) {
    return Refusef(index,
                   "RenameVMIdentity: VM {} is owned by node {}, not {} as this request "
                   "expected; refusing to rename it",
                   Q(src), Q(vm->node_id()), Q(op.expected_node_id()));
  }
  if (!op.expected_replica_node_id().empty() &&
      vm->replica_node_id() != op.expected_replica_node_id()) {
    return Refusef(index,
                   "RenameVMIdentity: VM {} has replica node {}, not {} as this request "
                   "expected; refusing to rename it",
                   Q(src), Q(vm->replica_node_id()), Q(op.expected_replica_node_id()));
  }
  if (!op.expected_resource_id().empty() && physical != op.expected_resource_id()) {
    return Refusef(index,
                   "RenameVMIdentity: VM {} has physical identity {}, not {} as this request "
                   "expected; refusing to rename it",
                   Q(src), Q(physical), Q(op.expected_resource_id()));
  }
  if (vm->desired_state() == v1::VM_STATE_DELETING) {
    return Refusef(index,
                   "RenameVMIdentity: VM {} is marked for deletion; its host resources are being "
                   "torn down, so it cannot be renamed",
                   Q(src));
  }
  if (vm->migration_fenced()) {
    return Refusef(index,
                   "RenameVMIdentity: VM {} is fenced by an in-progress migration; it cannot be "
                   "renamed until that migration settles",
                   Q(src));
  }
  // Only logical ids are compared. A destination that is some VM's physical identity is allowed,
  // which lets a VM created as vm-a and now called vm-c be renamed back to vm-a.
  if (s.vms().Get(dst)) {
    return Refusef(index,
                   "RenameVMIdentity: destination id {} is already in use; refusing to overwrite "
                   "it",
                   Q(dst));
  }
  // The change is made on a copy, so holders of the old record see no difference. Writing the
  // identity out explicitly keeps it from following the new id; the other fields come along
  // unchanged.
  std::shared_ptr<v1::VMDefinition> next = Copy(*vm);
  next->set_resource_id(physical);
  next->set_id(dst);
  s.EraseVM(src);
  // The pointer is passed without a move because the next line still needs it; the result then
  // refers to the same record that was stored.
  s.PutVM(dst, next);
  return Renamed(index, std::move(next), "renamed");
}

FSMApplyResult applySetColonyDiskSize(FSMStore& s, uint64_t index,
                                      const v1::SetColonyDiskSize& op) {
  // Without a recorded floor, 0 would also fail the comparison below, but with a text about a
  // floor of 0 MB already being set. Testing it first gives the real reason.
  if (op.floor_mb() == 0) {
    return Refuse(index,
                  "SetColonyDiskSize: refusing a floor of 0 MB; there is exactly one way to say "
                  "\"no floor recorded\" and it is the absence of any SetColonyDiskSize in this "
                  "Colony's log, so 0 is not an unset marker");
  }
  // A missing record reads as 0, so a first floor of 1 MB or more passes. Equality is refused too:
  // repeating an accepted command gets a refusal, unlike a repeated rename.
  const uint64_t current = s.colony_disk_size() ? s.colony_disk_size()->floor_mb() : 0;
  if (op.floor_mb() <= current) {
    return Refusef(index,
                   "SetColonyDiskSize: refusing to set the Colony disk-size floor to {} MB because "
                   "this Colony's floor is already {} MB, and the floor can only be raised; there "
                   "is no way to lower it and nothing that resizes an existing disk, so a lower "
                   "floor would only apply to disks created from here on",
                   op.floor_mb(), current);
  }
  auto floor = std::make_shared<v1::ColonyDiskSize>();
  floor->set_floor_mb(op.floor_mb());
  floor->set_set_by(op.set_by());
  floor->set_set_by_key(op.set_by_key());
  // The time comes from the command, not from the local clock, so that nodes applying the same log
  // entry store the same record.
  floor->set_set_at_unix(op.now_unix());
  s.set_colony_disk_size(floor);
  FSMApplyResult r;
  r.Index = index;
  r.ColonyDiskSize = std::move(floor);
  return r;
}

// Returns the refusal text, or nullopt when the size is acceptable. The op name only starts the
// message, and previous_size is the size stored so far, 0 if there is none.
std::optional<std::string> checkPerVMDiskSize(const FSMStore& s, std::string_view op,
                                              std::string_view id, uint64_t new_size,
                                              uint64_t previous_size) {
  if (new_size == 0) return std::nullopt;  // the VM takes the floor
  // A size stored before the floor was raised stays acceptable while it is not changed.
  if (previous_size != 0 && previous_size == new_size) return std::nullopt;
  const Record<v1::ColonyDiskSize>& floor = s.colony_disk_size();
  // Before a floor is recorded no size is too small. The limit is inclusive: with a floor of
  // 10240, 10240 passes, and 9000 is refused even when it replaces a stored 8192.
  if (!floor || new_size >= floor->floor_mb()) return std::nullopt;
  return fmt::format(
      "{}: VM {} names a disk_size_mb of {} MB, which is below this Colony's disk-size floor of {} "
      "MB (ADR-0148); a per-VM size may only go above the floor, never below it, so set "
      "disk_size_mb to at least {}, or leave it at 0 to take the floor itself",
      op, Q(id), new_size, floor->floor_mb(), floor->floor_mb());
}

}  // namespace varnel::raft
