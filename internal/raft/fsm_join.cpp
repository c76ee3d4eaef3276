// Join requests: recording a joining Comb's request, the two authorizations, and approving,
// rejecting or cancelling it.
//
// The state machine keeps a request's invariants; it does not run the join protocol. Which checks
// come before which command (a live join window, leadership, the joiner's reachability and empty
// log, the second PIN's expiry, two authorizations before the approval) is keeperd's to enforce
// before it submits.
//
// The first code is stored only as its hash (HashJoinValue): the state machine compares it once,
// and nothing else ever needs it back, so it stays out of snapshots, exports and every read.

#include "api/internalpb/records.h"
#include "internal/joinvalue/joinvalue.h"
#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

constexpr size_t kMaxJoinRequests = 100;
constexpr int64_t kPruneAfterExpirySeconds = 3600;
constexpr size_t kMaxCodeLength = 32;
constexpr size_t kMaxRequestIDLength = 255;

FSMApplyResult WithRequest(uint64_t index, Record<v1::PendingJoinRequest> request) {
  return Answer(index, &FSMApplyResult::PendingJoinRequest, std::move(request));
}

// Removes every request, whatever its status, that expired more than an hour before now_unix.
// Pins are left alone: a pin outlives the request that brought it only when it became a voter's.
void PruneJoinRequests(FSMStore& s, int64_t now_unix) {
  std::vector<std::string> expired;
  for (const auto& [id, request] : s.pending_join_requests().all()) {
    if (WrapAdd(request->expires_at_unix(), kPruneAfterExpirySeconds) < now_unix) {
      expired.push_back(id);
    }
  }
  for (const std::string& id : expired) s.pending_join_requests().Erase(id);
}

// Two attestations differ when they differ in both the key and the Comb.
bool Differ(const v1::JoinApprovalAttestation& a, const v1::JoinApprovalAttestation& b) {
  return a.key_id() != b.key_id() && a.node_id() != b.node_id();
}

using ApprovalStep = std::function<std::string(v1::PendingJoinRequest&)>;

// Resolves a pending request to status under operation name op. The approval step, when there is
// one, edits the copy (and may store a reservation's binding); a text from it refuses the whole
// command.
FSMApplyResult Resolve(FSMStore& s, uint64_t index, const std::string& request_id,
                       v1::JoinRequestStatus status, std::string_view op,
                       const ApprovalStep& approval) {
  Record<v1::PendingJoinRequest> stored = s.pending_join_requests().Get(request_id);
  if (!stored) return Refusef(index, "{}: request_id {} does not exist", op, Q(request_id));
  if (stored->status() != v1::JOIN_REQUEST_STATUS_PENDING) {
    return Refusef(index, "{}: request_id {} is already {}", op, Q(request_id),
                   internalpb::EnumName(stored->status()));
  }
  std::shared_ptr<v1::PendingJoinRequest> next = Copy(*stored);
  next->set_status(status);
  if (approval) {
    if (std::string refusal = approval(*next); !refusal.empty()) {
      return Refusef(index, "{}: {}", op, refusal);
    }
  }
  s.pending_join_requests().Put(request_id, next);
  if (status == v1::JOIN_REQUEST_STATUS_APPROVED) {
    promotePin(s, next->node_id());
  } else {
    dropUnpromotedPin(s, next->node_id());
  }
  return WithRequest(index, std::move(next));
}

}  // namespace

bool storedJoinCodeMatches(const std::string& stored, std::string_view presented) {
  // A state restored from before codes were stored hashed may hold the code itself; a code is at
  // most 32 bytes, so a 64-character hash cannot be mistaken for one.
  if (ValidKeyHash(stored)) {
    return joinvalue::ConstantTimeValueEqual(joinvalue::HashJoinValue(presented), stored);
  }
  return joinvalue::ConstantTimeValueEqual(presented, stored);
}

