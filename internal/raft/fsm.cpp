/*
 * Applies committed commands to the store of cluster state and answers reads from it. Apply
 * decodes one command and Dispatch passes it to the handler for its operation, whose result goes
 * back to the caller; what cannot be decoded or has no handler is refused as a result, too.
 * Commands and reads share one mutex, and reads hand out records or copies that remain usable
 * after it is released. StateDigest is the exception in its locking: it captures a snapshot under
 * the mutex, hashes it outside, and keeps the digest together with the counters that tell whether
 * it is still current.
 */
#include "internal/raft/fsm.h"

#include "api/internalpb/records.h"
#include "internal/raft/fsm_handlers.h"
#include "internal/raft/fsm_store.h"

namespace varnel::raft {

using Op = v1::Command::OpCase;

// The caller holds the FSM's mutex, as the handlers work on the store directly. Branches using
// mutable_ pass on parts of the decoded command itself, which may be altered because Apply parsed
// it for this one call. Where the inner record is absent, protobuf creates it on access, so the
// handler meets an empty message and not a null.
FSMApplyResult Dispatch(FSMStore& s, uint64_t i, v1::Command& c) {
  switch (c.op_case()) {
    case Op::kCreateVm: return applyCreateVM(s, i, *c.mutable_create_vm()->mutable_vm());
    case Op::kUpdateVm: return applyUpdateVM(s, i, *c.mutable_update_vm()->mutable_vm());
    case Op::kDeleteVm: return applyDeleteVM(s, i, c.delete_vm().id());
    case Op::kUpdateVmPhase: return applyUpdateVMPhase(s, i, c.update_vm_phase());
    case Op::kPurgeVm: return applyPurgeVM(s, i, c.purge_vm().id());
    case Op::kCreateNetwork:
      return applyCreateNetwork(s, i, *c.mutable_create_network()->mutable_network());
    case Op::kDeleteNetwork: return applyDeleteNetwork(s, i, c.delete_network().id());
    case Op::kCreateApiKey:
      return applyCreateAPIKey(s, i, *c.mutable_create_api_key()->mutable_key());
    case Op::kRevokeApiKey: return applyRevokeAPIKey(s, i, c.revoke_api_key().id());
    case Op::kCreateJail: return applyCreateJail(s, i, *c.mutable_create_jail()->mutable_jail());
    case Op::kUpdateJail: return applyUpdateJail(s, i, *c.mutable_update_jail()->mutable_jail());
    case Op::kDeleteJail: return applyDeleteJail(s, i, c.delete_jail().id());
    case Op::kUpdateJailPhase: return applyUpdateJailPhase(s, i, c.update_jail_phase());
    case Op::kPurgeJail: return applyPurgeJail(s, i, c.purge_jail().id());
    case Op::kSetVmFirewallPaused:
      return applySetVMFirewallPaused(s, i, c.set_vm_firewall_paused());
    case Op::kSetVmCloudflareExposure:
      return applySetVMCloudflareExposure(s, i, c.set_vm_cloudflare_exposure());
    case Op::kSetVmDesiredState: return applySetVMDesiredState(s, i, c.set_vm_desired_state());
    case Op::kSetJailDesiredState:
      return applySetJailDesiredState(s, i, c.set_jail_desired_state());
    case Op::kSetVmFirewallRules:
      return applySetVMFirewallRules(s, i, *c.mutable_set_vm_firewall_rules());
    case Op::kSetVmConfig: return applySetVMConfig(s, i, c.set_vm_config());
    case Op::kSetNetworkName: return applySetNetworkName(s, i, c.set_network_name());
    case Op::kCreatePendingJoinRequest:
      return applyCreatePendingJoinRequest(
          s, i, *c.mutable_create_pending_join_request()->mutable_request());
    case Op::kApprovePendingJoinRequest:
      return applyApprovePendingJoinRequest(s, i, *c.mutable_approve_pending_join_request());
    // Rejecting and cancelling share one handler; they differ in the final status and in the
    // operation name passed along.
    case Op::kRejectPendingJoinRequest:
      return applyResolvePendingJoinRequest(s, i, c.reject_pending_join_request().request_id(),
                                            v1::JOIN_REQUEST_STATUS_REJECTED,
                                            "RejectPendingJoinRequest");
    case Op::kCancelPendingJoinRequest:
      return applyResolvePendingJoinRequest(s, i, c.cancel_pending_join_request().request_id(),
                                            v1::JOIN_REQUEST_STATUS_CANCELLED,
                                            "CancelPendingJoinRequest");
    case Op::kPurgeJoinRequest:
      return applyPurgeJoinRequest(s, i, c.purge_join_request().request_id());
    case Op::kSetJailHostname: return applySetJailHostname(s, i, c.set_jail_hostname());
    case Op::kAcquireRestartLease:
      return applyAcquireRestartLease(s, i, *c.mutable_acquire_restart_lease());
    case Op::kRecordRestartCompleted:
      return applyRecordRestartCompleted(s, i, *c.mutable_record_restart_completed());
    case Op::kReleaseRestartLease: return applyReleaseRestartLease(s, i, c.release_restart_lease());
    case Op::kAcquireColonyUpdate:
      return applyAcquireColonyUpdate(s, i, *c.mutable_acquire_colony_update());
    case Op::kAdvanceColonyUpdate:
      return applyAdvanceColonyUpdate(s, i, *c.mutable_advance_colony_update());
    case Op::kReleaseColonyUpdate:
      return applyReleaseColonyUpdate(s, i, *c.mutable_release_colony_update());
    case Op::kHandoverColonyUpdate:
      return applyHandoverColonyUpdate(s, i, *c.mutable_handover_colony_update());
    case Op::kOpenColonyJoinWindow:
      return applyOpenColonyJoinWindow(s, i, *c.mutable_open_colony_join_window());
    case Op::kCloseColonyJoinWindow:
      return applyCloseColonyJoinWindow(s, i, *c.mutable_close_colony_join_window());
    case Op::kPinTrustedPeer:
      return applyPinTrustedPeer(s, i, *c.mutable_pin_trusted_peer()->mutable_peer());
    case Op::kSetTrustedPeerVoter:
      return applySetTrustedPeerVoter(s, i, *c.mutable_set_trusted_peer_voter());
    case Op::kUnpinTrustedPeer: return applyUnpinTrustedPeer(s, i, *c.mutable_unpin_trusted_peer());
    case Op::kTransitionTrustedPeer:
      return applyTransitionTrustedPeer(s, i, *c.mutable_transition_trusted_peer());
    case Op::kActivateTrustedPeerTransition:
      return applyActivateTrustedPeerTransition(s, i,
                                                *c.mutable_activate_trusted_peer_transition());
    case Op::kAbandonTrustedPeerTransition:
      return applyAbandonTrustedPeerTransition(s, i, *c.mutable_abandon_trusted_peer_transition());
    case Op::kCreateCertificateReservation:
      return applyCreateCertificateReservation(s, i, *c.mutable_create_certificate_reservation());
    case Op::kBindCertificateReservation:
      return applyBindCertificateReservation(s, i, *c.mutable_bind_certificate_reservation());
    case Op::kDeliverCertificateReservation:
      return applyDeliverCertificateReservation(s, i, *c.mutable_deliver_certificate_reservation());
    case Op::kDropCertificateReservation:
      return applyDropCertificateReservation(s, i, *c.mutable_drop_certificate_reservation());
    case Op::kRecordJoinApproval:
      return applyRecordJoinApproval(s, i, *c.mutable_record_join_approval());
    case Op::kVerifyJoinIntroduction:
      return applyVerifyJoinIntroduction(s, i, *c.mutable_verify_join_introduction());
    case Op::kReissueJoinSecondPin:
      return applyReissueJoinSecondPin(s, i, *c.mutable_reissue_join_second_pin());
    case Op::kConsumeJoinSecondPin:
      return applyConsumeJoinSecondPin(s, i, *c.mutable_consume_join_second_pin());
    case Op::kSetColonyDiskSize: return applySetColonyDiskSize(s, i, c.set_colony_disk_size());
    case Op::kSetColonyIdentity:
      return applySetColonyIdentity(s, i, *c.mutable_set_colony_identity());
    case Op::kRenameVmIdentity: return applyRenameVMIdentity(s, i, c.rename_vm_identity());
    case Op::kSetColonyEpoch: return applySetColonyEpoch(s, i, *c.mutable_set_colony_epoch());
    case Op::kAdvanceColonyEpoch:
      return applyAdvanceColonyEpoch(s, i, *c.mutable_advance_colony_epoch());
    // Guest migrations are declared in the schema, but nothing applies them.
    case Op::kStartGuestMigration:
    case Op::kUpdateGuestMigrationPhase:
    case Op::kFinishGuestMigration:
    case Op::OP_NOT_SET: break;
  }
  // There is no default label, so an operation without a case of its own ends up here, as the
  // guest migrations do. Refuse is not given the store, so the state stays as it was.
  return Refuse(i, "command has no op set");
}

// Never refused. A pin that only the purged request brought in (a non-voter) goes with it; a
// voter's pin stays, as the Comb is by then a member.
FSMApplyResult applyPurgeJoinRequest(FSMStore& s, uint64_t index, const std::string& request_id) {
  FSMApplyResult r;
  r.Index = index;
  // Erase returns the removed record, or null for an unknown id. In that case the result carries
  // just the index, and no pin is touched.
  r.PendingJoinRequest = s.pending_join_requests().Erase(request_id);
  if (r.PendingJoinRequest) {
    // The reference points into the erased request, which the result keeps alive, so it is still
    // valid for the lookup and the erase below.
    const std::string& node = r.PendingJoinRequest->node_id();
    if (Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node); pin && !pin->is_voter()) {
      s.trusted_peers().Erase(node);
    }
  }
  return r;
}

