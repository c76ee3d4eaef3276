// The introduction of a join request: the first code and certificate fingerprints that an operator
// reads off the joining Comb's own screen, then the second PIN that the joining Comb displays.
//
// Every comparison runs in constant time. Wrong values are counted and the counted copy is stored
// even though the command is refused; five wrong values at a stage, or a third reissue of the PIN,
// fail the request for good, because a request that attracts that many wrong values is one
// something is guessing at.

#include "api/internalpb/records.h"
#include "internal/joinvalue/joinvalue.h"
#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

constexpr uint32_t kStageAttempts = 5;
constexpr uint32_t kPinReissues = 2;

enum class Stage { FirstCode, SecondPin };

FSMApplyResult WithRequest(uint64_t index, Record<v1::PendingJoinRequest> request) {
  return Answer(index, &FSMApplyResult::PendingJoinRequest, std::move(request));
}

std::string StageName(v1::JoinRequestStage stage) { return internalpb::EnumName(stage); }
std::string StatusName(v1::JoinRequestStatus status) { return internalpb::EnumName(status); }

// The text that fails a request after its last allowed wrong value; it carries no operation name.
std::string Terminal(const std::string& request_id, v1::JoinRequestStage stage) {
  return fmt::format(
      "request_id {} has used all {} attempts at stage {} and is now FAILED. It is terminal: purge "
      "it and have the joining Comb request again. It does not return to pending with a fresh "
      "allowance, because a request that has attracted {} wrong values is a request something is "
      "guessing at",
      Q(request_id), kStageAttempts, StageName(stage), kStageAttempts);
}

// Counts a wrong value at stage on the copy that the caller stores. Any miss voids the live PIN,
// so a guess is never followed by the right value succeeding without a reissue. True when this
// miss failed the request.
bool failJoinStageAttempt(FSMStore& s, v1::PendingJoinRequest& copy, Stage stage) {
  uint32_t count = 0;
  if (stage == Stage::FirstCode) {
    count = copy.first_code_attempts() + 1;
    copy.set_first_code_attempts(count);
  } else {
    count = copy.second_pin_attempts() + 1;
    copy.set_second_pin_attempts(count);
  }
  copy.clear_second_pin();
  if (count < kStageAttempts) return false;
  copy.clear_code();
  copy.clear_accepted_introduction_code_sha256();
  copy.set_status(v1::JOIN_REQUEST_STATUS_FAILED);
  dropUnpromotedPin(s, copy.node_id());
  return true;
}

// Looks at every pair, without an early exit; one pasted entry may answer several advertised ones.
bool fingerprintsMatch(const google::protobuf::RepeatedPtrField<std::string>& advertised,
                       const google::protobuf::RepeatedPtrField<std::string>& pasted) {
  if (advertised.empty() || advertised.size() != pasted.size()) return false;
  int matched = 0;
  for (const std::string& a : advertised) {
    bool found = false;
    for (const std::string& p : pasted) found = joinvalue::ConstantTimeValueEqual(a, p) || found;
    matched += found ? 1 : 0;
  }
  return matched == advertised.size();
}

// A Comb that is already a member with this very certificate needs no new pin.
bool alreadyPinnedAsMember(const FSMStore& s, const std::string& node_id,
                           const std::string& fingerprint) {
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node_id);
  return pin && pin->is_voter() &&
         joinvalue::ConstantTimeValueEqual(pin->fingerprint(), fingerprint);
}

// Stores the counted copy under the request's key and answers the refusal: the terminal text when
// this miss failed the request, else the stage's own text. The key, not the record's own
// request_id, names the request: a restored state may hold a record whose field differs from its
// key, and the count must replace that record rather than start another.
FSMApplyResult RefuseCounted(
    FSMStore& s, uint64_t index, const std::string& request_id,
    std::shared_ptr<v1::PendingJoinRequest> copy, Stage stage, v1::JoinRequestStage stage_name,
    const std::function<std::string(const v1::PendingJoinRequest&)>& text) {
  const bool failed = failJoinStageAttempt(s, *copy, stage);
  s.pending_join_requests().Put(request_id, copy);
  return Refuse(index, failed ? Terminal(request_id, stage_name) : text(*copy));
}

