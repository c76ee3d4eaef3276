// The trust store: pinned peer certificates, listed from this replica and changed on the leader,
// with the certificate checks made before a command goes to tallyd.
#include "api/internalpb/tallyd.pb.h"
#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/manager/join_support.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

namespace {

// Sent as the error text by both the local listing and the command path when the server has no
// raft client.
constexpr char kNoRaftClient[] = "this node has no raft client configured";
// Applies when a transition asks for an overlap of zero or less.
constexpr std::chrono::minutes kDefaultOverlap{15};
// Inclusive limit: an overlap of 86400 seconds is accepted and 86401 is refused.
constexpr std::chrono::hours kMaxOverlap{24};

// One template serves both directions, so a field left out here is lost on the way in and on the
// way out. The staged certificate in next is copied by recursion and only when present, because
// mutable_next would otherwise create an empty one and make has_next true.
void copyTrustedPeer(const auto& in, auto* out) {
  out->set_node_id(in.node_id());
  out->set_comb_name(in.comb_name());
  out->set_fingerprint(in.fingerprint());
  out->set_cert_pem(in.cert_pem());
  out->set_not_after_unix(in.not_after_unix());
  out->set_pinned_at_unix(in.pinned_at_unix());
  out->set_pinned_by(in.pinned_by());
  out->set_is_voter(in.is_voter());
  if (in.has_next()) copyTrustedPeer(in.next(), out->mutable_next());
  out->set_ca_pem(in.ca_pem());
  out->set_ca_fingerprint(in.ca_fingerprint());
}

}  // namespace

rep::TrustedPeer toInternalTrustedPeer(const api::TrustedPeer& peer) {
  rep::TrustedPeer out;
  copyTrustedPeer(peer, &out);
  return out;
}

// Used for listed peers and for the record returned by an applied command, so both show the same
// fields.
api::TrustedPeer toRPCTustedPeer(const rep::TrustedPeer& peer) {
  api::TrustedPeer out;
  copyTrustedPeer(peer, &out);
  return out;
}

// Without a raft client the result holds no record and carries the refusal text, so callers handle
// it like any other command that was not applied.
ApplyResult<rep::TrustedPeer> Server::applyTrustedPeerCommand(const core::Context& ctx, const rep::Command& command,
                                                              uint32_t timeout_ms) {
  if (raft_ == nullptr) return {std::nullopt, kNoRaftClient, ""};
  return ApplyAs<rep::TrustedPeer>(raft_, ctx, command, timeout_ms);
}

namespace {

// The apply and its answer, shared by every change: the API copy, or the leader's answer through
// the hint, or the local refusal with its hint.
template <class Response, class Send>
void answerTrustCommand(Server& server, JoinSupport& join, const managerrpc::CallContext& call,
                        const rep::Command& command, Response* response, Send send) {
  auto r = server.applyTrustedPeerCommand(call.ctx, command, 0);
  // True means the response is already filled. The next statement dereferences the record
  // unchecked, so this must return true whenever there is none.
  if (join.answerUnlessApplied(call, r, response, send, false)) return;
  *response->mutable_peer() = toRPCTustedPeer(*r.record);
}

}  // namespace

