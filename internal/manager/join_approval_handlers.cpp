// Join approval: the gates in their order, the report-only preflight, and re-addressing a voter.
#include "api/internalpb/tallyd.pb.h"
#include "internal/core/text.h"
#include "internal/manager/join_support.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

namespace {

constexpr std::chrono::seconds kDefaultVoterTimeout{6};

// Returning nanoseconds lets both branches convert without loss: 0 means the caller set no timeout
// and gives 6 s, while 1500 gives 1.5 s.
std::chrono::nanoseconds voterTimeout(uint32_t timeout_ms) {
  if (timeout_ms == 0) return kDefaultVoterTimeout;
  return std::chrono::milliseconds(timeout_ms);
}

// Who leads, as tallyd's Status says when it says another Comb does.
struct otherLeader {
  std::string id;
  std::string address;  // its Raft address; empty when not known
};

// Nullopt when this Comb leads or Status fails (both go on here).
std::optional<otherLeader> findOtherLeader(RaftClient* raft, const core::Context& ctx) {
  // Without a raft client nobody else can be named as leader, so the caller carries on locally,
  // just as it does when Status fails.
  if (raft == nullptr) return std::nullopt;
  auto status = raft->Status(ctx);
  if (!status.ok() || status->is_leader()) return std::nullopt;
  otherLeader leader{status->leader_id(), ""};
  for (const auto& server : status->servers()) {
    // The test for an empty id keeps an unknown leader from matching a server entry that has no id
    // either. An unknown or unlisted leader comes back with an empty address, and callers must
    // check for that before forwarding.
    if (!leader.id.empty() && server.id() == leader.id) leader.address = server.address();
  }
  return leader;
}

// Callers use this once the verdict is not kAllow. Findings may still be empty then, and front()
// on an empty list is undefined, hence the fallback text.
std::string guardrailFirstDetail(const guardrail::Report& report) {
  return report.Findings.empty() ? "unknown reason" : report.Findings.front().Detail;
}

}  // namespace

