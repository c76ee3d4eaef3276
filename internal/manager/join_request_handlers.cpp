// Join requests: the joiner's request, poll and cancel, and the operator's list, reject and purge.
#include "api/internalpb/tallyd.pb.h"
#include "internal/core/text.h"
#include "internal/joinvalue/joinvalue.h"
#include "internal/manager/join_support.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

namespace {

constexpr char kNoRaftClient[] = "this node has no raft client configured";
// The refusal texts below spell out 8, 255 and 256 as literals, so changing a limit means changing
// its message too.
constexpr size_t kMaxAdvertisedFingerprints = 8;
constexpr size_t kMaxColonyIDLength = 255;

// The request's own fields that land in the replicated log unchecked by anything else: a bounded
// list of bounded, printable fingerprints and a bounded, printable Colony id.
std::string joinRequestInputRefusal(const api::RequestJoinColonyRequest& request) {
  // An empty list passes here, as do exactly 8 entries, while 9 fail. Emptiness is left to
  // RequestJoinColony, because a relaying Comb may still fill in its own fingerprints there.
  bool fingerprints_ok = static_cast<size_t>(request.advertised_fingerprints_size()) <= kMaxAdvertisedFingerprints;
  for (const auto& f : request.advertised_fingerprints()) {
    // One bad entry rejects the whole list rather than being dropped, so what gets recorded is
    // what the caller sent or nothing.
    if (f.empty() || f.size() > joinvalue::kMaxFingerprintLength || !joinvalue::AllVisible(f)) fingerprints_ok = false;
  }
  if (!fingerprints_ok) {
    return "advertised_fingerprints must be at most 8 fingerprints of 1 to 256 printable characters each";
  }
  if (request.colony_id().size() > kMaxColonyIDLength || !joinvalue::AllVisible(request.colony_id())) {
    return "colony_id must be at most 255 printable characters";
  }
  return "";
}

const char kNoIntroductionCode[] =
    "introduction_code is required. It is the 6-digit value the JOINING Comb generated for itself before dialing - "
    "run `/usr/local/sbin/varnelctl join-introduce`, which prints it. This Colony does not generate it: a code both "
    "sides could read out of the same server is not the check this flow is for";

const char kNoFingerprintsDirect[] =
    "advertised_fingerprints is required when calling this keeperd directly (target_address unset). It is the "
    "SHA-256 fingerprint(s) of the certificates (tls_cert, and raft_tls_cert when configured) the JOINING Comb "
    "itself holds - run `varnelctl join-introduce`, which reads them and sends them. This Colony does not fill them "
    "in from its own state: this keeperd may not be the joiner at all, and a request with no fingerprints of its "
    "own can never be approved";

}  // namespace

