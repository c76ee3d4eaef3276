// Controlled updates: the fenced single-flight operation an outside driver acquires, advances,
// hands over and releases. keeperd checks the token and the request's shape and builds the
// command; the state machine decides.
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/manager/colony_update.h"
#include "internal/manager/forward.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

using namespace std::chrono_literals;

// Given to raft_->Apply when this node is the leader; the forwarding branch does not use it.
constexpr auto kColonyUpdateApplyLimit = 6s;

}  // namespace

// An empty Error means the fence is complete. This tests presence, not whether the values match
// the current grant, which is left to the state machine. Callers pass nullptr for an unset fence,
// so that case gets its own text instead of a list of four missing parts.
core::Error checkColonyUpdateFence(const api::ColonyUpdateFence* fence) {
  if (fence == nullptr) {
    return core::Error::New(
        "refusing the controlled update: no fence was presented, and every advance and release must present the one "
        "it was granted");
  }
  // Each part is tested before answering, so one refusal lists every gap in this order: a token of
  // 0 with a blank incarnation reads "missing fence_token, holder_incarnation".
  std::vector<std::string> missing;
  if (fence->operation_id().empty()) missing.push_back("operation_id");
  if (fence->holder_node_id().empty()) missing.push_back("holder_node_id");
  // Protobuf reads an unset number as 0, so a token of 0 counts as absent.
  if (fence->fence_token() == 0) missing.push_back("fence_token");
  if (fence->holder_incarnation().empty()) missing.push_back("holder_incarnation");
  if (missing.empty()) return core::Error();
  return core::Error::New("refusing the controlled update: the fence is incomplete, missing " +
                          core::Join(missing, ", ") +
                          " - a fence that names only part of the holder cannot be matched exactly, and a partial "
                          "match is not a match");
}

// Copies the values untouched, blank ones included; colonyUpdateCommand calls
// checkColonyUpdateFence before it converts.
rep::ColonyUpdateFence toInternalColonyUpdateFence(const api::ColonyUpdateFence& fence) {
  rep::ColonyUpdateFence out;
  out.set_operation_id(fence.operation_id());
  out.set_holder_node_id(fence.holder_node_id());
  out.set_fence_token(fence.fence_token());
  out.set_holder_incarnation(fence.holder_incarnation());
  return out;
}

// A part added to the fence messages must be copied here and in the opposite conversion, or it is
// silently dropped on the way.
api::ColonyUpdateFence fromInternalColonyUpdateFence(const rep::ColonyUpdateFence& fence) {
  api::ColonyUpdateFence out;
  out.set_operation_id(fence.operation_id());
  out.set_holder_node_id(fence.holder_node_id());
  out.set_fence_token(fence.fence_token());
  out.set_holder_incarnation(fence.holder_incarnation());
  return out;
}

rep::ColonyUpdateStepRecord toInternalColonyUpdateStep(const api::ColonyUpdateStepRecord& step) {
  rep::ColonyUpdateStepRecord out;
  out.set_index(step.index());
  out.set_step(step.step());
  out.set_outcome(step.outcome());
  out.set_detail(step.detail());
  for (const auto& e : step.evidence()) out.add_evidence(e);
  out.set_node_id(step.node_id());
  return out;
}

// A field added to the replicated record stays invisible to API callers until it is copied here.
// The update's own times (granted, settled, updated) are carried over, while a step recorded at 99
// arrives without that number.
api::ColonyUpdate fromInternalColonyUpdate(const rep::ColonyUpdate& u) {
  api::ColonyUpdate out;
  out.set_operation_id(u.operation_id());
  out.set_holder_node_id(u.holder_node_id());
  out.set_holder_incarnation(u.holder_incarnation());
  out.set_fence_token(u.fence_token());
  out.set_granted_at_unix(u.granted_at_unix());
  out.set_target_node_id(u.target_node_id());
  out.set_step(u.step());
  out.set_active(u.active());
  out.set_outcome(u.outcome());
  out.set_detail(u.detail());
  out.set_settled_at_unix(u.settled_at_unix());
  out.set_takeover(u.takeover());
  for (const auto& s : u.steps()) {
    auto* step = out.add_steps();
    step->set_index(s.index());
    step->set_step(s.step());
    step->set_outcome(s.outcome());
    step->set_detail(s.detail());
    for (const auto& e : s.evidence()) step->add_evidence(e);
    step->set_node_id(s.node_id());
  }
  out.set_updated_at_unix(u.updated_at_unix());
  for (const auto& h : u.handovers()) {
    auto* handover = out.add_handovers();
    handover->set_from_node_id(h.from_node_id());
    handover->set_from_incarnation(h.from_incarnation());
    handover->set_from_fence_token(h.from_fence_token());
    handover->set_to_node_id(h.to_node_id());
    handover->set_to_incarnation(h.to_incarnation());
    handover->set_to_fence_token(h.to_fence_token());
    handover->set_reason(h.reason());
  }
  return out;
}

