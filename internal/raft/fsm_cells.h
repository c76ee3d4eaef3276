// What VM and jail commands share: the lifecycle of a Cell record (mark for deletion, purge, the
// desired state) and narrow changes of one stored Cell. Internal to the state machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {

struct VMCell {
  using Def = v1::VMDefinition;
  static constexpr std::string_view kKind = "VM";
  static constexpr std::string_view kDelete = "DeleteVM";
  static constexpr std::string_view kPurge = "PurgeVM";
  static constexpr std::string_view kSetState = "SetVMDesiredState";
  static constexpr auto kDeleting = v1::VM_STATE_DELETING;
  static constexpr auto kStopped = v1::VM_STATE_STOPPED;
  static constexpr auto kRunning = v1::VM_STATE_RUNNING;
  static constexpr auto kRestarting = v1::VM_STATE_RESTARTING;
  static constexpr auto kSlot = &FSMApplyResult::VM;
  static const Table<Def>& Stored(const FSMStore& s) { return s.vms(); }
  static void Put(FSMStore& s, const std::string& id, Record<Def> r) { s.PutVM(id, std::move(r)); }
  static Record<Def> Erase(FSMStore& s, const std::string& id) { return s.EraseVM(id); }
};

struct JailCell {
  using Def = v1::JailDefinition;
  static constexpr std::string_view kKind = "jail";
  static constexpr std::string_view kDelete = "DeleteJail";
  static constexpr std::string_view kPurge = "PurgeJail";
  static constexpr std::string_view kSetState = "SetJailDesiredState";
  static constexpr auto kDeleting = v1::JAIL_STATE_DELETING;
  static constexpr auto kStopped = v1::JAIL_STATE_STOPPED;
  static constexpr auto kRunning = v1::JAIL_STATE_RUNNING;
  static constexpr auto kRestarting = v1::JAIL_STATE_RESTARTING;
  static constexpr auto kSlot = &FSMApplyResult::Jail;
  static const Table<Def>& Stored(const FSMStore& s) { return s.jails(); }
  static void Put(FSMStore& s, const std::string& id, Record<Def> r) {
    s.PutJail(id, std::move(r));
  }
  static Record<Def> Erase(FSMStore& s, const std::string& id) { return s.EraseJail(id); }
};

// A narrow change of the Cell stored under id (see ChangeStored).
template <class Cell, class Change>
FSMApplyResult ChangeCell(FSMStore& s, uint64_t index, std::string_view op, const std::string& id,
                          Change change) {
  return ChangeStored(
      index, op, Cell::Stored(s), id, Cell::kSlot, [&](auto next) { Cell::Put(s, id, next); },
      change);
}

// A placed Cell has host resources: it is marked, and its Comb tears it down and then purges the
// record. An unplaced one has none and goes at once.
template <class Cell>
FSMApplyResult DeleteCell(FSMStore& s, uint64_t index, const std::string& id) {
  Record<typename Cell::Def> stored = Cell::Stored(s).Get(id);
  if (!stored) return Refusef(index, "{}: id {} does not exist", Cell::kDelete, Q(id));
  if (stored->node_id().empty()) return Answer(index, Cell::kSlot, Cell::Erase(s, id));
  return ChangeCell<Cell>(s, index, Cell::kDelete, id, [](const auto&, auto& next) {
    next.set_desired_state(Cell::kDeleting);
    return std::optional<std::string>();
  });
}

// Only a Cell marked for deletion is purged; purging one that is gone already succeeds with no
// record, so a repeated purge is harmless.
template <class Cell>
FSMApplyResult PurgeCell(FSMStore& s, uint64_t index, const std::string& id) {
  Record<typename Cell::Def> stored = Cell::Stored(s).Get(id);
  if (!stored) return Answer(index, Cell::kSlot, nullptr);
  if (stored->desired_state() != Cell::kDeleting) {
    return Refusef(index, "{}: {} {} is not marked for deletion - call {} first", Cell::kPurge,
                   Cell::kKind, Q(id), Cell::kDelete);
  }
  return Answer(index, Cell::kSlot, Cell::Erase(s, id));
}

// The desired state moves among stopped, running and restarting, and never away from deleting.
template <class Cell, class State>
FSMApplyResult SetCellDesiredState(FSMStore& s, uint64_t index, const std::string& id,
                                   State wanted) {
  return ChangeCell<Cell>(
      s, index, Cell::kSetState, id,
      [&](const auto& stored, auto& next) -> std::optional<std::string> {
        if (stored.desired_state() == Cell::kDeleting) {
          return fmt::format("{}: {} {} is marked for deletion", Cell::kSetState, Cell::kKind,
                             Q(id));
        }
        if (wanted != Cell::kStopped && wanted != Cell::kRunning && wanted != Cell::kRestarting) {
          return fmt::format("{}: desired_state must be stopped, running, or restarting",
                             Cell::kSetState);
        }
        next.set_desired_state(wanted);
        return std::nullopt;
      });
}

}  // namespace varnel::raft