// Accepts a null result, so callers can pass on what they have without a test of their own. A null
// return therefore means either no result or a result without this record; GetColonyEpoch works
// the same way.
Record<v1::ColonyIdentity> GetColonyIdentity(const FSMApplyResult* result) {
  return result == nullptr ? nullptr : result->ColonyIdentity;
}

Record<v1::ColonyEpoch> GetColonyEpoch(const FSMApplyResult* result) {
  return result == nullptr ? nullptr : result->ColonyEpoch;
}

// Takes the digest of the empty store and notes both counters with it, so StateDigest has a valid
// answer from the start and need not hash until something changes.
FSM::FSM() : store_(std::make_unique<FSMStore>()) {
  digest_ = store_->Snapshot(0)->Digest();
  digest_restores_ = restores_;
  digest_generation_ = store_->generation();
}

FSM::~FSM() = default;

std::unique_ptr<FSM> NewFSM() { return std::make_unique<FSM>(); }

FSMApplyResult FSM::Apply(uint64_t index, std::string_view data) {
  std::lock_guard lock(mu_);
  // Set before decoding, so a refused command counts as applied as well. The index follows the
  // log, not the number of changes to the state.
  last_index_ = index;
  v1::Command cmd;
  // The command is already committed, so a decoding failure becomes an ordinary result and the log
  // can go on. The outcome depends on the bytes alone, which are the same on every node.
  if (core::Error err = internalpb::Unmarshal(data, &cmd)) {
    return Refuse(index, "invalid command encoding: " + err.message());
  }
  // The digest is not recomputed here: the store's generation moves with every change, and
  // StateDigest computes afresh whenever it has moved since the digest it keeps.
  return Dispatch(*store_, index, cmd);
}

