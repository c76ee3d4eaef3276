// Join introduction: the operator's check of the first code and the joiner's fingerprints, and
// the second PIN.
#include "internal/manager/join_support.h"

namespace varnel::manager {

// Missing inputs are refused before any forwarding or Raft work. Refusals go into the response's
// error with an OK status, so callers have to read that field. A new second PIN is made here and
// applied with the codes; the record sent back goes through fromInternalPendingJoinRequest, which
// leaves the PIN out.
grpc::Status Server::VerifyJoinIntroduction(const managerrpc::CallContext& call,
                                            const api::VerifyJoinIntroductionRequest& request,
                                            api::VerifyJoinIntroductionResponse* response) {
  if (request.request_id().empty()) {
    response->set_error("request_id is required");
    return grpc::Status::OK;
  }
  if (request.introduction_code().empty()) {
    response->set_error(
        "the first code is required. It is the 6-digit value the REQUESTING Comb generated and shows on its own "
        "screen (`/usr/local/sbin/varnelctl join-introduce --field first-code`); it is not a value this Colony "
        "generates");
    return grpc::Status::OK;
  }
  if (request.fingerprints().empty()) {
    response->set_error(
        "the joining Comb's advertised fingerprints are required. Read them off the requesting Comb's own screen "
        "(`/usr/local/sbin/varnelctl join-introduce --field fingerprints`), one per line - comparing the request "
        "against nothing is exactly what this step refuses to do");
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  // Used twice: for the forward up front, and again by answerUnlessApplied when the local apply is
  // refused.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->VerifyJoinIntroduction(pc, a, request); };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  auto pin = generateJoinSecondPin();
  if (!pin.ok()) {
    response->set_error("generating the second PIN: " + pin.error().message());
    return grpc::Status::OK;
  }
  // The clock is read once for both timestamps, so the PIN lives exactly its full lifetime:
  // applied at 1000 with a lifetime of 300 seconds, it expires at 1300.
  const int64_t t = join.nowUnix();
  rep::Command command;
  auto* verify = command.mutable_verify_join_introduction();
  verify->set_request_id(request.request_id());
  verify->set_introduction_code(request.introduction_code());
  for (const auto& f : request.fingerprints()) verify->add_fingerprints(f);
  verify->set_second_pin(*pin);
  verify->set_second_pin_expires_at_unix(t + kSecondPinLifetimeSeconds);
  verify->set_at_unix(t);
  // Comes before the apply, so an unknown request, or one that advertised no fingerprints, is
  // refused with nothing recorded.
  auto peer = join.buildPinForRequest(request.request_id());
  if (!peer.ok()) {
    response->set_error(peer.error().message());
    return grpc::Status::OK;
  }
  // The result may be ok and still hold no peer. The command then goes out without one.
  if (*peer) *verify->mutable_peer() = std::move(**peer);
  auto r = join.applyJoinRequestCommand(call.ctx, command, 0);
  // A failed forward is not reported: the local answer stands.
  if (join.answerUnlessApplied(call, r, response, send, false)) return grpc::Status::OK;
  *response->mutable_request() = *fromInternalPendingJoinRequest(&*r.record);
  return grpc::Status::OK;
}

// Takes the same path as the verification, without codes or a peer: the leader makes a new PIN,
// and its lifetime starts again from now.
grpc::Status Server::ReissueJoinSecondPin(const managerrpc::CallContext& call,
                                          const api::ReissueJoinSecondPinRequest& request,
                                          api::ReissueJoinSecondPinResponse* response) {
  if (request.request_id().empty()) {
    response->set_error("request_id is required");
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->ReissueJoinSecondPin(pc, a, request); };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  auto pin = generateJoinSecondPin();
  if (!pin.ok()) {
    response->set_error("generating a new second PIN: " + pin.error().message());
    return grpc::Status::OK;
  }
  const int64_t t = join.nowUnix();
  rep::Command command;
  auto* reissue = command.mutable_reissue_join_second_pin();
  reissue->set_request_id(request.request_id());
  reissue->set_second_pin(*pin);
  reissue->set_second_pin_expires_at_unix(t + kSecondPinLifetimeSeconds);
  reissue->set_at_unix(t);
  auto r = join.applyJoinRequestCommand(call.ctx, command, 0);
  if (join.answerUnlessApplied(call, r, response, send, false)) return grpc::Status::OK;
  *response->mutable_request() = *fromInternalPendingJoinRequest(&*r.record);
  const uint32_t used = r.record->second_pin_reissues();
  // Both numbers are unsigned, so a count above the limit would wrap round to a huge remainder.
  // With a limit of 2, one reissue leaves 1, and two or three leave 0.
  response->set_reissues_remaining(used < kSecondPinReissues ? kSecondPinReissues - used : 0);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