// Runs the cheap gates first, then those that contact other parts, and only then the steps that
// change state: peer key, PIN, voter, approval record. A new gate belongs above the PIN step, so
// that a refusal costs the operator nothing. Business failures travel in the response's error
// field while the gRPC status stays OK.
grpc::Status Server::ApproveJoinRequest(const managerrpc::CallContext& call,
                                        const api::ApproveJoinRequestRequest& given,
                                        api::ApproveJoinRequestResponse* response) {
  // A refusal is still a successful RPC, so callers must read error rather than the status. The
  // hint stays empty unless the refusal knows a leader to point to.
  auto refuse = [&](std::string text, std::string hint = "") {
    response->set_error(std::move(text));
    response->set_leader_hint(std::move(hint));
    return grpc::Status::OK;
  };
  // Comparing the phrase needs no state and no other Comb, so a mistyped phrase is turned away
  // before anything is read or forwarded.
  if (given.confirm_phrase() != kApproveJoinConfirmPhrase) {
    return refuse("confirm_phrase " + core::Quote(given.confirm_phrase()) +
                  " does not match the required confirmation phrase " + core::Quote(kApproveJoinConfirmPhrase) +
                  " - nothing was done");
  }
  JoinSupport join(*this);
  if (core::Error err = join.checkPeerEpoch(call.ctx, given.colony_epoch())) return refuse(err.message());
  if (core::Error err = join.requireLiveColonyJoinWindow(call.ctx, given.request_id())) return refuse(err.message());
  // The request is copied so the approver can be filled in before any forward. The leader then
  // sees this Comb's id already set and does not put its own there.
  api::ApproveJoinRequestRequest request = given;
  if (request.approving_node_id().empty()) request.set_approving_node_id(join.localNodeID());
  // Every later forward carries the caller's key and this Comb's epoch in place of 0.
  auto forwardable = [&] {
    // The copy is built anew for each send, and an epoch the caller did give passes through
    // unchanged.
    api::ApproveJoinRequestRequest out = request;
    if (out.colony_epoch() == 0) out.set_colony_epoch(join.localColonyEpoch(call.ctx));
    return out;
  };
  // Shared by the forward to the leader, the key-provisioning redirect and both
  // answerUnlessApplied calls, so all of them send the same request.
  auto send = [&](const PeerCall& pc, const std::string& a) {
    return peers_->ApproveJoinRequest(pc, a, forwardable());
  };
  // A call that was already forwarded is not forwarded again, which stops two Combs with differing
  // views of the leader from passing it back and forth. It carries on here instead.
  if (auto leader = findOtherLeader(raft_, call.ctx); leader && !IsForwardedCall(call)) {
    if (leader->address.empty()) {
      return refuse(
          "this Comb is not the Colony's current leader, and the current leader is not known yet (an election may "
          "be in progress); retry once a leader is elected");
    }
    const std::string head = "this Comb is not the Colony's current leader (" + leader->id + " is, at " +
                             leader->address + "); ";
    // With no peer client the operator has to make the call by hand, so the leader's address goes
    // into both the text and the hint.
    if (peers_ == nullptr) {
      return refuse(head + "no peer forwarding is configured on this Comb, so run ApproveJoinRequest directly "
                           "against that address instead",
                    leader->address);
    }
    // Status gives the leader's Raft address, while the call has to reach its keeperd, hence the
    // conversion with the peer keeperd port. An ok answer may still hold the leader's own refusal,
    // which is passed back as it is.
    auto answer = send(ForwardedCall(call), peerKeeperdAddrOf(leader->address, peerKeeperdPort_));
    if (answer.ok()) {
      *response = std::move(*answer);
      return grpc::Status::OK;
    }
    return refuse(ForwardFailure(head + "forwarding this approval there failed", leader->address,
                                 answer.error().message()),
                  leader->address);
  }
  auto record = join.loadJoinRequestForOperator(call.ctx, request.request_id());
  if (!record.ok()) return refuse(record.error().message());
  // Expiry is tested ahead of the general check so that it gets its own wording with the request
  // id.
  if (joinRequestExpired(&*record, join.now())) {
    return refuse("ApprovePendingJoinRequest: request_id " + core::Quote(request.request_id()) + " has expired");
  }
  if (std::string why = joinRequestNotActionable(*record, "ApprovePendingJoinRequest", join.now()); !why.empty()) {
    return refuse(why);
  }
  // Only a missing PIN is caught here. Its value goes on to authorizePendingJoin inside the
  // request and to consumeJoinSecondPin further down.
  if (request.second_pin().empty()) {
    return refuse(
        "second_pin is required. It is the 8-digit value this Colony generated and showed on the REQUESTING Comb's "
        "own screen; paste it here alongside the confirmation phrase. The confirmation phrase alone is a constant "
        "anyone can read out of this repository, and it is not the whole of the gate");
  }
  auto authorized = join.authorizePendingJoin(call, *record, request);
  if (!authorized.ok()) return refuse(authorized.error().message());
  // Waiting for a second authorization is a normal answer, not an error. It returns before the
  // peer key is recorded, the PIN is consumed or the voter is added.
  if (authorized->awaitingSecond) {
    *response->mutable_request() = *fromInternalPendingJoinRequest(&authorized->record);
    response->set_awaiting_second_authorization(true);
    response->set_second_authorization_required(authorized->awaitingMessage);
    return grpc::Status::OK;
  }
  // Any verdict other than kAllow stops the approval here, whereas the preflight only reports the
  // same verdict.
  guardrail::Report reach = join.evaluateJoinReachability(call.ctx, record->raft_bind_address());
  if (reach.Verdict != guardrail::kAllow) {
    return refuse("refusing to approve: " + guardrailFirstDetail(reach) +
                  " - approving an unreachable node strands the cluster and can only be recovered by wiping raft "
                  "state, so this is refused rather than attempted");
  }
  // A node that already votes has to go through UpdateVoterAddress, which changes its address
  // without a new join. The double dereference unwraps first the result and then the optional
  // address.
  if (auto voter = join.existingVoter(call.ctx, record->node_id()); voter.ok() && voter->has_value()) {
    return refuse("refusing to approve: node_id " + core::Quote(record->node_id()) +
                  " is already a Colony voter at address " + core::Quote(**voter) + "; use UpdateVoterAddress instead");
  }
  guardrail::Report log_state = guardrail::EvaluateJoinLogState(
      {record->node_id(), record->joiner_log_state_observed(), record->joiner_last_log_index(), ""});
  if (log_state.Verdict != guardrail::kAllow) return refuse("refusing to approve: " + guardrailFirstDetail(log_state));
  // The key is recorded before the PIN is consumed, so a failure here leaves the PIN usable for
  // another try. Repeating the step is harmless, because a matching record is accepted as it
  // stands. The key itself is not used in this method.
  auto key = provisionApprovedJoinAPIKey(call.ctx, *record);
  if (!key.ok()) return refuse(key.error().message());
  // A non-empty address means the local tallyd pointed to another leader, so no key was recorded
  // through this Comb. The address has already been through peerKeeperdAddrOf and is passed to
  // send unchanged; converting it again would be a mistake.
  if (const std::string& leader = key->leaderAddress; !leader.empty()) {
    if (peers_ == nullptr || IsForwardedCall(call)) {
      return refuse("peer-key provisioning reached a follower; the leader is at " + leader +
                        " but peer forwarding is not configured",
                    leader);
    }
    auto answer = send(ForwardedCall(call), leader);
    if (answer.ok()) {
      *response = std::move(*answer);
      return grpc::Status::OK;
    }
    return refuse("reaching current leader " + leader + " to provision join credentials: " + answer.error().message(),
                  leader);
  }
  // The window gate above needs tallyd, so raft_ is set from here on.
  // From here on the PIN is spent, whatever follows: nothing below undoes an earlier step.
  auto consumed = join.consumeJoinSecondPin(call.ctx, request.request_id(), request.second_pin(), 0);
  // AddVoter must not run unless the consume step handed back a record.
  if (!consumed.record) return refuse(consumed.error);
  // The voter goes in before the approval is recorded, so a request is marked approved only after
  // tallyd has accepted the membership change.
  auto added = raft_->AddVoter(call.ctx, record->node_id(), record->raft_bind_address(), 0,
                               voterTimeout(request.timeout_ms()));
  // This covers a call that failed outright; the next check covers a call that tallyd answered
  // with an error of its own.
  if (!added.ok()) {
    return refuse("adding " + core::Quote(record->node_id()) + " as a raft voter: " + added.error().message());
  }
  if (!added->error().empty()) {
    // The refusal is dressed up as a failed apply with no record, so that a leader hint gets the
    // same handling as in the apply step below. The return value is ignored because this path ends
    // here either way.
    ApplyResult<rep::PendingJoinRequest> failed{std::nullopt, added->error(), added->leader_hint()};
    (void)join.answerUnlessApplied(call, failed, response, send, true);
    return grpc::Status::OK;
  }
  rep::Command command;
  auto* approve = command.mutable_approve_pending_join_request();
  approve->set_request_id(request.request_id());
  // The approval names the authorization obtained above and its time of consumption, not values
  // sent by the caller.
  approve->set_authorization_id(authorized->id);
  approve->set_consumed_at_unix(authorized->consumedAt);
  // Surrounding white space is dropped, so a pasted " r1 " is recorded as "r1".
  approve->set_prepared_certificate_reservation_id(std::string(core::TrimSpace(request.prepared_certificate_reservation_id())));
  approve->set_prepared_certificate_bound_at_unix(join.nowUnix());
  auto r = join.applyJoinRequestCommand(call.ctx, command, request.timeout_ms());
  // A true result means the response has been filled in already. Past this line the apply
  // succeeded and r.record can be dereferenced.
  if (join.answerUnlessApplied(call, r, response, send, true)) return grpc::Status::OK;
  join.pruneSpentJoinAuthorizationsAfterApproval(call.ctx);
  *response->mutable_request() = *fromInternalPendingJoinRequest(&*r.record);
  return grpc::Status::OK;
}