// The leader does the judging: a follower that can forward hands over the request before looking
// at the certificate. What goes into the command is the caller's peer with its derived fields
// replaced by the results of the evaluation.
grpc::Status Server::PinPeerCertificate(const managerrpc::CallContext& call,
                                        const api::PinPeerCertificateRequest& request,
                                        api::PinPeerCertificateResponse* response) {
  if (!request.has_peer() || request.peer().node_id().empty()) {
    response->set_error("node_id is required");
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  // Passes the request as received, so the leader runs the same checks on the same input.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->PinPeerCertificate(pc, a, request); };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  rep::TrustedPeer peer = toInternalTrustedPeer(request.peer());
  hostcert::EvaluateOptions options;
  // The moment the pin claims, not now: a pin of 0 is judged at 1970 and refused.
  options.Now = hostcert::TimeFromUnix(peer.pinned_at_unix());
  options.RequireLoopbackSAN = true;
  options.RequireDNSSAN = true;
  // A certificate issued by a CA is allowed here, with the CA the caller sent along as its issuer.
  options.AllowCAIssued = true;
  options.IssuingCAPEM = peer.ca_pem();
  auto info = hostcert::Evaluate(peer.cert_pem(), options);
  if (!info.ok()) {
    response->set_error("refusing to pin: " + info.error().message());
    return grpc::Status::OK;
  }
  // The fingerprint, expiry and CA fields come from the evaluated certificate and overwrite what
  // the caller claimed, so the stored record cannot disagree with its own PEM.
  peer.set_fingerprint(info->Fingerprint);
  peer.set_not_after_unix(core::UnixSeconds(info->NotAfter));
  peer.set_ca_pem(info->CAAnchor);
  peer.set_ca_fingerprint(info->CAFingerprint);
  // An empty pinned_by is filled after the forward, so it names the node that issues the command
  // and not the follower first asked.
  if (peer.pinned_by().empty()) peer.set_pinned_by(join.localNodeID());
  rep::Command command;
  *command.mutable_pin_trusted_peer()->mutable_peer() = std::move(peer);
  answerTrustCommand(*this, join, call, command, response, send);
  return grpc::Status::OK;
}

// The reason is checked after the forward, unlike in the transition calls, so a follower that
// forwards leaves that refusal to the leader.
grpc::Status Server::UnpinPeerCertificate(const managerrpc::CallContext& call,
                                          const api::UnpinPeerCertificateRequest& request,
                                          api::UnpinPeerCertificateResponse* response) {
  // The node id goes to the state machine as sent: a stray blank names another, unpinned, node.
  if (request.node_id().empty()) {
    response->set_error("node_id is required");
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->UnpinPeerCertificate(pc, a, request); };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  // A reason of blanks alone counts as none, and the trimmed text is what gets recorded.
  const std::string reason(core::TrimSpace(request.reason()));
  if (reason.empty()) {
    response->set_error(
        "a reason is required. Dropping a certificate is one an operator went to the trouble of comparing by hand; "
        "a removal with no recorded reason is the thing an incident review cannot use");
    return grpc::Status::OK;
  }
  rep::Command command;
  command.mutable_unpin_trusted_peer()->set_node_id(request.node_id());
  command.mutable_unpin_trusted_peer()->set_reason(reason);
  answerTrustCommand(*this, join, call, command, response, send);
  return grpc::Status::OK;
}

// Does not look for the leader at all: the answer is whatever this replica's local read returns,
// in the same order.
grpc::Status Server::ListTrustedPeers(const managerrpc::CallContext& call,
                                      const api::ListTrustedPeersRequest& /*request*/,
                                      api::ListTrustedPeersResponse* response) {
  if (raft_ == nullptr) {
    response->set_error(kNoRaftClient);
    return grpc::Status::OK;
  }
  auto read = raft_->ListTrustedPeersLocal(call.ctx);
  if (!read.ok()) {
    response->set_error(read.error().message());
    return grpc::Status::OK;
  }
  for (const auto& p : read->peers()) *response->add_peers() = toRPCTustedPeer(p);
  return grpc::Status::OK;
}

// Stages a second certificate for a node beside its current one until an expiry time. The node id,
// certificate and reason are checked before the forward; the overlap and the certificate's
// contents are judged only where the command is issued.
grpc::Status Server::TransitionPeerCertificate(const managerrpc::CallContext& call,
                                               const api::TransitionPeerCertificateRequest& request,
                                               api::TransitionPeerCertificateResponse* response) {
  // Refusals leave the gRPC status OK and travel in the response's error field, like the other
  // answers in these handlers.
  auto refuse = [&](std::string text) {
    response->set_error(std::move(text));
    return grpc::Status::OK;
  };
  const std::string node_id(core::TrimSpace(request.node_id()));
  if (node_id.empty()) return refuse("node_id is required");
  if (!request.has_next()) return refuse("the incoming certificate is required");
  const std::string reason(core::TrimSpace(request.reason()));
  if (reason.empty()) {
    return refuse(
        "a reason is required. Replacing a Comb's certificate is an act an incident review asks about, and an empty "
        "reason is an answer of \"someone, for no recorded reason\"");
  }
  JoinSupport join(*this);
  auto send = [&](const PeerCall& pc, const std::string& a) {
    return peers_->TransitionPeerCertificate(pc, a, request);
  };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  // Judged in whole seconds, so a huge overlap is refused instead of overflowing.
  const int64_t asked = request.overlap_seconds();
  const int64_t max_seconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxOverlap).count();
  // Compares the raw number before any duration or expiry is built from it.
  if (asked > max_seconds) {
    return refuse("the overlap of " + core::FormatSeconds(asked) + " is longer than the " +
                  core::FormatSeconds(max_seconds) +
                  " maximum; an unbounded staged certificate is a permanent second trust anchor");
  }
  // An asked value of 0 or -5 becomes 15 minutes, which is 900 seconds; 3600 stays 3600.
  const std::chrono::seconds overlap =
      asked > 0 ? std::chrono::seconds(asked) : std::chrono::duration_cast<std::chrono::seconds>(kDefaultOverlap);
  rep::TrustedPeer next = toInternalTrustedPeer(request.next());
  // The trimmed id of the request wins over any id inside the incoming record, and a voter flag
  // sent by the caller is cleared.
  next.set_node_id(node_id);
  next.set_is_voter(false);
  hostcert::EvaluateOptions options;
  // Judged by the server's clock, whereas a pin is judged at the time it claims.
  options.Clock = clock_;
  options.RequireLoopbackSAN = true;
  options.RequireDNSSAN = true;
  auto info = hostcert::Evaluate(next.cert_pem(), options);
  if (!info.ok()) return refuse("refusing to transition: " + info.error().message());
  next.set_fingerprint(info->Fingerprint);
  next.set_not_after_unix(core::UnixSeconds(info->NotAfter));
  if (next.pinned_by().empty()) next.set_pinned_by(join.localNodeID());
  // Zero counts as unset and is replaced by the current time; another value from the caller is
  // kept.
  if (next.pinned_at_unix() == 0) next.set_pinned_at_unix(join.nowUnix());
  rep::Command command;
  auto* transition = command.mutable_transition_trusted_peer();
  transition->set_node_id(node_id);
  *transition->mutable_next() = std::move(next);
  // The expiry is counted from the issuing node's clock. At a time of 1000 with no overlap asked
  // for, it is 1900. The cap above keeps the sum from growing by more than 86400.
  transition->set_overlap_expires_at_unix(join.nowUnix() + overlap.count());
  transition->set_reason(reason);
  answerTrustCommand(*this, join, call, command, response, send);
  return grpc::Status::OK;
}