// Runs in one of two roles. With target_address set, this Comb is the joiner's side: it fills gaps
// from its own state and relays the request. With it unset, this Comb belongs to the Colony being
// joined: it checks the window, the pending cap and the voter list, then submits a raft command
// that creates the pending record. Refusals in both roles come back in the response's error field
// under an OK gRPC status, so callers must read that field.
grpc::Status Server::RequestJoinColony(const managerrpc::CallContext& call,
                                       const api::RequestJoinColonyRequest& request,
                                       api::RequestJoinColonyResponse* response) {
  auto refuse = [&](std::string text) {
    response->set_error(std::move(text));
    return grpc::Status::OK;
  };
  if (request.node_id().empty() || request.raft_bind_address().empty()) {
    return refuse("node_id and raft_bind_address must both be set");
  }
  // These field checks and the one after it run before the roles split, so a malformed request is
  // neither relayed nor recorded.
  if (core::Error err = joinvalue::ValidateJoinRequestFields(request.node_id(), request.raft_bind_address(),
                                                             request.tls_cert_fingerprint())) {
    return refuse(err.message());
  }
  if (std::string bad = joinRequestInputRefusal(request); !bad.empty()) return refuse(bad);
  JoinSupport join(*this);
  // Every later choice between using this Comb's own state and demanding the caller's value hangs
  // on this flag: local state describes the joiner only when the request is being relayed.
  const bool direct = request.target_address().empty();
  // The join window belongs to the Colony that records the request, so a relaying Comb does not
  // consult its own.
  if (direct && !join.liveColonyJoinWindow(call.ctx).second) {
    return refuse("refusing to record this join request: " + std::string(kClosedJoinWindowText));
  }
  if (direct && raft_ != nullptr) {
    auto pending = raft_->ListPendingJoinRequestsLocal(call.ctx);
    // The comparison is >=, so a list already at the cap refuses the next request instead of
    // growing one past it.
    if (pending.ok() && pending->requests_size() >= kMaxPendingJoinRequests) {
      return refuse("too many join requests are pending (" + std::to_string(pending->requests_size()) +
                    "); an Admin must approve, reject, or purge some before more can be accepted");
    }
  }
  if (direct) {
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether node_id is a voter. Both are tested before **voter is read for the address.
    auto voter = join.existingVoter(call.ctx, request.node_id());
    if (voter.ok() && voter->has_value()) {
      return refuse("node_id " + core::Quote(request.node_id()) + " is already a Colony voter at address " +
                    core::Quote(**voter) +
                    "; use UpdateVoterAddress to correct an existing member's address instead of requesting a new "
                    "join");
    }
  }
  guardrail::JoinLogState log_state{request.node_id(), request.joiner_log_state_observed(),
                                    request.joiner_last_log_index(), ""};
  // When relaying, this Comb is the joiner, so its own raft log can stand in for a missing
  // observation. On the direct path the local log is not the joiner's, so the state stays marked
  // as unobserved.
  if (!request.joiner_log_state_observed() && !direct) {
    log_state = join.localJoinerLogState(call.ctx);
    // The assignment above replaced the whole struct, so the requested node id has to be put back.
    log_state.NodeID = request.node_id();
  }
  if (request.introduction_code().empty()) return refuse(kNoIntroductionCode);
  std::vector<std::string> fingerprints(request.advertised_fingerprints().begin(),
                                        request.advertised_fingerprints().end());
  // Missing fingerprints are filled from this Comb's certificates only when relaying. On the
  // direct path they would describe the recording side instead of the joiner, so the request is
  // refused.
  if (fingerprints.empty()) {
    if (direct) return refuse(kNoFingerprintsDirect);
    auto own = join.localAdvertisedFingerprints();
    if (!own.ok()) return refuse("refusing to record this join request: " + own.error().message());
    fingerprints = std::move(*own);
  }
  if (!direct) {
    // The address is vetted before anything is dialed; a non-empty string is the reason for
    // refusing.
    if (std::string refusal = join.targetRelayRefusal(request.target_address()); !refusal.empty()) {
      return refuse(refusal);
    }
    // Built field by field, with target_address left unset. The receiver therefore takes the
    // direct path and records the request; copying the whole message would ask it to relay again.
    api::RequestJoinColonyRequest relayed;
    relayed.set_node_id(request.node_id());
    relayed.set_raft_bind_address(request.raft_bind_address());
    relayed.set_timeout_ms(request.timeout_ms());
    relayed.set_tls_cert_fingerprint(request.tls_cert_fingerprint().empty() ? join.localTLSCertFingerprint()
                                                                            : request.tls_cert_fingerprint());
    // The observed flag travels with the index, so the target can tell a log index of 0 that was
    // really read from one that was never looked up.
    relayed.set_joiner_log_state_observed(log_state.Observed);
    relayed.set_joiner_last_log_index(log_state.LastLogIndex);
    relayed.set_introduction_code(request.introduction_code());
    for (const auto& f : fingerprints) relayed.add_advertised_fingerprints(f);
    relayed.set_colony_id(request.colony_id());
    relayed.set_colony_epoch(request.colony_epoch());
    auto [ctx, cancel] = core::WithTimeout(call.ctx, kJoinTargetCallTimeout);
    auto answer = peers_->RequestJoinColonyUnauthenticated(PeerCall(ctx), request.target_address(), relayed);
    // Only a failed call is reworded here. A refusal by the target arrives as a successful answer
    // with its error field set, and is passed on unchanged.
    if (!answer.ok()) return refuse("reaching " + request.target_address() + ": " + answer.error().message());
    *response = std::move(*answer);
    return grpc::Status::OK;
  }
  // Only the recording side gets this far. An empty colony_id claims nothing and skips the
  // comparison; any other value must match the local identity exactly.
  if (!request.colony_id().empty()) {
    const std::string local = join.localColonyID(call.ctx);
    if (request.colony_id() != local) {
      return refuse("refusing to record this join request: the joining node claims Colony " +
                    core::Quote(request.colony_id()) + " but this Colony's identity is " + core::Quote(local) +
                    "; a node claiming a different Colony is not joining this one, and admitting it would put two "
                    "colonies' identities in one raft log");
    }
  }
  // The id and the timestamps are fixed before the command is submitted, so they are replicated as
  // data rather than worked out when the command is applied.
  auto id = generateJoinRequestID();
  if (!id.ok()) return refuse("generating request id: " + id.error().message());
  // Only a kBlock verdict stops the request. The message reads the first finding, so a blocking
  // report must carry at least one.
  guardrail::Report log_report = guardrail::EvaluateJoinLogState(log_state);
  if (log_report.Verdict == guardrail::kBlock) {
    return refuse("refusing to record this join request: " + log_report.Findings.front().Detail +
                  " - wipe this Comb's raft state and request again");
  }
  // One clock reading serves both timestamps: if now is 1000, the record expires at 1000 plus
  // kJoinRequestLifetimeSeconds, with no drift between the two.
  const int64_t now = join.nowUnix();
  rep::Command command;
  rep::PendingJoinRequest* record = command.mutable_create_pending_join_request()->mutable_request();
  record->set_request_id(*id);
  record->set_node_id(request.node_id());
  record->set_raft_bind_address(request.raft_bind_address());
  record->set_code(request.introduction_code());
  // Stage and status are separate fields. GetJoinRequestStatus looks at the stage before releasing
  // a second PIN, and at the status before answering an approved join.
  record->set_stage(rep::JOIN_REQUEST_STAGE_INTRODUCED);
  for (const auto& f : fingerprints) record->add_advertised_fingerprints(f);
  record->set_requested_at_unix(now);
  record->set_expires_at_unix(now + kJoinRequestLifetimeSeconds);
  record->set_status(rep::JOIN_REQUEST_STATUS_PENDING);
  record->set_tls_cert_fingerprint(request.tls_cert_fingerprint());
  record->set_joiner_log_state_observed(log_state.Observed);
  record->set_joiner_last_log_index(log_state.LastLogIndex);
  record->set_colony_id(request.colony_id());
  record->set_colony_epoch(request.colony_epoch());
  // The window is read again because it may have closed since the check at the top. In that case 0
  // is stored instead of an opening time.
  auto [window, live] = join.liveColonyJoinWindow(call.ctx);
  record->set_window_opened_at_unix(live && window ? window->opened_at_unix() : 0);
  auto r = join.applyJoinRequestCommand(call.ctx, command, request.timeout_ms());
  // Forwards the caller's request as it came. Its target_address is empty on this path, so the
  // receiving node also treats it as direct and runs its own checks.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->RequestJoinColony(pc, a, request); };
  // A true result means the response needs nothing more from here. r.record is dereferenced only
  // after false, and that order must be kept.
  if (join.answerUnlessApplied(call, r, response, send, true)) return grpc::Status::OK;
  response->set_request_id(r.record->request_id());
  response->set_code(r.record->code());
  return grpc::Status::OK;
}