// Makes the same reachability and log-state checks as the approval but refuses nothing on their
// account: the verdict and findings are the answer. It asks for no phrase or PIN, and sets error
// only when the join request cannot be loaded.
grpc::Status Server::PreflightApproveJoinRequest(const managerrpc::CallContext& call,
                                                 const api::PreflightApproveJoinRequestRequest& request,
                                                 api::PreflightApproveJoinRequestResponse* response) {
  JoinSupport join(*this);
  // Forwarding is only a preference here. If one of these conditions is missing or the call fails,
  // the checks run from this Comb instead of returning an error.
  if (auto leader = findOtherLeader(raft_, call.ctx);
      leader && !leader->address.empty() && peers_ != nullptr && !IsForwardedCall(call)) {
    auto answer = peers_->PreflightApproveJoinRequest(ForwardedCall(call),
                                                      peerKeeperdAddrOf(leader->address, peerKeeperdPort_), request);
    if (answer.ok()) {
      *response = std::move(*answer);
      return grpc::Status::OK;
    }
  }
  auto record = join.loadJoinRequestForOperator(call.ctx, request.request_id());
  if (!record.ok()) {
    response->set_error(record.error().message());
    return grpc::Status::OK;
  }
  // Both reports are computed before they are combined, so a reachability problem does not hide a
  // log-state problem from the operator.
  guardrail::Report merged = guardrail::Combine(
      {join.evaluateJoinReachability(call.ctx, record->raft_bind_address()),
       guardrail::EvaluateJoinLogState(
           {record->node_id(), record->joiner_log_state_observed(), record->joiner_last_log_index(), ""})});
  response->set_verdict(merged.Verdict);
  for (const auto& f : merged.Findings) {
    auto* out = response->add_findings();
    out->set_rule(f.Rule);
    out->set_detail(f.Detail);
    for (const auto& e : f.Evidence) out->add_evidence(e.Source + ": " + e.Detail);
  }
  return grpc::Status::OK;
}

