// The join window, the Colony epoch and the disk-size floor.
#include "api/internalpb/tallyd.pb.h"
#include "internal/manager/join_support.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

namespace {

constexpr std::chrono::seconds kTargetCallTimeout(10);
constexpr char kNoRaftClient[] = "this node has no raft client configured";

// The replicated schema and the API schema are separate generated types, so the copy goes field by
// field, and a field added to both stays empty in answers until it is copied here too. Callers
// pass mutable_window(), which marks the window as present even when every copied value is zero or
// empty.
void CopyWindow(const rep::ColonyJoinWindow& in, api::ColonyJoinWindow* out) {
  out->set_enabled(in.enabled());
  out->set_opened_by(in.opened_by());
  out->set_opened_by_key(in.opened_by_key());
  out->set_opened_at_unix(in.opened_at_unix());
  out->set_expires_at_unix(in.expires_at_unix());
}

// Works like CopyWindow: a new field has to be added by hand to reach the client.
void CopyDiskSize(const rep::ColonyDiskSize& in, api::ColonyDiskSize* out) {
  out->set_floor_mb(in.floor_mb());
  out->set_set_by(in.set_by());
  out->set_set_by_key(in.set_by_key());
  out->set_set_at_unix(in.set_at_unix());
}

}  // namespace

// Settles the duration against this member's own ceiling first, then tries the leader found
// through Status, and applies the command locally only when that forward gave no answer. Refusals
// travel in the response's error field while the gRPC status stays OK, as in every handler here,
// so a caller must check that field.
grpc::Status Server::OpenColonyJoinWindow(const managerrpc::CallContext& call,
                                          const api::OpenColonyJoinWindowRequest& request,
                                          api::OpenColonyJoinWindowResponse* response) {
  JoinSupport join(*this);
  const int64_t ceiling = join.windowCeiling();
  // Zero means "as long as allowed". With a ceiling of 900, a request of 0 becomes 900, 600 stays
  // 600, and 1200 is refused just below.
  const int64_t duration = request.duration_seconds() != 0 ? request.duration_seconds() : ceiling;
  if (duration > ceiling) {
    response->set_error("refusing a " + std::to_string(duration) +
                        "-second join window: this member's configured ceiling is " + std::to_string(ceiling) +
                        " seconds (colony_join_window_seconds in keeperd.json); a window cannot be made longer than "
                        "the configured value, and the leader's ceiling is what actually applies");
    return grpc::Status::OK;
  }
  // A negative duration is not replaced by the ceiling above and, with a positive ceiling, also
  // passes the comparison with it, so it needs this check of its own.
  if (request.duration_seconds() < 0) {
    response->set_error("duration_seconds must be positive, got " + std::to_string(request.duration_seconds()));
    return grpc::Status::OK;
  }
  // The request is sent on unchanged, not with the duration worked out here, so a 0 is resolved
  // again by the leader's keeperd against its own ceiling.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->OpenColonyJoinWindow(pc, a, request); };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  rep::Command command;
  auto* open = command.mutable_open_colony_join_window();
  // Reached only when no leader answered through Status, so the node id, the ceiling and the clock
  // reading in the command are this Comb's. After a successful forward, the leader's keeperd fills
  // in its own.
  open->set_opened_by(nodeID_);
  open->set_opened_by_key(join.callerAPIKeyID(call));
  open->set_duration_seconds(duration);
  open->set_max_duration_seconds(ceiling);
  open->set_now_unix(join.nowUnix());
  // Status may have failed or leadership may have moved since it was asked, so the apply can still
  // be refused with a leader hint. answerUnlessApplied then gets a second chance to forward, and
  // when it returns false r.record is set and may be dereferenced.
  auto r = join.applyColonyJoinWindowCommand(call.ctx, command, request.timeout_ms());
  // A failed forward on the hint is not mentioned.
  if (join.answerUnlessApplied(call, r, response, send, false)) return grpc::Status::OK;
  CopyWindow(*r.record, response->mutable_window());
  // Taken from the stored record rather than from the request: opened at 1000 and expiring at 1900
  // reports 900, whatever was asked for.
  response->set_applied_duration_seconds(r.record->expires_at_unix() - r.record->opened_at_unix());
  return grpc::Status::OK;
}

// Follows the same path as opening, forward through Status and then apply with the hint as
// fallback, but has no input to validate.
grpc::Status Server::CloseColonyJoinWindow(const managerrpc::CallContext& call,
                                           const api::CloseColonyJoinWindowRequest& request,
                                           api::CloseColonyJoinWindowResponse* response) {
  JoinSupport join(*this);
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->CloseColonyJoinWindow(pc, a, request); };
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  rep::Command command;
  auto* close = command.mutable_close_colony_join_window();
  close->set_closed_by(nodeID_);
  close->set_closed_by_key(join.callerAPIKeyID(call));
  close->set_now_unix(join.nowUnix());
  auto r = join.applyColonyJoinWindowCommand(call.ctx, command, request.timeout_ms());
  if (join.answerUnlessApplied(call, r, response, send, false)) return grpc::Status::OK;
  // With no window open the state machine returns no record: the answer is a window present and
  // empty, never an absent one.
  CopyWindow(*r.record, response->mutable_window());
  return grpc::Status::OK;
}