uint64_t FSM::AppliedIndex() const {
  std::lock_guard lock(mu_);
  return last_index_;
}

// Answers from the kept digest while neither counter has moved. Say it was kept at generation 7
// and the store is now at 8: the state is captured under the lock and hashed without it. If a
// command moves the store to 9 meanwhile, the caller still gets the digest for 8, but it is not
// kept.
std::string FSM::StateDigest() const {
  // Declared outside the locked block so that the captured state survives it and can be hashed
  // after the mutex is free.
  std::shared_ptr<StateSnapshot> state;
  uint64_t restores = 0, generation = 0;
  {
    std::lock_guard lock(mu_);
    restores = restores_;
    generation = store_->generation();
    if (restores == digest_restores_ && generation == digest_generation_) return digest_;
    state = store_->Snapshot(last_index_);
  }
  // Hashing the whole state takes time in proportion to its size; Apply need not wait for it.
  std::string digest = state->Digest();
  std::lock_guard lock(mu_);
  // The store may have moved on during the hashing, and another caller may have kept a newer
  // digest by now. Without this check a slow caller would overwrite that one with its older
  // digest, and the next call would have to hash again.
  if (restores == restores_ && generation == store_->generation()) {
    digest_ = digest;
    digest_restores_ = restores;
    digest_generation_ = generation;
  }
  return digest;
}

