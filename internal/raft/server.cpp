/*
 * Turns each RPC request into a call on one of the node interfaces and copies the outcome into the
 * protobuf response. Writes go to writer_ and leader reads to leader_; when such a call fails,
 * SetFailure fills in the error and asks local_ for the leader hint. Local reads use local_
 * directly or the state machine behind its Replica(). AddVoter and RemoveServer run in two steps,
 * the membership change first and then a trust-store command if the peer is pinned, so the second
 * step can fail after the first has taken effect. The mutex around the step-aside is the one piece
 * of mutable state the handlers share here.
 */
#include "internal/raft/server.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/internalpb/records.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/raft/node.h"

namespace varnel::raft {

namespace pb = varnel::internal::v1;

using internalrpc::CallContext;

namespace {

// Stands in for a timeout_ms of 0 in Apply, AddVoter and RemoveServer.
constexpr std::chrono::milliseconds kDefaultWriteTimeout{6000};
// Stands in for a timeout_ms of 0 in StepAsideForRestartLocal, which gets more time than a write.
constexpr std::chrono::milliseconds kDefaultStepAsideTimeout{15000};
// The trust-store command that follows a membership change waits as long as a default write.
constexpr std::chrono::milliseconds kPinCommandTimeout{6000};

// A request's timeout in milliseconds, 0 standing for the default. The step-aside's is 64 bits
// wide; it is capped where it would no longer fit a span in nanoseconds (some 292 years).
std::chrono::milliseconds TimeoutOr(uint64_t ms, std::chrono::milliseconds fallback) {
  // Because 0 selects the fallback, a caller can't ask for a zero wait; the shortest explicit
  // timeout is 1 ms.
  if (ms == 0) return fallback;
  // With a 64-bit count this is 9223372036854775807 / 1000000 = 9223372036854 ms. Without the cap,
  // a request of 2^64 - 1 would become -1 when cast to the signed count, and smaller huge values
  // would overflow once converted to nanoseconds.
  const uint64_t most = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000000);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, most)));
}

// A failed node operation: its text, and for the not-leader failure where to find the leader.
template <class Response>
void SetFailure(Response* response, const core::Error& err, const LocalReader& local) {
  // The response type is a template parameter because the generated messages share no base that
  // has these setters; a type used here needs both set_error and set_leader_hint.
  response->set_error(err.message());
  // The hint is read now, after the operation failed, so it names the leader this node knows of at
  // answering time, which may differ from the one at the moment of failure.
  if (core::Is(err, ErrNotLeader())) response->set_leader_hint(local.LeaderHint());
}

// The one result record an Apply answers with, the first present in this order; a rename sets
// both VM and RenameResult and is answered with the rename's result.
const google::protobuf::Message* ChosenResult(const FSMApplyResult& r) {
  // These are borrowed pointers into `r`, so the result must stay alive while the chosen record is
  // used; Apply keeps it until the record is marshaled. The array's order is the precedence: with
  // both RenameResult and VM set, RenameResult at index 0 wins over VM at the end.
  const google::protobuf::Message* order[] = {
      r.RenameResult.get(),  r.ColonyEpoch.get(), r.ColonyIdentity.get(),         r.ColonyDiskSize.get(),
      r.ColonyJoinWindow.get(), r.CertificateReservation.get(), r.TrustedPeer.get(), r.ColonyUpdate.get(),
      r.RestartRecord.get(), r.RestartLease.get(), r.PendingJoinRequest.get(),  r.Jail.get(),
      r.ApiKey.get(),        r.Network.get(),     r.VM.get(),
  };
  for (const auto* m : order) {
    if (m != nullptr) return m;
  }
  // Null means the command produced no record. Apply then leaves `result` unset and still answers
  // without an error.
  return nullptr;
}

// For lists whose elements are pointer-like records: each is dereferenced and its message copied,
// so elements must not be null. The response owns its copies and does not depend on the records
// afterwards.
template <class List, class Records>
void CopyAll(List* out, const Records& records) {
  for (const auto& r : records) *out->Add() = *r;
}