// Tries the known leader first, then this Comb, then the leader named by tallyd's refusal. A
// failed forward does not end the request; it is remembered and only mentioned if the local
// attempt fails too.
grpc::Status Server::UpdateVoterAddress(const managerrpc::CallContext& call,
                                        const api::UpdateVoterAddressRequest& request,
                                        api::UpdateVoterAddressResponse* response) {
  auto refuse = [&](std::string text) {
    response->set_error(std::move(text));
    return grpc::Status::OK;
  };
  if (request.node_id().empty() || request.new_raft_bind_address().empty()) {
    return refuse("node_id and new_raft_bind_address must both be set");
  }
  JoinSupport join(*this);
  // The last failed forward, reported with the final error.
  std::string failed_hint;
  std::string failed_cause;
  // True means the response now holds the peer's answer. Callers must check peers_ first, as it is
  // dereferenced here without a test. A second failure overwrites the first.
  auto forward = [&](const managerrpc::CallContext& c, const std::string& hint) {
    auto answer = peers_->UpdateVoterAddress(ForwardedCall(c), peerKeeperdAddrOf(hint, peerKeeperdPort_), request);
    if (answer.ok()) {
      *response = std::move(*answer);
      return true;
    }
    failed_hint = hint;
    failed_cause = answer.error().message();
    return false;
  };
  if (auto leader = findOtherLeader(raft_, call.ctx);
      leader && !leader->address.empty() && peers_ != nullptr && !IsForwardedCall(call)) {
    if (forward(call, leader->address)) return grpc::Status::OK;
  }
  // AddVoter is also the call that brings new nodes in, so without this membership check a
  // mistyped node_id could become a voter without passing the approval gates.
  auto voter = join.existingVoter(call.ctx, request.node_id());
  if (!voter.ok()) return refuse("reading current Colony membership: " + voter.error().message());
  if (!voter->has_value()) {
    return refuse("node_id " + core::Quote(request.node_id()) +
                  " is not a current Colony member; use RequestJoinColony/ApproveJoinRequest to add a new member "
                  "instead");
  }
  // The new address is probed, not the one currently on record.
  guardrail::Report reach = join.evaluateJoinReachability(call.ctx, request.new_raft_bind_address());
  if (reach.Verdict != guardrail::kAllow) {
    return refuse("refusing to update: " + guardrailFirstDetail(reach) +
                  " - approving an unreachable address strands the cluster and can only be recovered by wiping raft "
                  "state, so this is refused rather than attempted");
  }
  auto added = raft_->AddVoter(call.ctx, request.node_id(), request.new_raft_bind_address(), 0,
                               voterTimeout(request.timeout_ms()));
  if (!added.ok()) {
    return refuse("updating " + core::Quote(request.node_id()) + "'s address: " + added.error().message());
  }
  if (added->error().empty()) return grpc::Status::OK;
  const std::string hint = added->leader_hint();
  // The order matters: forward runs last, only with a hint, a peer client and a call that has not
  // been forwarded before.
  if (!hint.empty() && peers_ != nullptr && !IsForwardedCall(call) && forward(call, hint)) return grpc::Status::OK;
  // If the first forward failed and tallyd then refused without a hint, failed_hint still holds
  // the earlier address, so the error reports both the refusal and the failed forward.
  response->set_error(failed_hint.empty() ? added->error() : ForwardFailure(added->error(), failed_hint, failed_cause));
  response->set_leader_hint(hint);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
