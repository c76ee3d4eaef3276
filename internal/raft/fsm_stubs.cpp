// Operations whose handlers are not built yet: each refuses, names itself and changes nothing.
// A handler that gets built moves out of this file into its own fsm_<area>.cpp, keeping the
// signature that fsm_handlers.h declares, so the dispatch does not change.

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

// Builds the stubs' answer from the entry's index and the operation name alone, so the same entry
// gets the same answer wherever it is applied. The store is not a parameter, so nothing here can
// write to it. The name goes before the colon: op "SetColonyEpoch" gives "SetColonyEpoch:
// operation not implemented", the start that RefusalsStartWithTheOperationName looks for.
FSMApplyResult NotBuilt(uint64_t index, std::string_view op) {
  // op fills the placeholder and is not part of the format string, so braces in a name handed in
  // by a caller are printed as they are.
  return Refusef(index, "{}: operation not implemented", op);
}

}  // namespace

// The payload type is the record, v1::PendingJoinRequest, and not the operation, so the name in
// the refusal has to be spelled out. The store and the payload have no parameter names, which
// keeps the body from reading them.
FSMApplyResult applyCreatePendingJoinRequest(FSMStore&, uint64_t index, v1::PendingJoinRequest&) {
  return NotBuilt(index, "CreatePendingJoinRequest");
}

FSMApplyResult applyApprovePendingJoinRequest(FSMStore&, uint64_t index,
                                              v1::ApprovePendingJoinRequest&) {
  return NotBuilt(index, "ApprovePendingJoinRequest");
}

// index is passed on unchanged because an answer carries the number of its entry even when the
// entry is refused.
FSMApplyResult applyRecordJoinApproval(FSMStore&, uint64_t index, v1::RecordJoinApproval&) {
  return NotBuilt(index, "RecordJoinApproval");
}

FSMApplyResult applyVerifyJoinIntroduction(FSMStore&, uint64_t index, v1::VerifyJoinIntroduction&) {
  return NotBuilt(index, "VerifyJoinIntroduction");
}

// The payload is a mutable reference because a built handler may move the record out of it; here
// it stays as it came.
FSMApplyResult applyReissueJoinSecondPin(FSMStore&, uint64_t index, v1::ReissueJoinSecondPin&) {
  return NotBuilt(index, "ReissueJoinSecondPin");
}

FSMApplyResult applyConsumeJoinSecondPin(FSMStore&, uint64_t index, v1::ConsumeJoinSecondPin&) {
  return NotBuilt(index, "ConsumeJoinSecondPin");
}

FSMApplyResult applyPinTrustedPeer(FSMStore&, uint64_t index, v1::TrustedPeer&) {
  return NotBuilt(index, "PinTrustedPeer");
}

FSMApplyResult applySetTrustedPeerVoter(FSMStore&, uint64_t index, v1::SetTrustedPeerVoter&) {
  return NotBuilt(index, "SetTrustedPeerVoter");
}

FSMApplyResult applyUnpinTrustedPeer(FSMStore&, uint64_t index, v1::UnpinTrustedPeer&) {
  return NotBuilt(index, "UnpinTrustedPeer");
}

FSMApplyResult applyTransitionTrustedPeer(FSMStore&, uint64_t index, v1::TransitionTrustedPeer&) {
  return NotBuilt(index, "TransitionTrustedPeer");
}

FSMApplyResult applyActivateTrustedPeerTransition(FSMStore&, uint64_t index,
                                                  v1::ActivateTrustedPeerTransition&) {
  return NotBuilt(index, "ActivateTrustedPeerTransition");
}

FSMApplyResult applyAbandonTrustedPeerTransition(FSMStore&, uint64_t index,
                                                 v1::AbandonTrustedPeerTransition&) {
  return NotBuilt(index, "AbandonTrustedPeerTransition");
}

// The parameter is again the bare record, so the literal is what tells the reader of a refusal
// that creating the reservation was the operation refused.
FSMApplyResult applyCreateCertificateReservation(FSMStore&, uint64_t index,
                                                 v1::CertificateReservation&) {
  return NotBuilt(index, "CreateCertificateReservation");
}

FSMApplyResult applyBindCertificateReservation(FSMStore&, uint64_t index,
                                               v1::BindCertificateReservation&) {
  return NotBuilt(index, "BindCertificateReservation");
}

FSMApplyResult applyDeliverCertificateReservation(FSMStore&, uint64_t index,
                                                  v1::DeliverCertificateReservation&) {
  return NotBuilt(index, "DeliverCertificateReservation");
}

FSMApplyResult applyDropCertificateReservation(FSMStore&, uint64_t index,
                                               v1::DropCertificateReservation&) {
  return NotBuilt(index, "DropCertificateReservation");
}

FSMApplyResult applySetColonyIdentity(FSMStore&, uint64_t index, v1::SetColonyIdentity&) {
  return NotBuilt(index, "SetColonyIdentity");
}

// No field of the payload is checked first, so an empty payload and a complete one get the same
// refusal.
FSMApplyResult applySetColonyEpoch(FSMStore&, uint64_t index, v1::SetColonyEpoch&) {
  return NotBuilt(index, "SetColonyEpoch");
}

FSMApplyResult applyAdvanceColonyEpoch(FSMStore&, uint64_t index, v1::AdvanceColonyEpoch&) {
  return NotBuilt(index, "AdvanceColonyEpoch");
}

FSMApplyResult applyOpenColonyJoinWindow(FSMStore&, uint64_t index, v1::OpenColonyJoinWindow&) {
  return NotBuilt(index, "OpenColonyJoinWindow");
}

FSMApplyResult applyCloseColonyJoinWindow(FSMStore&, uint64_t index, v1::CloseColonyJoinWindow&) {
  return NotBuilt(index, "CloseColonyJoinWindow");
}

FSMApplyResult applyAcquireRestartLease(FSMStore&, uint64_t index, v1::AcquireRestartLease&) {
  return NotBuilt(index, "AcquireRestartLease");
}

FSMApplyResult applyRecordRestartCompleted(FSMStore&, uint64_t index, v1::RecordRestartCompleted&) {
  return NotBuilt(index, "RecordRestartCompleted");
}

FSMApplyResult applyAcquireColonyUpdate(FSMStore&, uint64_t index, v1::AcquireColonyUpdate&) {
  return NotBuilt(index, "AcquireColonyUpdate");
}

FSMApplyResult applyAdvanceColonyUpdate(FSMStore&, uint64_t index, v1::AdvanceColonyUpdate&) {
  return NotBuilt(index, "AdvanceColonyUpdate");
}

FSMApplyResult applyReleaseColonyUpdate(FSMStore&, uint64_t index, v1::ReleaseColonyUpdate&) {
  return NotBuilt(index, "ReleaseColonyUpdate");
}

FSMApplyResult applyHandoverColonyUpdate(FSMStore&, uint64_t index, v1::HandoverColonyUpdate&) {
  return NotBuilt(index, "HandoverColonyUpdate");
}

// The one stub that does not know its own name: op comes from the caller, so the refusal names the
// operation the caller was serving and not this function. The request id and the target status are
// ignored, so an empty or unknown id gets the same answer as an existing one. A caller that passes
// the wrong op gets a refusal naming the wrong operation.
FSMApplyResult applyResolvePendingJoinRequest(FSMStore&, uint64_t index, const std::string&,
                                              v1::JoinRequestStatus, std::string_view op) {
  return NotBuilt(index, op);
}

}  // namespace varnel::raft