// The counterpart of CopyAll for lists that hold the messages themselves rather than handles to
// them.
template <class List, class Values>
void CopyValues(List* out, const Values& values) {
  for (const auto& v : values) *out->Add() = v;
}

}  // namespace

// nodeStepAside_ stays null here, since the caller owns the step-aside and the server only borrows
// it.
Server::Server(const ServerDeps& deps)
    : writer_(deps.writer), leader_(deps.leader), local_(deps.local), stepAside_(deps.step_aside) {}

// One node serves as all three interfaces. Members are initialized in the order the class declares
// them, so nodeStepAside_ must stay declared before stepAside_; otherwise get() would run on a
// pointer that is not constructed yet.
Server::Server(Node& node)
    : writer_(&node),
      leader_(&node),
      local_(&node),
      nodeStepAside_(std::make_unique<NodeStepAside>(node)),
      stepAside_(nodeStepAside_.get()) {}

Server::~Server() = default;

// ------------------------------------------------------------------------------------------------
// Writes.

grpc::Status Server::Apply(const CallContext&, const pb::ApplyRequest& request, pb::ApplyResponse* response) {
  // Two kinds of failure come back from this call: `applied.error()` when the submission itself
  // failed, and `applied->Error` when the state machine refused the command. The first goes
  // through SetFailure and may carry a leader hint.
  auto applied = writer_->Apply(request.payload(), TimeoutOr(request.timeout_ms(), kDefaultWriteTimeout));
  if (!applied.ok()) {
    SetFailure(response, applied.error(), *local_);
    return grpc::Status::OK;
  }
  // A refusal by the state machine is an answer about the command, not about this node's role, so
  // it is passed on as text without a hint.
  if (!applied->Error.empty()) {
    response->set_error(applied->Error);
    return grpc::Status::OK;
  }
  if (const google::protobuf::Message* record = ChosenResult(*applied)) {
    // The command has already been applied at this point. An encoding error therefore reports that
    // the result could not be returned, not that the write did not happen.
    auto bytes = internalpb::Marshal(*record);
    if (!bytes.ok()) {
      response->set_error("encoding result: " + bytes.error().message());
      return grpc::Status::OK;
    }
    response->set_result(std::move(*bytes));
  }
  return grpc::Status::OK;
}

// Marks an already pinned peer as a voter in the trust store through a replicated command. A peer
// without a pin in the local state needs no command and counts as success, so AddVoter reports
// nothing for it.
core::Error Server::promotePin(const std::string& id) {
  if (!local_->TrustedPeerPinnedLocal(id)) return core::Error();
  pb::Command command;
  auto* voter = command.mutable_set_trusted_peer_voter();
  voter->set_node_id(id);
  voter->set_is_voter(true);
  auto bytes = internalpb::Marshal(command);
  // Reaches the caller inside AddVoter's message about the trust store, so the prefix tells a
  // failure to build the command from a failure to submit it.
  if (!bytes.ok()) return core::Wrap("marshaling SetTrustedPeerVoter", bytes.error());
  // Only the submission counts: a refusal by the state machine leaves the voter added all the same.
  return writer_->Apply(*bytes, kPinCommandTimeout).error();
}

// The voter is added before its pin is promoted, so a failed membership change leaves the trust
// store untouched. `prev_index` is handed to the writer as received.
grpc::Status Server::AddVoter(const CallContext&, const pb::AddVoterRequest& request, pb::AddVoterResponse* response) {
  if (core::Error err = writer_->AddVoter(request.id(), request.address(), request.prev_index(),
                                        TimeoutOr(request.timeout_ms(), kDefaultWriteTimeout))) {
    SetFailure(response, err, *local_);
    return grpc::Status::OK;
  }
  // The voter stays added when this fails, and the message says so. The error is set directly
  // rather than through SetFailure, so no leader hint goes out even if leadership was lost between
  // the two steps.
  if (core::Error err = promotePin(request.id())) {
    response->set_error(fmt::format(
        "adding {} as a raft voter succeeded, but recording it in the peer trust store did not: {}",
        core::Quote(request.id()), err.message()));
  }
  return grpc::Status::OK;
}