// The answer carries the code as the command gave it, so that keeperd can answer the joining
// Comb with it; the stored request holds only its hash.
FSMApplyResult applyCreatePendingJoinRequest(FSMStore& s, uint64_t index,
                                             v1::PendingJoinRequest& request) {
  constexpr std::string_view kOp = "CreatePendingJoinRequest";
  if (request.request_id().empty() || request.node_id().empty() ||
      request.raft_bind_address().empty() || request.code().empty()) {
    return Refuse(index,
                  "CreatePendingJoinRequest: request_id, node_id, raft_bind_address, and code "
                  "must all be set");
  }
  if (core::Error err = joinvalue::ValidateJoinRequestFields(
          request.node_id(), request.raft_bind_address(), request.tls_cert_fingerprint())) {
    return Refusef(index, "{}: {}", kOp, err.message());
  }
  if (request.code().size() > kMaxCodeLength || request.request_id().size() > kMaxRequestIDLength ||
      !joinvalue::AllVisible(request.code()) || !joinvalue::AllVisible(request.request_id())) {
    return Refuse(index, "CreatePendingJoinRequest: request_id or code is malformed");
  }
  if (s.pending_join_requests().Get(request.request_id())) {
    return Refusef(index, "{}: request_id {} already exists", kOp, Q(request.request_id()));
  }
  const uint64_t recorded_epoch = colonyEpochLocked(s);
  if (request.colony_epoch() != 0 && request.colony_epoch() != recorded_epoch) {
    return Refusef(index,
                   "CreatePendingJoinRequest: refusing to record this join request: the joining "
                   "node claims Colony epoch {} but this Colony is at epoch {}. A node behind this "
                   "Colony's generation belongs to an older generation of it and must be rebuilt "
                   "from the Colony's current state rather than re-admitted, and a node ahead of "
                   "it is not joining this Colony's generation at all",
                   request.colony_epoch(), recorded_epoch);
  }
  // The pruning stays in effect when the limit below refuses the request.
  PruneJoinRequests(s, request.requested_at_unix());
  if (s.pending_join_requests().size() >= kMaxJoinRequests) {
    return Refusef(index,
                   "CreatePendingJoinRequest: {} join requests are already recorded; an Admin must "
                   "purge stale ones before more can be accepted",
                   s.pending_join_requests().size());
  }
  std::shared_ptr<v1::PendingJoinRequest> stored = Take(request);
  if (stored->stage() == v1::JOIN_REQUEST_STAGE_UNSPECIFIED) {
    stored->set_stage(v1::JOIN_REQUEST_STAGE_INTRODUCED);
  }
  std::shared_ptr<v1::PendingJoinRequest> answer = Copy(*stored);
  stored->set_code(joinvalue::HashJoinValue(stored->code()));
  s.pending_join_requests().Put(stored->request_id(), stored);
  return WithRequest(index, std::move(answer));
}

// Two distinct API keys presented at two distinct Combs, so that one credential cannot admit a
// Comb on its own. The slots are judged by the attestations alone; status and stage stay.
FSMApplyResult applyRecordJoinApproval(FSMStore& s, uint64_t index, v1::RecordJoinApproval& op) {
  const std::string& id = op.request_id();
  Record<v1::PendingJoinRequest> stored = s.pending_join_requests().Get(id);
  if (!stored) return Refusef(index, "RecordJoinApproval: request_id {} does not exist", Q(id));
  if (stored->status() != v1::JOIN_REQUEST_STATUS_PENDING) {
    return Refusef(index, "RecordJoinApproval: request_id {} is already {}", Q(id),
                   internalpb::EnumName(stored->status()));
  }
  if (op.key_id().empty() || op.node_id().empty()) {
    return Refuse(index,
                  "RecordJoinApproval: key_id and node_id must both be set - a keeperd with no API "
                  "keys cannot satisfy the two-authorization rule, which is deliberate rather "
                  "than an oversight");
  }
  if (!joinvalue::AllVisible(op.key_id()) || !joinvalue::AllVisible(op.node_id())) {
    return Refuse(index, "RecordJoinApproval: key_id or node_id is malformed");
  }
  v1::JoinApprovalAttestation a;
  a.set_key_id(op.key_id());
  a.set_node_id(op.node_id());
  a.set_at_unix(op.at_unix());

  std::shared_ptr<v1::PendingJoinRequest> next = Copy(*stored);
  if (!stored->has_approval_1()) {
    *next->mutable_approval_1() = std::move(a);
  } else if (!stored->has_approval_2()) {
    const v1::JoinApprovalAttestation& first = stored->approval_1();
    if (a.key_id() == first.key_id()) {
      return Refusef(index,
                     "RecordJoinApproval: request_id {} already has one authorization recorded, "
                     "and this call uses the SAME API key ({}), presented to {} and then to {}. "
                     "Nothing was recorded - the first authorization is unchanged. Two DISTINCT "
                     "keys are required, on two DISTINCT Combs, so that one credential cannot "
                     "admit a Comb on its own",
                     Q(id), Q(first.key_id()), first.node_id(), a.node_id());
    }
    if (a.node_id() == first.node_id()) {
      return Refusef(index,
                     "RecordJoinApproval: request_id {} already has one authorization recorded, "
                     "and this call was presented to the SAME Comb ({}), as key {} and then as key "
                     "{}. Nothing was recorded - the first authorization is unchanged. Two keys on "
                     "one Comb is still one Admin on one Comb; the second authorization has to be "
                     "presented to a different member of the Colony",
                     Q(id), first.node_id(), Q(first.key_id()), Q(a.key_id()));
    }
    *next->mutable_approval_2() = std::move(a);
  } else if (Differ(stored->approval_1(), stored->approval_2())) {
    // Already satisfied: a further authorization changes nothing and is no error.
    return WithRequest(index, stored);
  } else if (Differ(a, stored->approval_1())) {
    // Two slots that do not satisfy the rule (possible only in a state from elsewhere): the
    // second is replaced by one that does.
    *next->mutable_approval_2() = std::move(a);
  } else {
    const v1::JoinApprovalAttestation& first = stored->approval_1();
    return Refusef(index,
                   "RecordJoinApproval: request_id {} is already recorded twice over by key {} on "
                   "{}, and this call is that same key on that same Comb - no arrangement of the "
                   "two slots can satisfy ADR-0147 Part 3 from here. Approve it from a different "
                   "Comb with a different API key, or reject this request and have the joining "
                   "Comb request again",
                   Q(id), Q(first.key_id()), Q(first.node_id()));
  }
  s.pending_join_requests().Put(id, next);
  return WithRequest(index, std::move(next));
}