// Turns the request's oneof into one replicated command or an error, without contacting raft.
// Acquire needs an operation id and an incarnation; the other three operations need a complete
// fence. The clock readings set here travel inside the command, so applying it needs no local
// clock for those values.
core::Result<rep::Command> Server::colonyUpdateCommand(const api::MutateColonyUpdateRequest* request) {
  if (request == nullptr) return core::Error::New("no controlled-update operation was given");
  rep::Command command;
  switch (request->op_case()) {
    case api::MutateColonyUpdateRequest::kAcquire: {
      const auto& a = request->acquire();
      if (a.operation_id().empty()) {
        return core::Error::New(
            "no operation id was given, so there is no operation to run and nothing a later reader could name");
      }
      // The incarnation separates this process from an earlier one under the same node id. An
      // acquire without one would also be of no use later: a fence with a blank incarnation fails
      // checkColonyUpdateFence on each advance, release or handover.
      if (colonyUpdateIncarnation_.empty()) {
        return core::Error::New(
            "this keeperd has no controlled-update incarnation, so a fence it issued could not distinguish it from "
            "its predecessor");
      }
      // The holder is the process building the command, never what the request says it is.
      auto* out = command.mutable_acquire_colony_update();
      out->set_operation_id(a.operation_id());
      out->set_holder_node_id(nodeID_);
      out->set_holder_incarnation(colonyUpdateIncarnation_);
      out->set_requested_at_unix(core::UnixSeconds(clock_->Now()));
      out->set_takeover(a.takeover());
      return command;
    }
    case api::MutateColonyUpdateRequest::kAdvance: {
      const auto& a = request->advance();
      // has_fence() is asked first because fence() returns a default message when unset, which
      // would be reported as an incomplete fence instead of an absent one.
      if (core::Error e = checkColonyUpdateFence(a.has_fence() ? &a.fence() : nullptr)) return e;
      auto* out = command.mutable_advance_colony_update();
      *out->mutable_fence() = toInternalColonyUpdateFence(a.fence());
      out->set_step(a.step());
      out->set_target_node_id(a.target_node_id());
      out->set_detail(a.detail());
      // Copied when present, so an advance without a record stays distinct from one with a blank
      // record.
      if (a.has_step_record()) *out->mutable_step_record() = toInternalColonyUpdateStep(a.step_record());
      return command;
    }
    case api::MutateColonyUpdateRequest::kRelease: {
      const auto& r = request->release();
      if (core::Error e = checkColonyUpdateFence(r.has_fence() ? &r.fence() : nullptr)) return e;
      auto* out = command.mutable_release_colony_update();
      *out->mutable_fence() = toInternalColonyUpdateFence(r.fence());
      out->set_outcome(r.outcome());
      out->set_detail(r.detail());
      out->set_completed_at_unix(core::UnixSeconds(clock_->Now()));
      return command;
    }
    case api::MutateColonyUpdateRequest::kHandover: {
      const auto& h = request->handover();
      // The fence presented is the outgoing holder's. The incoming holder is taken from the
      // request, unlike in an acquire, where this process names itself.
      if (core::Error e = checkColonyUpdateFence(h.has_from_fence() ? &h.from_fence() : nullptr)) return e;
      auto* out = command.mutable_handover_colony_update();
      *out->mutable_from_fence() = toInternalColonyUpdateFence(h.from_fence());
      out->set_to_node_id(h.to_node_id());
      out->set_to_holder_incarnation(h.to_holder_incarnation());
      out->set_reason(h.reason());
      out->set_requested_at_unix(core::UnixSeconds(clock_->Now()));
      return command;
    }
    // With no default label, a compiler that checks enum switches can point out an operation added
    // to the oneof and not handled here.
    case api::MutateColonyUpdateRequest::OP_NOT_SET:
      break;
  }
  return core::Error::New("the request carried no acquire, advance, release or handover, so nothing was asked for");
}

