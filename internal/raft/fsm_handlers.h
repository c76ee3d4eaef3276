// The command handlers of the state machine and the conventions they share. Internal to the state
// machine (fsm*.cpp and their tests).
//
// Each handler gets the store, the entry's log index and its operation's payload (owned by the
// decoded command, so a handler may move records out of it), and returns the entry's result. A
// handler runs with the FSM's lock held and never calls the FSM's locking reads. A refusal changes
// nothing in the store, unless the handler's own comment names what a refusal keeps; a change
// stores a new record, built completely before it is stored, in place of the old one.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/cellrules/cellrules.h"
#include "internal/core/text.h"
#include "internal/raft/fsm.h"
#include "internal/raft/fsm_store.h"

namespace varnel::raft {

// Decodes nothing: runs the handler of the command's operation, or refuses a command without one
// ("command has no op set", also for the guest-migration operations, which nothing applies).
FSMApplyResult Dispatch(FSMStore& s, uint64_t index, v1::Command& cmd);

// --- Conventions --------------------------------------------------------------------------------

inline FSMApplyResult Refuse(uint64_t index, std::string text) {
  FSMApplyResult r;
  r.Index = index;
  r.Error = std::move(text);
  return r;
}

template <class... Args>
FSMApplyResult Refusef(uint64_t index, fmt::format_string<Args...> format, Args&&... args) {
  return Refuse(index, fmt::format(format, std::forward<Args>(args)...));
}

// A success that answers with record in the result's slot (null for "none").
template <class T>
FSMApplyResult Answer(uint64_t index, Record<T> FSMApplyResult::*slot,
                      std::type_identity_t<Record<T>> record) {
  FSMApplyResult r;
  r.Index = index;
  r.*slot = std::move(record);
  return r;
}

// The narrow change of one stored record: refuses "<op>: id %q does not exist" when table holds
// no record under id; otherwise change(stored, copy) edits a copy or returns a refusal text, and
// put(copy) stores the edited copy, which is the answer.
template <class T, class Put, class Change>
FSMApplyResult ChangeStored(uint64_t index, std::string_view op, const Table<T>& table,
                            const std::string& id, Record<T> FSMApplyResult::*slot, Put put,
                            Change change) {
  Record<T> stored = table.Get(id);
  if (!stored) return Refuse(index, fmt::format("{}: id {} does not exist", op, core::Quote(id)));
  auto next = std::make_shared<T>(*stored);
  if (std::optional<std::string> refusal = change(*stored, *next)) {
    return Refuse(index, std::move(*refusal));
  }
  put(next);
  return Answer(index, slot, std::move(next));
}

// The %q form of the refusal texts.
inline std::string Q(std::string_view s) { return core::Quote(s); }

inline constexpr std::string_view kIdentifierRule =
    "only alphanumerics, '-', and '_' are allowed (max 64 chars)";
inline constexpr std::string_view kHostnameRule =
    "only alphanumerics, '-', and '.' are allowed (max 255 chars)";

// A new record to build from a stored one (a deep copy) or from a command's record (moved).
template <class T>
std::shared_ptr<T> Copy(const T& from) {
  return std::make_shared<T>(from);
}
template <class T>
std::shared_ptr<T> Take(T& from) {
  return std::make_shared<T>(std::move(from));
}

// --- VMs (fsm_vm.cpp)
// -----------------------------------------------------------------------------

FSMApplyResult applyCreateVM(FSMStore& s, uint64_t index, v1::VMDefinition& vm);
FSMApplyResult applyUpdateVM(FSMStore& s, uint64_t index, v1::VMDefinition& vm);
FSMApplyResult applyDeleteVM(FSMStore& s, uint64_t index, const std::string& id);
FSMApplyResult applyUpdateVMPhase(FSMStore& s, uint64_t index, const v1::UpdateVMPhase& op);
FSMApplyResult applyPurgeVM(FSMStore& s, uint64_t index, const std::string& id);
FSMApplyResult applySetVMFirewallPaused(FSMStore& s, uint64_t index,
                                        const v1::SetVMFirewallPaused& op);
FSMApplyResult applySetVMCloudflareExposure(FSMStore& s, uint64_t index,
                                            const v1::SetVMCloudflareExposure& op);
FSMApplyResult applySetVMDesiredState(FSMStore& s, uint64_t index, const v1::SetVMDesiredState& op);
FSMApplyResult applySetVMFirewallRules(FSMStore& s, uint64_t index, v1::SetVMFirewallRules& op);

// The used-address map of a network, as a lookup: who holds an address on it.
cellrules::HolderLookup usedIPsOnNetwork(const FSMStore& s, const std::string& network_id);
// The first free address of a network for a new Cell (cellrules::AllocateIPv4 on its subnet).
core::Result<std::string> allocateIP(const FSMStore& s, const v1::NetworkDefinition& network);

// --- VM configuration, rename and the disk-size floor (fsm_vmconfig.cpp) -------------------------

FSMApplyResult applySetVMConfig(FSMStore& s, uint64_t index, const v1::SetVMConfig& op);
FSMApplyResult applyRenameVMIdentity(FSMStore& s, uint64_t index, const v1::RenameVMIdentity& op);
FSMApplyResult applySetColonyDiskSize(FSMStore& s, uint64_t index, const v1::SetColonyDiskSize& op);
// The refusal text when new_size breaks the Colony floor, for operation op ("CreateVM",
// "UpdateVM"); previous_size is the stored size (0 for a new VM).
std::optional<std::string> checkPerVMDiskSize(const FSMStore& s, std::string_view op,
                                              std::string_view id, uint64_t new_size,
                                              uint64_t previous_size);

// --- Jails (fsm_jail.cpp)
// -------------------------------------------------------------------------

FSMApplyResult applyCreateJail(FSMStore& s, uint64_t index, v1::JailDefinition& jail);
FSMApplyResult applyUpdateJail(FSMStore& s, uint64_t index, v1::JailDefinition& jail);
FSMApplyResult applyDeleteJail(FSMStore& s, uint64_t index, const std::string& id);
FSMApplyResult applyUpdateJailPhase(FSMStore& s, uint64_t index, const v1::UpdateJailPhase& op);
FSMApplyResult applyPurgeJail(FSMStore& s, uint64_t index, const std::string& id);
FSMApplyResult applySetJailDesiredState(FSMStore& s, uint64_t index,
                                        const v1::SetJailDesiredState& op);
FSMApplyResult applySetJailHostname(FSMStore& s, uint64_t index, const v1::SetJailHostname& op);

// --- Networks (fsm_network.cpp)
// -------------------------------------------------------------------

FSMApplyResult applyCreateNetwork(FSMStore& s, uint64_t index, v1::NetworkDefinition& network);
FSMApplyResult applyDeleteNetwork(FSMStore& s, uint64_t index, const std::string& id);
FSMApplyResult applySetNetworkName(FSMStore& s, uint64_t index, const v1::SetNetworkName& op);

// --- API keys (fsm_apikey.cpp)
// --------------------------------------------------------------------

FSMApplyResult applyCreateAPIKey(FSMStore& s, uint64_t index, v1::ApiKey& key);
FSMApplyResult applyRevokeAPIKey(FSMStore& s, uint64_t index, const std::string& id);
// A well-formed key hash: 64 lower-case hexadecimal characters.
bool ValidKeyHash(std::string_view hash);

// --- Arithmetic on command times ---------------------------------------------------------------

// Signed 64-bit sums and differences that wrap instead of overflowing, so that every node computes
// the same answer from any command, however extreme its times.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// --- Join requests (fsm.cpp: purge; fsm_join.cpp) ------------------------------------------------

FSMApplyResult applyPurgeJoinRequest(FSMStore& s, uint64_t index, const std::string& request_id);
FSMApplyResult applyCreatePendingJoinRequest(FSMStore& s, uint64_t index,
                                             v1::PendingJoinRequest& request);
FSMApplyResult applyApprovePendingJoinRequest(FSMStore& s, uint64_t index,
                                              v1::ApprovePendingJoinRequest& op);
FSMApplyResult applyResolvePendingJoinRequest(FSMStore& s, uint64_t index,
                                              const std::string& request_id,
                                              v1::JoinRequestStatus status, std::string_view op);
FSMApplyResult applyRecordJoinApproval(FSMStore& s, uint64_t index, v1::RecordJoinApproval& op);
// Whether a presented first code is the one a request stored (as its hash; a state restored from
// elsewhere may hold the code itself), compared in constant time.
bool storedJoinCodeMatches(const std::string& stored, std::string_view presented);
// The request itself when it holds no first code, second PIN or accepted code hash, else a copy
// without them.
Record<v1::PendingJoinRequest> withoutJoinSecrets(const Record<v1::PendingJoinRequest>& request);

// --- Join introduction and second PIN (fsm_intro.cpp) --------------------------------------------

FSMApplyResult applyVerifyJoinIntroduction(FSMStore& s, uint64_t index,
                                           v1::VerifyJoinIntroduction& op);
FSMApplyResult applyReissueJoinSecondPin(FSMStore& s, uint64_t index, v1::ReissueJoinSecondPin& op);
FSMApplyResult applyConsumeJoinSecondPin(FSMStore& s, uint64_t index, v1::ConsumeJoinSecondPin& op);

// --- Trusted peers (fsm_trust.cpp) ---------------------------------------------------------------

FSMApplyResult applyPinTrustedPeer(FSMStore& s, uint64_t index, v1::TrustedPeer& peer);
FSMApplyResult applySetTrustedPeerVoter(FSMStore& s, uint64_t index, v1::SetTrustedPeerVoter& op);
FSMApplyResult applyUnpinTrustedPeer(FSMStore& s, uint64_t index, v1::UnpinTrustedPeer& op);
FSMApplyResult applyTransitionTrustedPeer(FSMStore& s, uint64_t index,
                                          v1::TransitionTrustedPeer& op);
FSMApplyResult applyActivateTrustedPeerTransition(FSMStore& s, uint64_t index,
                                                  v1::ActivateTrustedPeerTransition& op);
FSMApplyResult applyAbandonTrustedPeerTransition(FSMStore& s, uint64_t index,
                                                 v1::AbandonTrustedPeerTransition& op);
// The join commands' changes of a node's pin: promotion to a voter's pin on approval (nothing when
// there is no pin), and removal of a pin that is not a voter's when the request ends otherwise.
void promotePin(FSMStore& s, const std::string& node_id);
void dropUnpromotedPin(FSMStore& s, const std::string& node_id);
std::vector<v1::TrustedPeer> listTrustedPeersLocked(const FSMStore& s);

// --- Certificate reservations (fsm_reservation.cpp) ----------------------------------------------

// Gets the whole operation: an absent reservation is refused apart from an empty one.
FSMApplyResult applyCreateCertificateReservation(FSMStore& s, uint64_t index,
                                                 v1::CreateCertificateReservation& op);
FSMApplyResult applyBindCertificateReservation(FSMStore& s, uint64_t index,
                                               v1::BindCertificateReservation& op);
FSMApplyResult applyDeliverCertificateReservation(FSMStore& s, uint64_t index,
                                                  v1::DeliverCertificateReservation& op);
FSMApplyResult applyDropCertificateReservation(FSMStore& s, uint64_t index,
                                               v1::DropCertificateReservation& op);
// The binding an approval makes; stores it and answers "", or answers the refusal (without an
// operation name, which the approval puts in front) and changes nothing.
std::string bindCertificateReservationForApproval(FSMStore& s, const std::string& reservation_id,
                                                  const std::string& node_id,
                                                  const std::string& request_id,
                                                  int64_t bound_at_unix);

// --- Colony identity, epoch and join window (fsm_identity.cpp) -----------------------------------

FSMApplyResult applySetColonyIdentity(FSMStore& s, uint64_t index, v1::SetColonyIdentity& op);
FSMApplyResult applySetColonyEpoch(FSMStore& s, uint64_t index, v1::SetColonyEpoch& op);
FSMApplyResult applyAdvanceColonyEpoch(FSMStore& s, uint64_t index, v1::AdvanceColonyEpoch& op);
FSMApplyResult applyOpenColonyJoinWindow(FSMStore& s, uint64_t index, v1::OpenColonyJoinWindow& op);
FSMApplyResult applyCloseColonyJoinWindow(FSMStore& s, uint64_t index,
                                          v1::CloseColonyJoinWindow& op);
// The recorded epoch, 0 when none is.
uint64_t colonyEpochLocked(const FSMStore& s);

// --- Restart leases (fsm_lease.cpp) --------------------------------------------------------------

FSMApplyResult applyAcquireRestartLease(FSMStore& s, uint64_t index, v1::AcquireRestartLease& op);
FSMApplyResult applyRecordRestartCompleted(FSMStore& s, uint64_t index,
                                           v1::RecordRestartCompleted& op);
FSMApplyResult applyReleaseRestartLease(FSMStore& s, uint64_t index, const v1::ReleaseRestartLease& op);

// --- Controlled updates (fsm_update.cpp) ---------------------------------------------------------

FSMApplyResult applyAcquireColonyUpdate(FSMStore& s, uint64_t index, v1::AcquireColonyUpdate& op);
FSMApplyResult applyAdvanceColonyUpdate(FSMStore& s, uint64_t index, v1::AdvanceColonyUpdate& op);
FSMApplyResult applyReleaseColonyUpdate(FSMStore& s, uint64_t index, v1::ReleaseColonyUpdate& op);
FSMApplyResult applyHandoverColonyUpdate(FSMStore& s, uint64_t index, v1::HandoverColonyUpdate& op);
// The one active update (null when none is).
Record<v1::ColonyUpdate> activeColonyUpdate(const FSMStore& s);
// A fence matches only a live update, with all four of its fields set and equal.
bool fenceMatchesActive(const v1::ColonyUpdateFence* fence, const v1::ColonyUpdate* active);
// "refusing to <action>: ..." naming the active update (or that there is none) and the fence.
std::string fenceRefusal(std::string_view action, const v1::ColonyUpdateFence& fence,
                         const v1::ColonyUpdate* active);

}  // namespace varnel::raft