FSMApplyResult applyResolvePendingJoinRequest(FSMStore& s, uint64_t index,
                                              const std::string& request_id,
                                              v1::JoinRequestStatus status, std::string_view op) {
  return Resolve(s, index, request_id, status, op, nullptr);
}

// Checks neither the stage, nor the authorization slots, nor the second PIN: keeperd has done so
// before it submits. A named prepared-certificate reservation is bound to the joining Comb in the
// same entry, or the approval is refused as a whole.
FSMApplyResult applyApprovePendingJoinRequest(FSMStore& s, uint64_t index,
                                              v1::ApprovePendingJoinRequest& op) {
  auto approval = [&](v1::PendingJoinRequest& request) -> std::string {
    request.set_authorization_id(op.authorization_id());
    request.set_consumed_at_unix(op.consumed_at_unix());
    request.set_stage(v1::JOIN_REQUEST_STAGE_AUTHORIZED);
    if (op.prepared_certificate_reservation_id().empty()) return "";
    // The binding is the last step that can refuse, so a stored binding always goes with a
    // stored approval.
    return bindCertificateReservationForApproval(s, op.prepared_certificate_reservation_id(),
                                                 request.node_id(), request.request_id(),
                                                 op.prepared_certificate_bound_at_unix());
  };
  return Resolve(s, index, op.request_id(), v1::JOIN_REQUEST_STATUS_APPROVED,
                 "ApprovePendingJoinRequest", approval);
}

Record<v1::PendingJoinRequest> FSM::PendingJoinRequest(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  return store_->pending_join_requests().Get(request_id);
}

std::vector<Record<v1::PendingJoinRequest>> FSM::ListPendingJoinRequests(int64_t now_unix) const {
  std::lock_guard lock(mu_);
  std::vector<Record<v1::PendingJoinRequest>> out;
  for (const auto& [id, request] : store_->pending_join_requests().all()) {
    if (request->status() != v1::JOIN_REQUEST_STATUS_PENDING) continue;
    if (now_unix >= request->expires_at_unix()) continue;
    out.push_back(withoutJoinSecrets(request));
  }
  return out;
}

AuthorizationUseAnswer FSM::AuthorizationUse(std::string_view authorization_id) const {
  if (authorization_id.empty()) return {};
  std::lock_guard lock(mu_);
  for (const auto& [id, request] : store_->pending_join_requests().all()) {
    if (request->authorization_id() == authorization_id) {
      return {request->request_id(), request->consumed_at_unix(), true};
    }
  }
  return {};
}

Record<v1::PendingJoinRequest> withoutJoinSecrets(const Record<v1::PendingJoinRequest>& request) {
  if (request->code().empty() && request->second_pin().empty() &&
      request->accepted_introduction_code_sha256().empty()) {
    return request;
  }
  std::shared_ptr<v1::PendingJoinRequest> copy = Copy(*request);
  copy->clear_code();
  copy->clear_second_pin();
  copy->clear_accepted_introduction_code_sha256();
  return copy;
}

std::shared_ptr<const StateSnapshot> FSM::ExportState() const {
  std::shared_ptr<const StateSnapshot> live = SnapshotState();
  auto exported = std::make_shared<StateSnapshot>(*live);
  for (auto& [id, request] : exported->pending_join_requests) request = withoutJoinSecrets(request);
  return exported;
}

}  // namespace varnel::raft