// Mirrors AddVoter: the server leaves the cluster first, and its pin is dropped only after that
// succeeded. A failed removal returns early and keeps the pin.
grpc::Status Server::RemoveServer(const CallContext&, const pb::RemoveServerRequest& request,
                            pb::RemoveServerResponse* response) {
  if (core::Error err = writer_->RemoveServer(request.id(), request.prev_index(),
                                            TimeoutOr(request.timeout_ms(), kDefaultWriteTimeout))) {
    SetFailure(response, err, *local_);
    return grpc::Status::OK;
  }
  // Without a pin there is nothing to drop, and the removal alone is the full success.
  if (!local_->TrustedPeerPinnedLocal(request.id())) return grpc::Status::OK;
  pb::Command command;
  command.mutable_unpin_trusted_peer()->set_node_id(request.id());
  auto bytes = internalpb::Marshal(command);
  if (!bytes.ok()) {
    // Worded differently from the submission failure below, so the caller can tell that no unpin
    // command was sent at all.
    response->set_error(fmt::format(
        "removing {} from the cluster succeeded, but dropping it from the peer trust store could not even be "
        "prepared: {}",
        core::Quote(request.id()), bytes.error().message()));
    return grpc::Status::OK;
  }
  // Uses the fixed command timeout, not the request's, so the whole call can last longer than
  // `timeout_ms`. As in promotePin, only a failed submission is reported; a refusal by the state
  // machine in `Error` is not looked at.
  if (core::Error err = writer_->Apply(*bytes, kPinCommandTimeout).error()) {
    response->set_error(fmt::format(
        "removing {} from the cluster succeeded, but dropping it from the peer trust store did not: {}",
        core::Quote(request.id()), err.message()));
  }
  return grpc::Status::OK;
}

// ------------------------------------------------------------------------------------------------
// Leader reads.

namespace {

// Separates three outcomes: a failed read sets `error`, a missing record leaves `found` false with
// no error, and a present one is handed to `set` before `found` becomes true. Callers must check
// `error` first, since `found` is false in both other cases.
template <class Response, class Rec, class Set>
void AnswerGet(Response* response, const core::Result<Rec>& got, const LocalReader& local, Set set) {
  if (!got.ok()) {
    SetFailure(response, got.error(), local);
    return;
  }
  if (*got) {
    set(**got);
    response->set_found(true);
  }
}

// After a failure the list stays empty, so an empty list means "none exist" only when `error` is
// empty too. `list` points into `response` and is obtained before the outcome is known, which adds
// no elements by itself.
template <class Response, class Recs, class List>
void AnswerList(Response* response, const core::Result<Recs>& got, const LocalReader& local, List* list) {
  if (!got.ok()) {
    SetFailure(response, got.error(), local);
    return;
  }
  CopyAll(list, *got);
}

}  // namespace

grpc::Status Server::GetVM(const CallContext&, const pb::GetVMRequest& request, pb::GetVMResponse* response) {
  // mutable_vm() would create the submessage just by being called, so it sits inside the callback,
  // which runs only for a record that was found. GetNetwork and GetJail follow the same pattern.
  AnswerGet(response, leader_->GetVM(request.id()), *local_,
            [&](const v1::VMDefinition& vm) { *response->mutable_vm() = vm; });
  return grpc::Status::OK;
}

grpc::Status Server::ListVMs(const CallContext&, const pb::ListVMsRequest&, pb::ListVMsResponse* response) {
  AnswerList(response, leader_->ListVMs(), *local_, response->mutable_vms());
  return grpc::Status::OK;
}

grpc::Status Server::GetNetwork(const CallContext&, const pb::GetNetworkRequest& request,
                          pb::GetNetworkResponse* response) {
  AnswerGet(response, leader_->GetNetwork(request.id()), *local_,
            [&](const v1::NetworkDefinition& n) { *response->mutable_network() = n; });
  return grpc::Status::OK;
}