// Answers from this Comb's tallyd, or relays the question to a named member and returns that
// member's answer whole, errors included.
grpc::Status Server::GetColonyJoinWindow(const managerrpc::CallContext& call,
                                         const api::GetColonyJoinWindowRequest& request,
                                         api::GetColonyJoinWindowResponse* response) {
  JoinSupport join(*this);
  if (!request.target_address().empty()) {
    // This must come before peers_ is used below: the refusal covers a missing peer forwarder as
    // well as a target that is not allowed.
    if (std::string refusal = join.targetRelayRefusal(request.target_address()); !refusal.empty()) {
      response->set_error(refusal);
      return grpc::Status::OK;
    }
    // Only the timeout is carried over. With target_address left empty, the member asked answers
    // for itself instead of relaying again.
    api::GetColonyJoinWindowRequest relayed;
    relayed.set_timeout_ms(request.timeout_ms());
    auto [ctx, cancel] = core::WithTimeout(call.ctx, kTargetCallTimeout);
    auto answer = peers_->GetColonyJoinWindowUnauthenticated(PeerCall(ctx), request.target_address(), relayed);
    if (!answer.ok()) {
      response->set_error("reaching " + request.target_address() + ": " + answer.error().message());
      return grpc::Status::OK;
    }
    *response = std::move(*answer);
    return grpc::Status::OK;
  }
  auto [window, live] = join.liveColonyJoinWindow(call.ctx);
  // A failed read and a window that was never opened also arrive here as not live, and all get the
  // same closed-window text. The window may be dereferenced only past this check.
  if (!live) {
    response->set_error(std::string(kClosedJoinWindowText));
    return grpc::Status::OK;
  }
  CopyWindow(*window, response->mutable_window());
  response->set_colony_node_id(nodeID_);
  return grpc::Status::OK;
}

// Proposes the epoch after the one this replica holds, for example 5 when it reads 4. Unlike the
// window handlers it does not ask Status first: it applies locally and forwards only on the hint
// from a refused apply, adding a forwarding failure to the error.
grpc::Status Server::AdvanceColonyEpoch(const managerrpc::CallContext& call,
                                        const api::AdvanceColonyEpochRequest& request,
                                        api::AdvanceColonyEpochResponse* response) {
  if (raft_ == nullptr) {
    response->set_error(kNoRaftClient);
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  const uint64_t local = join.localColonyEpoch(call.ctx);
  // Zero stands for no recorded epoch. Without this stop the command below would propose epoch 1
  // from here.
  if (local == 0) {
    response->set_error(
        "this Colony has no epoch recorded yet, so there is nothing to advance; the epoch is established by the "
        "leader when it first takes leadership");
    return grpc::Status::OK;
  }
  rep::Command command;
  auto* advance = command.mutable_advance_colony_epoch();
  advance->set_epoch(local + 1);
  advance->set_set_by(nodeID_);
  advance->set_set_at_unix(join.nowUnix());
  auto r = ApplyAs<rep::ColonyEpoch>(raft_, call.ctx, command, request.timeout_ms());
  // The leader's keeperd works out the next epoch from its own replica.
  if (join.answerUnlessApplied(
          call, r, response,
          [&](const PeerCall& pc, const std::string& a) { return peers_->AdvanceColonyEpoch(pc, a, request); }, true)) {
    return grpc::Status::OK;
  }
  response->set_epoch(r.record->epoch());
  return grpc::Status::OK;
}

// Applies first and forwards on the hint, as AdvanceColonyEpoch does. A zero floor is refused
// before tallyd or the leader is involved.
grpc::Status Server::SetColonyDiskSize(const managerrpc::CallContext& call,
                                       const api::SetColonyDiskSizeRequest& request,
                                       api::SetColonyDiskSizeResponse* response) {
  if (request.floor_mb() == 0) {
    response->set_error("floor_mb must be greater than zero; a floor of 0 is not a usable disk size");
    return grpc::Status::OK;
  }
  if (raft_ == nullptr) {
    response->set_error(kNoRaftClient);
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  rep::Command command;
  auto* set = command.mutable_set_colony_disk_size();
  set->set_set_by(nodeID_);
  set->set_set_by_key(join.callerAPIKeyID(call));
  set->set_floor_mb(request.floor_mb());
  set->set_now_unix(join.nowUnix());
  auto r = ApplyAs<rep::ColonyDiskSize>(raft_, call.ctx, command, request.timeout_ms());
  if (join.answerUnlessApplied(
          call, r, response,
          [&](const PeerCall& pc, const std::string& a) { return peers_->SetColonyDiskSize(pc, a, request); }, true)) {
    return grpc::Status::OK;
  }
  CopyDiskSize(*r.record, response->mutable_colony_disk_size());
  return grpc::Status::OK;
}

// Asks this Comb's own tallyd and does not forward to the leader.
grpc::Status Server::GetColonyDiskSize(const managerrpc::CallContext& call,
                                       const api::GetColonyDiskSizeRequest& /*request*/,
                                       api::GetColonyDiskSizeResponse* response) {
  if (raft_ == nullptr) {
    response->set_error(kNoRaftClient);
    return grpc::Status::OK;
  }
  auto read = raft_->GetColonyDiskSizeLocal(call.ctx);
  if (!read.ok()) {
    response->set_error(read.error().message());
    return grpc::Status::OK;
  }
  // When no disk size is recorded, the response carries neither an error nor a colony_disk_size,
  // so a client must test for the field's presence rather than read a floor of 0.
  if (read->has_colony_disk_size()) CopyDiskSize(read->colony_disk_size(), response->mutable_colony_disk_size());
  return grpc::Status::OK;
}

}  // namespace varnel::manager