// The request under id when it is pending; otherwise null, with the refusal of operation op in
// *refusal ("does not exist" or "is %s, not pending").
Record<v1::PendingJoinRequest> PendingRequest(const FSMStore& s, std::string_view op,
                                              const std::string& id, std::string* refusal) {
  Record<v1::PendingJoinRequest> stored = s.pending_join_requests().Get(id);
  if (!stored) {
    *refusal = fmt::format("{}: request_id {} does not exist", op, Q(id));
  } else if (stored->status() != v1::JOIN_REQUEST_STATUS_PENDING) {
    *refusal = fmt::format("{}: request_id {} is {}, not pending", op, Q(id),
                           StatusName(stored->status()));
    stored = nullptr;
  }
  return stored;
}

}  // namespace

// On success the first code is erased and only its hash stays, so that the joining Comb, which
// still knows it, can prove as much when it polls for the second PIN.
FSMApplyResult applyVerifyJoinIntroduction(FSMStore& s, uint64_t index,
                                           v1::VerifyJoinIntroduction& op) {
  const std::string& id = op.request_id();
  std::string refusal;
  Record<v1::PendingJoinRequest> stored = PendingRequest(s, "VerifyJoinIntroduction", id, &refusal);
  if (!stored) return Refuse(index, std::move(refusal));
  if (stored->stage() != v1::JOIN_REQUEST_STAGE_INTRODUCED) {
    return Refusef(index,
                   "VerifyJoinIntroduction: request_id {} is already at stage {}, so there is no "
                   "first code left to verify. Paste the second PIN into the Approve form, or "
                   "reissue the PIN explicitly if it has expired",
                   Q(id), StageName(stored->stage()));
  }
  if (stored->advertised_fingerprints().empty()) {
    return Refusef(index,
                   "VerifyJoinIntroduction: request_id {} advertised no certificate fingerprints. "
                   "A request with nothing to compare cannot be verified and can never be approved "
                   "- have the joining Comb re-request with `/usr/local/sbin/varnelctl "
                   "join-introduce`, which reads its own certificate files",
                   Q(id));
  }
  std::shared_ptr<v1::PendingJoinRequest> next = Copy(*stored);
  if (!storedJoinCodeMatches(stored->code(), op.introduction_code())) {
    return RefuseCounted(s, index, id, next, Stage::FirstCode, v1::JOIN_REQUEST_STAGE_INTRODUCED,
                         [&](const v1::PendingJoinRequest& r) {
                           return fmt::format(
                               "VerifyJoinIntroduction: the first code pasted for request_id {} "
                               "does not match the one that request carried (that is what the "
                               "requesting Comb's own screen shows). {} of {} attempts used",
                               Q(id), r.first_code_attempts(), kStageAttempts);
                         });
  }
  if (!fingerprintsMatch(stored->advertised_fingerprints(), op.fingerprints())) {
    return RefuseCounted(
        s, index, id, next, Stage::FirstCode, v1::JOIN_REQUEST_STAGE_INTRODUCED,
        [&](const v1::PendingJoinRequest& r) {
          const std::vector<std::string> carried(stored->advertised_fingerprints().begin(),
                                                 stored->advertised_fingerprints().end());
          const std::vector<std::string> pasted(op.fingerprints().begin(), op.fingerprints().end());
          return fmt::format(
              "VerifyJoinIntroduction: the fingerprints pasted for request_id {} do not match the "
              "ones that request carried.\n  the request carried: {}\n  what was pasted:    {}\n"
              "Read both off the requesting Comb's own screen (`varnelctl join-introduce --field "
              "fingerprints`). {} of {} attempts used",
              Q(id), core::FormatList(carried), core::FormatList(pasted), r.first_code_attempts(),
              kStageAttempts);
        });
  }
  next->clear_code();
  next->set_accepted_introduction_code_sha256(joinvalue::HashJoinValue(op.introduction_code()));
  next->set_stage(v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  next->set_second_pin(op.second_pin());
  next->set_second_pin_expires_at_unix(op.second_pin_expires_at_unix());
  if (op.has_peer()) {
    // A certificate the trust gate refuses stops the verification with nothing stored and no
    // attempt counted: the operator's values were right, the certificate is what failed.
    const std::string node = op.peer().node_id();
    const std::string fingerprint = op.peer().fingerprint();
    FSMApplyResult pinned = applyPinTrustedPeer(s, index, *op.mutable_peer());
    if (!pinned.Error.empty() && !alreadyPinnedAsMember(s, node, fingerprint)) {
      return Refusef(index,
                     "VerifyJoinIntroduction: request_id {} is refused because the certificate it "
                     "advertised did not pass the trust gate: {}",
                     Q(id), pinned.Error);
    }
  }
  s.pending_join_requests().Put(id, next);
  return WithRequest(index, std::move(next));
}

// Two reissues re-arm an expired PIN; the third fails the request. The attempt counters are kept.
FSMApplyResult applyReissueJoinSecondPin(FSMStore& s, uint64_t index,
                                         v1::ReissueJoinSecondPin& op) {
  const std::string& id = op.request_id();
  std::string refusal;
  Record<v1::PendingJoinRequest> stored = PendingRequest(s, "ReissueJoinSecondPin", id, &refusal);
  if (!stored) return Refuse(index, std::move(refusal));
  if (stored->stage() != v1::JOIN_REQUEST_STAGE_CODE_VERIFIED) {
    return Refusef(index,
                   "ReissueJoinSecondPin: request_id {} is at stage {}, so there is no second PIN "
                   "to reissue. The first code and fingerprints have to be verified first",
                   Q(id), StageName(stored->stage()));
  }
  std::shared_ptr<v1::PendingJoinRequest> next = Copy(*stored);
  next->set_second_pin_reissues(stored->second_pin_reissues() + 1);
  if (next->second_pin_reissues() <= kPinReissues) {
    next->set_second_pin(op.second_pin());
    next->set_second_pin_expires_at_unix(op.second_pin_expires_at_unix());
    s.pending_join_requests().Put(id, next);
    return WithRequest(index, std::move(next));
  }
  next->clear_second_pin();
  next->clear_accepted_introduction_code_sha256();
  next->set_status(v1::JOIN_REQUEST_STATUS_FAILED);
  s.pending_join_requests().Put(id, next);
  dropUnpromotedPin(s, next->node_id());
  return Refusef(index,
                 "ReissueJoinSecondPin: request_id {} has been re-issued {} times, which is the "
                 "cap, and is now FAILED. A PIN that keeps needing re-arming is a request nobody "
                 "is completing - purge it and have the joining Comb request again",
                 Q(id), kPinReissues + 1);
}

// Spending the PIN counts as one of the stage's five attempts. Its expiry is keeperd's to enforce
// before it submits; the state machine does not compare times.
FSMApplyResult applyConsumeJoinSecondPin(FSMStore& s, uint64_t index,
                                         v1::ConsumeJoinSecondPin& op) {
  const std::string& id = op.request_id();
  std::string refusal;
  Record<v1::PendingJoinRequest> stored = PendingRequest(s, "ConsumeJoinSecondPin", id, &refusal);
  if (!stored) return Refuse(index, std::move(refusal));
  std::shared_ptr<v1::PendingJoinRequest> next = Copy(*stored);
  // Compared first, so that an empty stored PIN (spent) costs the same time as a live one.
  const bool equal = joinvalue::ConstantTimeValueEqual(op.second_pin(), stored->second_pin());
  if (equal && !stored->second_pin().empty()) {
    next->clear_second_pin();
    next->clear_accepted_introduction_code_sha256();
    next->set_second_pin_attempts(stored->second_pin_attempts() + 1);
    s.pending_join_requests().Put(id, next);
    return WithRequest(index, std::move(next));
  }
  return RefuseCounted(s, index, id, next, Stage::SecondPin, v1::JOIN_REQUEST_STAGE_CODE_VERIFIED,
                       [&](const v1::PendingJoinRequest& r) {
                         return fmt::format(
                             "ConsumeJoinSecondPin: the second PIN pasted for request_id {} does "
                             "not match the one this Colony generated, or that PIN has already "
                             "been spent. It is the value the requesting Comb's own screen shows. "
                             "{} of {} attempts used",
                             Q(id), r.second_pin_attempts(), kStageAttempts);
                       });
}

}  // namespace varnel::raft