grpc::Status Server::ListNetworks(const CallContext&, const pb::ListNetworksRequest&, pb::ListNetworksResponse* response) {
  AnswerList(response, leader_->ListNetworks(), *local_, response->mutable_networks());
  return grpc::Status::OK;
}

grpc::Status Server::GetJail(const CallContext&, const pb::GetJailRequest& request, pb::GetJailResponse* response) {
  AnswerGet(response, leader_->GetJail(request.id()), *local_,
            [&](const v1::JailDefinition& j) { *response->mutable_jail() = j; });
  return grpc::Status::OK;
}

grpc::Status Server::ListJails(const CallContext&, const pb::ListJailsRequest&, pb::ListJailsResponse* response) {
  AnswerList(response, leader_->ListJails(), *local_, response->mutable_jails());
  return grpc::Status::OK;
}

grpc::Status Server::ListAPIKeys(const CallContext&, const pb::ListAPIKeysRequest&, pb::ListAPIKeysResponse* response) {
  AnswerList(response, leader_->ListAPIKeys(), *local_, response->mutable_keys());
  return grpc::Status::OK;
}

grpc::Status Server::ExportState(const CallContext&, const pb::ExportStateRequest&, pb::ExportStateResponse* response) {
  // The bytes and applied_index both come from this one exported state, so they describe the same
  // point in the log. Taking the index from GetStatus() instead could pair the bytes with a later
  // index.
  auto state = leader_->ExportState();
  if (!state.ok()) {
    SetFailure(response, state.error(), *local_);
    return grpc::Status::OK;
  }
  auto bytes = (*state)->Encode();
  if (!bytes.ok()) {
    response->set_error(bytes.error().message());
    return grpc::Status::OK;
  }
  response->set_fsm_snapshot_state(std::move(*bytes));
  response->set_applied_index((*state)->last_index);
  // The exported state is not asked for the node id; it comes from the local status and tells the
  // caller which node answered.
  response->set_node_id(local_->GetStatus().NodeID);
  return grpc::Status::OK;
}

grpc::Status Server::GetAuthorizationUse(const CallContext&, const pb::GetAuthorizationUseRequest& request,
                                   pb::GetAuthorizationUseResponse* response) {
  // Checked before the leader is consulted, so an empty id gets this answer on a follower too,
  // without a leader hint.
  if (request.authorization_id().empty()) {
    response->set_error("GetAuthorizationUse: authorization_id must be set");
    return grpc::Status::OK;
  }
  auto use = leader_->AuthorizationUse(request.authorization_id());
  if (!use.ok()) {
    SetFailure(response, use.error(), *local_);
    return grpc::Status::OK;
  }
  // An authorization with no recorded use is a normal answer: `found` stays false, and the request
  // id and time stay unset.
  if (use->found) {
    response->set_found(true);
    response->set_request_id(use->request_id);
    response->set_consumed_at_unix(use->consumed_at_unix);
  }
  return grpc::Status::OK;
}

// ------------------------------------------------------------------------------------------------
// Local reads.

grpc::Status Server::Status(const CallContext&, const pb::StatusRequest&, pb::StatusResponse* response) {
  // The `raft::` is needed because inside this class plain `Status` names the method. All fields
  // below are copied from this one value, not from repeated calls.
  const raft::Status s = local_->GetStatus();
  response->set_is_leader(s.IsLeader);
  response->set_leader_id(s.LeaderID);
  response->set_node_id(s.NodeID);
  response->set_last_log_index(s.LastLogIndex);
  response->set_applied_index(s.AppliedIndex);
  response->set_raft_state(s.RaftState);
  for (const ServerInfo& info : s.Servers) {
    pb::ServerInfo* out = response->add_servers();
    out->set_id(info.ID);
    out->set_address(info.Address);
    out->set_suffrage(info.Suffrage);
  }
  response->set_state_digest(s.StateDigest);
  response->set_membership_error(s.MembershipError);
  response->set_colony_id(s.ColonyID);
  response->set_colony_epoch(s.ColonyEpoch);
  return grpc::Status::OK;
}