// Answers a joiner's poll, either by relaying it to target_address or from this node's local copy
// of the record. The record is copied into the response first, and then approval material, a
// second PIN or an explanatory error may be added, depending on its status and stage. The epoch
// check comes before the split, so it covers both routes.
grpc::Status Server::GetJoinRequestStatus(const managerrpc::CallContext& call,
                                          const api::GetJoinRequestStatusRequest& request,
                                          api::GetJoinRequestStatusResponse* response) {
  JoinSupport join(*this);
  if (core::Error err = join.checkPeerEpoch(call.ctx, request.colony_epoch())) {
    response->set_error(err.message());
    return grpc::Status::OK;
  }
  if (!request.target_address().empty()) {
    if (std::string refusal = join.targetRelayRefusal(request.target_address()); !refusal.empty()) {
      response->set_error(refusal);
      return grpc::Status::OK;
    }
    auto [ctx, cancel] = core::WithTimeout(call.ctx, kJoinTargetCallTimeout);
    auto answer = join.forwardJoinRequestStatus(ctx, request.target_address(), request);
    if (!answer.ok()) {
      response->set_error("reaching " + request.target_address() + ": " + answer.error().message());
      return grpc::Status::OK;
    }
    *response = std::move(*answer);
    return grpc::Status::OK;
  }
  // Tested after the relay branch, since relaying a poll needs no raft client on this node.
  if (raft_ == nullptr) {
    response->set_error(kNoRaftClient);
    return grpc::Status::OK;
  }
  auto read = raft_->GetPendingJoinRequestLocal(call.ctx, request.request_id());
  // The read can fail in two ways: the call itself, or an error carried inside a successful
  // answer. The text is taken from whichever one occurred.
  if (!read.ok() || !read->error().empty()) {
    response->set_error(read.ok() ? read->error() : read.error().message());
    return grpc::Status::OK;
  }
  // This reference points into read, which has to stay alive until the method returns.
  const rep::PendingJoinRequest& record = read->request();
  *response->mutable_request() = *fromInternalPendingJoinRequest(&record);
  // An approved request polled without a recipient certificate skips this branch, and the caller
  // still gets the record itself.
  if (record.status() == rep::JOIN_REQUEST_STATUS_APPROVED && !request.recipient_tls_certificate_pem().empty()) {
    join.answerApprovedJoinPoll(call, record, request, response);
    return grpc::Status::OK;
  }
  // Release of the PIN is decided in order. An expired PIN is reported first, whatever code was
  // presented. Otherwise the presented code is hashed and compared in constant time with the
  // stored hash, so timing does not reveal how much matched. An empty stored hash never counts as
  // a match.
  if (record.stage() == rep::JOIN_REQUEST_STAGE_CODE_VERIFIED && !record.second_pin().empty()) {
    if (secondPinExpired(record, join.now())) {
      response->set_error("the second PIN for this request expired at " +
                          core::FormatRFC3339Unix(record.second_pin_expires_at_unix()) +
                          " and has not been reissued. The target Colony's Admin has to reissue it on their own page "
                          "(`varnelctl` on the joiner keeps polling; nothing has failed)");
    } else if (!record.accepted_introduction_code_sha256().empty() &&
               joinvalue::ConstantTimeValueEqual(joinvalue::HashJoinValue(request.introduction_code()),
                                                 record.accepted_introduction_code_sha256())) {
      response->set_second_pin(record.second_pin());
      response->set_second_pin_expires_at_unix(record.second_pin_expires_at_unix());
    } else {
      response->set_error(
          "a second PIN exists for this request but was not released: the introduction_code presented with this "
          "poll does not match the one this request was verified with. Pass the exact first code `varnelctl "
          "join-introduce` printed when this request was made");
    }
  }
  // Reaching here without an error covers the ordinary waiting case: the record alone tells the
  // joiner that nothing further is available yet.
  return grpc::Status::OK;
}