namespace {

// Activate and abandon: the two checks, the leader, then the command with the trimmed values.
template <class Request, class Response, class Send, class Fill>
void endTransition(Server& server, const managerrpc::CallContext& call, const Request& request, Response* response,
                   Send send, Fill fill) {
  // The trimmed values are used for the checks and the command only; a forward carries the request
  // as the caller sent it.
  const std::string node_id(core::TrimSpace(request.node_id()));
  const std::string reason(core::TrimSpace(request.reason()));
  if (node_id.empty()) {
    response->set_error("node_id is required");
    return;
  }
  if (reason.empty()) {
    response->set_error("a reason is required");
    return;
  }
  JoinSupport join(server);
  // Runs after both checks, so an incomplete request is refused on the node that received it,
  // without a call to the leader.
  if (join.forwardToStatusLeader(call, response, send)) return;
  rep::Command command;
  // The caller's fill picks the kind of command, which is the only difference between activating
  // and abandoning once the leader is settled.
  fill(command, node_id, reason);
  answerTrustCommand(server, join, call, command, response, send);
}

}  // namespace

grpc::Status Server::ActivatePeerCertificateTransition(const managerrpc::CallContext& call,
                                                       const api::ActivatePeerCertificateTransitionRequest& request,
                                                       api::ActivatePeerCertificateTransitionResponse* response) {
  // The answer, whether a peer or a refusal, is already in the response when this returns, so the
  // status is OK in each case.
  endTransition(
      *this, call, request, response,
      [&](const PeerCall& pc, const std::string& a) { return peers_->ActivatePeerCertificateTransition(pc, a, request); },
      [](rep::Command& c, const std::string& id, const std::string& reason) {
        c.mutable_activate_trusted_peer_transition()->set_node_id(id);
        c.mutable_activate_trusted_peer_transition()->set_reason(reason);
      });
  return grpc::Status::OK;
}

grpc::Status Server::AbandonPeerCertificateTransition(const managerrpc::CallContext& call,
                                                      const api::AbandonPeerCertificateTransitionRequest& request,
                                                      api::AbandonPeerCertificateTransitionResponse* response) {
  // Takes the same path as activation, with its own peer call for the forward and its own command.
  // The two must be changed together: a forward to the other call would make the leader do the
  // opposite.
  endTransition(
      *this, call, request, response,
      [&](const PeerCall& pc, const std::string& a) { return peers_->AbandonPeerCertificateTransition(pc, a, request); },
      [](rep::Command& c, const std::string& id, const std::string& reason) {
        c.mutable_abandon_trusted_peer_transition()->set_node_id(id);
        c.mutable_abandon_trusted_peer_transition()->set_reason(reason);
      });
  return grpc::Status::OK;
}

}  // namespace varnel::manager