// Shares its request and response messages with ListVMs but skips the leader, so the answer may
// lag behind it. Nothing in the response marks that; the caller knows it from the method it chose.
grpc::Status Server::ListVMsLocal(const CallContext&, const pb::ListVMsRequest&, pb::ListVMsResponse* response) {
  CopyAll(response->mutable_vms(), local_->Replica().ListVMs());
  return grpc::Status::OK;
}

grpc::Status Server::ListNetworksLocal(const CallContext&, const pb::ListNetworksRequest&,
                                 pb::ListNetworksResponse* response) {
  CopyAll(response->mutable_networks(), local_->Replica().ListNetworks());
  return grpc::Status::OK;
}

grpc::Status Server::ListJailsLocal(const CallContext&, const pb::ListJailsRequest&, pb::ListJailsResponse* response) {
  CopyAll(response->mutable_jails(), local_->Replica().ListJails());
  return grpc::Status::OK;
}

grpc::Status Server::ValidateAPIKeyHash(const CallContext&, const pb::ValidateAPIKeyHashRequest& request,
                                  pb::ValidateAPIKeyHashResponse* response) {
  // A hash that matches nothing is reported as `valid` false, not as an error. `auth_enabled` is
  // sent either way, so the caller can tell an unknown key from a node where authentication is
  // off.
  const APIKeyValidation match = local_->ValidateAPIKeyHash(request.hashed_key());
  response->set_valid(match.Found);
  response->set_key_id(match.KeyID);
  response->set_role(match.Role);
  response->set_auth_enabled(match.AuthEnabled);
  return grpc::Status::OK;
}

grpc::Status Server::GetPendingJoinRequestLocal(const CallContext&, const pb::GetPendingJoinRequestRequest& request,
                                          pb::GetPendingJoinRequestResponse* response) {
  Record<v1::PendingJoinRequest> found = local_->Replica().PendingJoinRequest(request.request_id());
  // This response reports absence as an error, unlike the leader's Get methods, which use a
  // `found` flag.
  if (found == nullptr) {
    response->set_error(fmt::format("join request {} not found", core::Quote(request.request_id())));
    return grpc::Status::OK;
  }
  *response->mutable_request() = *found;
  return grpc::Status::OK;
}

grpc::Status Server::ListPendingJoinRequestsLocal(const CallContext&, const pb::ListPendingJoinRequestsRequest&,
                                            pb::ListPendingJoinRequestsResponse* response) {
  // The state machine reads no clock: the moment that decides which requests are still live is ours.
  const auto now = std::chrono::floor<std::chrono::seconds>(core::SystemClock().Now());
  CopyAll(response->mutable_requests(), local_->Replica().ListPendingJoinRequests(now.time_since_epoch().count()));
  return grpc::Status::OK;
}

grpc::Status Server::GetRestartLeaseStateLocal(const CallContext&, const pb::GetRestartLeaseStateRequest& request,
                                         pb::GetRestartLeaseStateResponse* response) {
  // Lease and record come from one call, so they belong to the same reading of the state. Each is
  // optional on its own, and an absent one leaves its field unset.
  const RestartLeaseAnswer state = local_->Replica().RestartLeaseState(request.service());
  if (state.lease) *response->mutable_lease() = *state.lease;
  if (state.record) *response->mutable_record() = *state.record;
  return grpc::Status::OK;
}

grpc::Status Server::GetColonyJoinWindowLocal(const CallContext&, const pb::GetColonyJoinWindowRequest&,
                                        pb::GetColonyJoinWindowResponse* response) {
  // `live` is sent even when there is no window, so the caller gets a definite value in both
  // cases.
  auto [window, live] = local_->ColonyJoinWindowLocal();
  if (window) *response->mutable_window() = std::move(*window);
  response->set_live(live);
  return grpc::Status::OK;
}

grpc::Status Server::GetColonyDiskSizeLocal(const CallContext&, const pb::GetColonyDiskSizeRequest&,
                                      pb::GetColonyDiskSizeResponse* response) {
  // An unset field tells the caller that no size is recorded, which a zero-filled message would
  // blur.
  if (Record<v1::ColonyDiskSize> floor = local_->Replica().ColonyDiskSizeState()) {
    *response->mutable_colony_disk_size() = *floor;
  }
  return grpc::Status::OK;
}