// Reads this node's local copy and submits no command, so the list can trail the leader's state.
// Records are converted to the client-facing form one by one.
grpc::Status Server::ListJoinRequests(const managerrpc::CallContext& call,
                                      const api::ListJoinRequestsRequest& /*request*/,
                                      api::ListJoinRequestsResponse* response) {
  if (raft_ == nullptr) {
    response->set_error(kNoRaftClient);
    return grpc::Status::OK;
  }
  auto read = raft_->ListPendingJoinRequestsLocal(call.ctx);
  if (!read.ok()) {
    response->set_error(read.error().message());
    return grpc::Status::OK;
  }
  for (const auto& r : read->requests()) *response->add_requests() = *fromInternalPendingJoinRequest(&r);
  return grpc::Status::OK;
}

namespace {

// Reject and cancel past their relays: the expiry read, the command, the leader-hint forward with
// this Comb's epoch in place of 0, and the client copy.
template <class Request, class Response, class Forward>
void endJoinRequest(JoinSupport& join, const managerrpc::CallContext& call, const Request& request,
                    Response* response, const std::string& op, rep::Command command, Forward forward) {
  // The epoch and expiry checks both come before the command, so a request that fails either one
  // changes nothing in the replicated state.
  if (core::Error err = join.checkPeerEpoch(call.ctx, request.colony_epoch())) {
    response->set_error(err.message());
    return;
  }
  if (std::string expired = join.expiredJoinRequestMessage(call.ctx, request.request_id(), op); !expired.empty()) {
    response->set_error(expired);
    return;
  }
  auto r = join.applyJoinRequestCommand(call.ctx, command, request.timeout_ms());
  Request forwarded = request;
  // The epoch is looked up only when no record came back, since only then might the request be
  // forwarded. With a local epoch of 7, a request carrying 0 is forwarded with 7, while one
  // carrying 5 keeps 5. Changing the copy leaves the caller's request as it was.
  if (!r.record && forwarded.colony_epoch() == 0) forwarded.set_colony_epoch(join.localColonyEpoch(call.ctx));
  auto send = [&](const PeerCall& pc, const std::string& a) { return forward(pc, a, forwarded); };
  // Must precede the copy of the record that follows, which dereferences r.record.
  if (join.answerUnlessApplied(call, r, response, send, true)) return;
  *response->mutable_request() = *fromInternalPendingJoinRequest(&*r.record);
}

}  // namespace

