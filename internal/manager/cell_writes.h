// The writes that VMs and jails share but for their records: a command applied by tallyd and
// answered with the stored record, and the force purge and migration that first look at the
// leader's record. Only the traits below tell the two kinds apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/cell_refusals.h"
#include "internal/manager/convert.h"
#include "internal/manager/server.h"

namespace varnel::manager {

struct VMWrites {
  using Record = rep::VMDefinition;
  static constexpr CellKind kKind = kVMKind;
  static constexpr rep::VMState kDeleting = rep::VM_STATE_DELETING;
  template <class Message>
  static const auto& Of(const Message& m) { return m.vm(); }
  template <class Message>
  static auto* MutableOf(Message* m) { return m->mutable_vm(); }
  static void Purge(rep::Command& command, const std::string& id) { command.mutable_purge_vm()->set_id(id); }
  static Record* Update(rep::Command& command) { return command.mutable_update_vm()->mutable_vm(); }
  static ApplyResult<Record> Apply(Server& s, const core::Context& ctx, const rep::Command& command,
                                   uint32_t timeout_ms) {
    return s.applyCommand(ctx, command, timeout_ms);
  }
  static api::VMDefinition ToAPI(const Record& record) { return fromInternalVM(record); }
};

struct JailWrites {
  using Record = rep::JailDefinition;
  static constexpr CellKind kKind = kJailKind;
  static constexpr rep::JailState kDeleting = rep::JAIL_STATE_DELETING;
  template <class Message>
  static const auto& Of(const Message& m) { return m.jail(); }
  template <class Message>
  static auto* MutableOf(Message* m) { return m->mutable_jail(); }
  static void Purge(rep::Command& command, const std::string& id) { command.mutable_purge_jail()->set_id(id); }
  static Record* Update(rep::Command& command) { return command.mutable_update_jail()->mutable_jail(); }
  static ApplyResult<Record> Apply(Server& s, const core::Context& ctx, const rep::Command& command,
                                   uint32_t timeout_ms) {
    return s.applyJailCommand(ctx, command, timeout_ms);
  }
  static api::JailDefinition ToAPI(const Record& record) { return fromInternalJail(record); }
};

// "VM \"x\" not found", "jail \"x\" not found".
inline std::string CellNotFound(CellKind kind, const std::string& id) {
  return std::string(kind.noun) + " " + core::Quote(id) + " not found";
}

// A write that tallyd decides: submitted here, sent on to the leader's keeperd when this tallyd
// is not the leader, and otherwise answered with the stored record or the error and hint. True
// when *response is the leader's keeperd's answer.
template <class Writes, class Response, class Send>
bool ApplyCell(Server& s, const managerrpc::CallContext& call, const rep::Command& command, uint32_t timeout_ms,
               Response* response, Send send) {
  auto r = Writes::Apply(s, call.ctx, command, timeout_ms);
  if (s.forwardToLeader(call, r.leaderHint, &r.error, response, send, timeout_ms)) return true;
  if (r.record) *Writes::MutableOf(response) = Writes::ToAPI(*r.record);
  response->set_error(r.error);
  response->set_leader_hint(r.leaderHint);
  return false;
}

// A force purge (no target) or a migration to *target of the Cell the leader's read answered:
// refused when there is no such Cell or cell_refusals refuses, else the purge, or the record with
// owner and replica swapped so that the synced replica takes over.
template <class Writes, class Answer, class Response, class Send>
void PurgeOrMigrateCell(Server& s, const managerrpc::CallContext& call, const std::string& id, const Answer& read,
                        const std::optional<std::string>& target, uint32_t timeout_ms, Response* response, Send send) {
  if (!read.found()) {
    response->set_error(CellNotFound(Writes::kKind, id));
    return;
  }
  const typename Writes::Record& cell = Writes::Of(read);
  const CellPlacement placement{cell.node_id(), cell.replica_node_id(), cell.desired_state() == Writes::kDeleting};
  std::string refused = target ? MigrateRefusal(Writes::kKind, id, *target, placement)
                               : ForcePurgeRefusal(Writes::kKind, id, placement);
  if (!refused.empty()) {
    response->set_error(refused);
    return;
  }
  rep::Command command;
  if (target) {
    typename Writes::Record* moved = Writes::Update(command);
    *moved = cell;
    moved->set_node_id(*target);
    moved->set_replica_node_id(cell.node_id());
  } else {
    Writes::Purge(command, id);
  }
  ApplyCell<Writes>(s, call, command, timeout_ms, response, send);
}

}  // namespace varnel::manager