grpc::Status Server::ListTrustedPeersLocal(const CallContext&, const pb::ListTrustedPeersRequest&,
                                     pb::ListTrustedPeersResponse* response) {
  CopyValues(response->mutable_peers(), local_->Replica().ListTrustedPeers());
  return grpc::Status::OK;
}

grpc::Status Server::ListCertificateReservationsLocal(const CallContext&, const pb::ListCertificateReservationsRequest&,
                                                pb::ListCertificateReservationsResponse* response) {
  CopyValues(response->mutable_reservations(), local_->Replica().ListCertificateReservations());
  return grpc::Status::OK;
}

grpc::Status Server::GetColonyUpdateStateLocal(const CallContext&, const pb::GetColonyUpdateStateRequest& request,
                                         pb::GetColonyUpdateStateResponse* response) {
  // Read before the updates, so anything applied in between may show in the answer while
  // applied_index does not yet count it.
  const raft::Status status = local_->GetStatus();
  response->set_applied_index(status.AppliedIndex);
  // Without an operation id the answer is the overview: the active update, if there is one, plus
  // all settled ones from the same call. `authoritative` comes from that call too, not from the
  // status above.
  if (request.operation_id().empty()) {
    auto [state, leader] = local_->ColonyUpdateStateLocal();
    if (state.active) *response->mutable_active() = std::move(*state.active);
    CopyValues(response->mutable_history(), state.settled);
    response->set_authoritative(leader);
    return grpc::Status::OK;
  }
  std::optional<v1::ColonyUpdate> update = local_->Replica().ColonyUpdateByID(request.operation_id());
  // An unknown id leaves both `active` and `history` empty and also `authoritative` false, even on
  // the leader; only applied_index is filled.
  if (!update) return grpc::Status::OK;
  // A single update is placed where the overview form would show it, so `history` holds at most
  // one entry here.
  if (update->active()) {
    *response->mutable_active() = std::move(*update);
  } else {
    *response->add_history() = std::move(*update);
  }
  response->set_authoritative(status.IsLeader);
  return grpc::Status::OK;
}

// ------------------------------------------------------------------------------------------------
// Step-aside.

grpc::Status Server::StepAsideForRestartLocal(const CallContext& call, const pb::StepAsideForRestartRequest& request,
                                        pb::StepAsideForRestartResponse* response) {
  // Trying instead of waiting keeps a second request from queueing and then starting another
  // step-aside after the first ends. The lock is held until the handler returns, which covers the
  // whole step-aside and the filling of the response.
  std::unique_lock<std::mutex> lock(stepAsideMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Reading the status does not touch the running step-aside. `transferred` and
    // `safe_to_restart` keep their default of false in this refusal.
    const raft::Status status = local_->GetStatus();
    response->set_node_id(status.NodeID);
    response->set_was_leader(status.IsLeader);
    response->set_detail(fmt::format(
        "{} already has a step-aside in flight, so this request was refused without touching raft state; ask "
        "again once the first finishes",
        status.NodeID));
    response->set_error("step-aside already in progress on this node");
    return grpc::Status::OK;
  }
  // Filled through the pointer and read below even when an error comes back, so a failed attempt
  // still reports its detail and whatever progress it recorded.
  StepAsideResult result;
  const core::Error err =
      stepAside_->StepAsideForRestart(call.ctx, TimeoutOr(request.timeout_ms(), kDefaultStepAsideTimeout), &result);
  response->set_node_id(local_->GetStatus().NodeID);
  response->set_was_leader(result.WasLeader);
  response->set_transferred(result.Transferred);
  response->set_new_leader_id(result.NewLeaderID);
  // An error overrides the result: SafeToRestart true together with an error is sent as false, so
  // the flag alone never tells the caller to restart after a failed step-aside.
  response->set_safe_to_restart(result.SafeToRestart && !err);
  response->set_detail(result.Detail);
  if (err) response->set_error(err.message());
  return grpc::Status::OK;
}

}  // namespace varnel::raft