// Builds the reject command and leaves the checks, the submission and any forwarding to
// endJoinRequest. The outcome, including a refusal, is in the response, so the status is OK
// throughout.
grpc::Status Server::RejectJoinRequest(const managerrpc::CallContext& call,
                                       const api::RejectJoinRequestRequest& request,
                                       api::RejectJoinRequestResponse* response) {
  JoinSupport join(*this);
  rep::Command command;
  command.mutable_reject_pending_join_request()->set_request_id(request.request_id());
  endJoinRequest(join, call, request, response, "RejectPendingJoinRequest", std::move(command),
                 [&](const PeerCall& pc, const std::string& a, const api::RejectJoinRequestRequest& r) {
                   return peers_->RejectJoinRequest(pc, a, r);
                 });
  return grpc::Status::OK;
}

// With target_address set, the cancel is relayed to that Colony; without it, the cancel goes
// through endJoinRequest here, as a reject does.
grpc::Status Server::CancelJoinRequest(const managerrpc::CallContext& call,
                                       const api::CancelJoinRequestRequest& request,
                                       api::CancelJoinRequestResponse* response) {
  JoinSupport join(*this);
  if (!request.target_address().empty()) {
    // The relay branch returns before endJoinRequest, which makes this check for local cancels, so
    // it has to be made here as well.
    if (core::Error err = join.checkPeerEpoch(call.ctx, request.colony_epoch())) {
      response->set_error(err.message());
      return grpc::Status::OK;
    }
    if (std::string refusal = join.targetRelayRefusal(request.target_address()); !refusal.empty()) {
      response->set_error(refusal);
      return grpc::Status::OK;
    }
    // As with a relayed join request, target_address stays unset so that the receiver carries out
    // the cancel itself.
    api::CancelJoinRequestRequest relayed;
    relayed.set_request_id(request.request_id());
    relayed.set_timeout_ms(request.timeout_ms());
    // An epoch of 0 is replaced by this Comb's own before relaying, while a non-zero one is passed
    // through.
    relayed.set_colony_epoch(request.colony_epoch() != 0 ? request.colony_epoch() : join.localColonyEpoch(call.ctx));
    auto [ctx, cancel] = core::WithTimeout(call.ctx, kJoinTargetCallTimeout);
    auto answer = peers_->CancelJoinRequestUnauthenticated(PeerCall(ctx), request.target_address(), relayed);
    if (!answer.ok()) {
      response->set_error("reaching " + request.target_address() + ": " + answer.error().message());
      return grpc::Status::OK;
    }
    *response = std::move(*answer);
    return grpc::Status::OK;
  }
  rep::Command command;
  command.mutable_cancel_pending_join_request()->set_request_id(request.request_id());
  endJoinRequest(join, call, request, response, "CancelPendingJoinRequest", std::move(command),
                 [&](const PeerCall& pc, const std::string& a, const api::CancelJoinRequestRequest& r) {
                   return peers_->CancelJoinRequest(pc, a, r);
                 });
  return grpc::Status::OK;
}

// Submits the purge directly instead of going through endJoinRequest, so no expiry check is made
// here first: an expired record is not turned away by this method.
grpc::Status Server::PurgeJoinRequest(const managerrpc::CallContext& call,
                                      const api::PurgeJoinRequestRequest& request,
                                      api::PurgeJoinRequestResponse* response) {
  JoinSupport join(*this);
  rep::Command command;
  command.mutable_purge_join_request()->set_request_id(request.request_id());
  auto r = join.applyJoinRequestCommand(call.ctx, command, request.timeout_ms());
  // The forwarded request is the caller's own, unmodified. The result of answerUnlessApplied is
  // dropped because a purge has no record to copy back, so both outcomes end in the same return.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->PurgeJoinRequest(pc, a, request); };
  (void)join.answerUnlessApplied(call, r, response, send, true);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
