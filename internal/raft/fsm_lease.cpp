// Restart leases: the Colony-wide permission for one node to restart one service, so that two
// Combs never restart the same service at once and a voter's restart is followed by a cooldown.
// A lease has no expiry: a matching completion frees it, its holder gives it back when the restart
// was never issued, or a forced grant replaces it.

#include <algorithm>

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {

FSMApplyResult applyAcquireRestartLease(FSMStore& s, uint64_t index, v1::AcquireRestartLease& op) {
  // Inside a controlled update the request must prove it belongs to the update's holder. A
  // matching fence only lets the request on to the checks below; it overrides nothing.
  if (op.has_colony_update_fence() && !op.colony_update_fence().operation_id().empty()) {
    Record<v1::ColonyUpdate> active = activeColonyUpdate(s);
    if (!fenceMatchesActive(&op.colony_update_fence(), active.get())) {
      const std::string action =
          fmt::format("acquire the restart lease for {} on {}", Q(op.service()), Q(op.node_id()));
      return Refuse(index, fenceRefusal(action, op.colony_update_fence(), active.get()));
    }
  }
  Record<v1::RestartLease> held = s.restart_leases().Get(op.service());
  Record<v1::RestartRecord> last = s.restart_records().Get(op.service());
  // Only a voter's restart starts a cooldown: that is the restart that costs the Colony quorum
  // margin. A completion stamped after the request gives a negative age and counts as inside.
  int64_t age = 0;
  bool cooling = false;
  if (last) {
    const auto& voters = op.voter_node_ids();
    if (std::find(voters.begin(), voters.end(), last->node_id()) != voters.end()) {
      age = WrapSub(op.requested_at_unix(), last->completed_at_unix());
      cooling = age < op.cooldown_seconds();
    }
  }
  if ((!held && !cooling) || op.force()) {
    auto lease = std::make_shared<v1::RestartLease>();
    lease->set_lease_id(index);
    lease->set_service(op.service());
    lease->set_holder_node_id(op.node_id());
    lease->set_requested_at_unix(op.requested_at_unix());
    lease->set_force(op.force() && (held || cooling));
    s.restart_leases().Put(op.service(), lease);
    return Answer(index, &FSMApplyResult::RestartLease, std::move(lease));
  }
  if (held) {
    return Refusef(index,
                   "AcquireRestartLease: {} already has an unconfirmed restart lease held by node "
                   "{} (requested at {}) - refusing to grant a second one until it is confirmed "
                   "complete or explicitly overridden with force",
                   Q(op.service()), Q(held->holder_node_id()), held->requested_at_unix());
  }
  return Refusef(index,
                 "AcquireRestartLease: {} was restarted by voter {} {}s ago, inside the {}s "
                 "cooldown - refusing to grant a concurrent restart lease",
                 Q(op.service()), Q(last->node_id()), age, op.cooldown_seconds());
}

// Never refused: the completion is recorded whatever the lease says, and only the completion of
// the held lease by its holder frees it.
FSMApplyResult applyRecordRestartCompleted(FSMStore& s, uint64_t index,
                                           v1::RecordRestartCompleted& op) {
  auto record = std::make_shared<v1::RestartRecord>();
  record->set_service(op.service());
  record->set_node_id(op.node_id());
  record->set_completed_at_unix(op.completed_at_unix());
  s.restart_records().Put(op.service(), record);
  Record<v1::RestartLease> held = s.restart_leases().Get(op.service());
  if (held && held->lease_id() == op.lease_id() && held->holder_node_id() == op.node_id()) {
    s.restart_leases().Erase(op.service());
  }
  return Answer(index, &FSMApplyResult::RestartRecord, std::move(record));
}

// The restart records stay as they are: the cooldown counts only restarts that happened. Anything
// but the held lease is refused, so a late or repeated release never frees a newer grant.
FSMApplyResult applyReleaseRestartLease(FSMStore& s, uint64_t index, const v1::ReleaseRestartLease& op) {
  Record<v1::RestartLease> held = s.restart_leases().Get(op.service());
  if (!held) {
    return Refusef(index, "ReleaseRestartLease: {} holds no restart lease, so lease {} of node {} is not held",
                   Q(op.service()), op.lease_id(), Q(op.node_id()));
  }
  if (held->lease_id() != op.lease_id() || held->holder_node_id() != op.node_id()) {
    return Refusef(index,
                   "ReleaseRestartLease: lease {} of node {} is not the restart lease {} holds (lease {} of node "
                   "{}), so nothing was released",
                   op.lease_id(), Q(op.node_id()), Q(op.service()), held->lease_id(), Q(held->holder_node_id()));
  }
  s.restart_leases().Erase(op.service());
  return Answer(index, &FSMApplyResult::RestartLease, std::move(held));
}

RestartLeaseAnswer FSM::RestartLeaseState(std::string_view service) const {
  std::lock_guard lock(mu_);
  return {store_->restart_leases().Get(service), store_->restart_records().Get(service)};
}

}  // namespace varnel::raft