// The token check comes first, so a denied caller gets a gRPC status and neither the request nor
// raft is looked at. Later failures travel in the response's error with an OK status, so callers
// must read `accepted` and `error` too.
grpc::Status Server::MutateColonyUpdate(const managerrpc::CallContext& call, const api::MutateColonyUpdateRequest& request,
                                        api::MutateColonyUpdateResponse* response) {
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  *response = mutateColonyUpdate(call.ctx, IsForwardedCall(call), request);
  return grpc::Status::OK;
}

// Validates, reads the raft status, then applies locally or forwards. Building the command first
// means a malformed request gets the same refusal on leader and follower. On the local path
// `accepted` is set once the command has been applied and its result decoded; the other local
// exits carry an error.
api::MutateColonyUpdateResponse Server::mutateColonyUpdate(const core::Context& ctx, bool forwarded,
                                                           const api::MutateColonyUpdateRequest& request) {
  api::MutateColonyUpdateResponse out;
  auto command = colonyUpdateCommand(&request);
  if (!command.ok()) {
    out.set_error(command.error().message());
    return out;
  }
  auto st = raftStatus(ctx);
  // Without the status it is unknown whether to apply here or forward, so neither is tried.
  if (!st.ok()) {
    out.set_error(
        "refusing the controlled update: this node's own raft state could not be read, so whether the Colony is "
        "running one is unknown: " +
        st.error().message());
    return out;
  }
  if (st->is_leader()) {
    std::string payload;
    if (!command->SerializeToString(&payload)) {
      out.set_error("encoding command: the command could not be encoded");
      return out;
    }
    auto answer = raft_->Apply(ctx, payload, kColonyUpdateApplyLimit);
    // A failed Apply is not a refusal: an entry may still commit after the caller has stopped
    // waiting, hence "unknown" in the text. A refusal by the state machine arrives below, in
    // answer->error().
    if (!answer.ok()) {
      out.set_error(
          "refusing the controlled update: the raft apply did not complete, so whether the Colony is running one is "
          "unknown: " +
          answer.error().message());
      return out;
    }
    // The call completed but carries a refusal. Its text and hint go out unchanged, and the
    // request is not forwarded even when the hint names another node.
    if (!answer->error().empty()) {
      out.set_error(answer->error());
      out.set_leader_hint(answer->leader_hint());
      return out;
    }
    rep::ColonyUpdate update;
    // Reached after a successful apply, so an error here must not be read as proof that nothing
    // changed.
    if (!update.ParseFromString(answer->result())) {
      out.set_error("decoding ColonyUpdate result: the record does not decode");
      return out;
    }
    out.set_accepted(true);
    *out.mutable_update() = fromInternalColonyUpdate(update);
    // Taken from the granted record, not from the request, whose flag is merely an ask.
    out.set_takeover(update.takeover());
    return out;
  }
  // What is sent on is the request, not the command built above. The keeperd that handles it there
  // builds its own, with its own clock and, for an acquire, its own node id and incarnation, so an
  // acquire made on a follower names the leader as holder.
  return ToLeaderOnce<api::MutateColonyUpdateResponse>(
      ctx, forwarded, *st, peers_, peerKeeperdPort_,
      "refusing the controlled update: this node is not the raft leader and no reachable leader hint is known, so "
      "nobody can commit the decision",
      true, [&](const PeerCall& pc, const std::string& a) { return peers_->MutateColonyUpdate(pc, a, request); });
}

}  // namespace varnel::manager