bool FSM::AuthEnabled() const {
  std::lock_guard lock(mu_);
  return store_->auth_enabled();
}

namespace {

// Walks the table in place, so the caller must hold the mutex. The records are copied out in the
// table's own order, and the list can be used after the lock is gone.
template <class T>
std::vector<Record<T>> List(const Table<T>& table) {
  std::vector<Record<T>> out;
  out.reserve(table.size());
  for (const auto& [key, record] : table.all()) out.push_back(record);
  return out;
}

}  // namespace

// Null when there is no such id, so callers must test the record before using it. Jail and Network
// behave alike.
Record<v1::VMDefinition> FSM::VM(std::string_view id) const {
  std::lock_guard lock(mu_);
  return store_->vms().Get(id);
}

std::vector<Record<v1::VMDefinition>> FSM::ListVMs() const {
  std::lock_guard lock(mu_);
  return List(store_->vms());
}

Record<v1::JailDefinition> FSM::Jail(std::string_view id) const {
  std::lock_guard lock(mu_);
  return store_->jails().Get(id);
}

std::vector<Record<v1::JailDefinition>> FSM::ListJails() const {
  std::lock_guard lock(mu_);
  return List(store_->jails());
}

Record<v1::NetworkDefinition> FSM::Network(std::string_view id) const {
  std::lock_guard lock(mu_);
  return store_->networks().Get(id);
}

std::vector<Record<v1::NetworkDefinition>> FSM::ListNetworks() const {
  std::lock_guard lock(mu_);
  return List(store_->networks());
}

std::vector<Record<v1::ApiKey>> FSM::ListAPIKeys() const {
  std::lock_guard lock(mu_);
  return List(store_->api_keys());
}

// The last field of the answer tells a match from none; an empty APIKeyMatch stands for no match.
// The table is keyed by id and not by hash, so the lookup goes through the keys one by one and
// stops at the first hit.
APIKeyMatch FSM::ValidateHash(std::string_view hashed_key) const {
  // A malformed hash never matches, so a stored record with an empty or odd hash (possible in a
  // state restored from before hashes were checked) cannot answer for anything.
  if (!ValidKeyHash(hashed_key)) return {};
  // Locked only now, since the format check needs nothing from the store and a malformed hash then
  // does not hold up Apply.
  std::lock_guard lock(mu_);
  // In id order, so that of two records that a restored state may hold with one hash, every node
  // answers with the same one.
  for (const auto& [id, key] : store_->api_keys().all()) {
    if (key->hashed_key() == hashed_key) return {key->id(), key->role(), true};
  }
  return {};
}

// Returned by value, so the copy is made while the lock is held. Null as long as no disk size has
// been set.
Record<v1::ColonyDiskSize> FSM::ColonyDiskSizeState() const {
  std::lock_guard lock(mu_);
  return store_->colony_disk_size();
}

uint64_t FSM::ColonyDiskSizeFloorMB() const {
  std::lock_guard lock(mu_);
  // A reference into the store, valid just while the lock is held; what leaves the method is a
  // plain number.
  const Record<v1::ColonyDiskSize>& floor = store_->colony_disk_size();
  // 0 stands for a missing record as well as for a floor of 0. A caller that must tell them apart
  // uses ColonyDiskSizeState.
  return floor ? floor->floor_mb() : 0;
}

}  // namespace varnel::raft
