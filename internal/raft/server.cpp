#include "internal/raft/server.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/internalpb/records.h"
#include "internal/core/text.h"

namespace varnel::raft {

namespace pb = varnel::internal::v1;

using internalrpc::CallContext;

namespace {

constexpr std::chrono::milliseconds kDefaultWriteTimeout{6000};
constexpr std::chrono::milliseconds kDefaultStepAsideTimeout{15000};
// The trust-store command that follows a membership change waits as long as a default write.
constexpr std::chrono::milliseconds kPinCommandTimeout{6000};

// A request's timeout in milliseconds, 0 standing for the default. The step-aside's is 64 bits
// wide; it is capped where it would no longer fit a span in nanoseconds (some 292 years).
std::chrono::milliseconds TimeoutOr(uint64_t ms, std::chrono::milliseconds fallback) {
  if (ms == 0) return fallback;
  const uint64_t most = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000000);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, most)));
}

// A failed node operation: its text, and for the not-leader failure where to find the leader.
template <class Response>
void SetFailure(Response* response, const core::Error& err, const ServerNode& node) {
  response->set_error(err.message());
  if (core::Is(err, ErrNotLeader())) response->set_leader_hint(node.LeaderHint());
}

// The one result record an Apply answers with, the first present in this order; a rename sets
// both VM and RenameResult and is answered with the rename's result.
const google::protobuf::Message* ChosenResult(const FSMApplyResult& r) {
  const google::protobuf::Message* order[] = {
      r.RenameResult.get(),  r.ColonyEpoch.get(), r.ColonyIdentity.get(),         r.ColonyDiskSize.get(),
      r.ColonyJoinWindow.get(), r.CertificateReservation.get(), r.TrustedPeer.get(), r.ColonyUpdate.get(),
      r.RestartRecord.get(), r.RestartLease.get(), r.PendingJoinRequest.get(),  r.Jail.get(),
      r.ApiKey.get(),        r.Network.get(),     r.VM.get(),
  };
  for (const auto* m : order) {
    if (m != nullptr) return m;
  }
  return nullptr;
}

template <class List, class Records>
void CopyAll(List* out, const Records& records) {
  for (const auto& r : records) *out->Add() = *r;
}

template <class List, class Values>
void CopyValues(List* out, const Values& values) {
  for (const auto& v : values) *out->Add() = v;
}

class Backend final : public ServerNode {
 public:
  explicit Backend(Node* node) : node_(node) {}

  core::Result<FSMApplyResult> Apply(const std::string& data, std::chrono::milliseconds timeout) override {
    return node_->Apply(data, timeout);
  }
  std::string LeaderHint() const override { return node_->LeaderHint(); }
  raft::Status GetStatus() const override { return node_->GetStatus(); }
  core::Error AddVoter(const std::string& id, const std::string& address, uint64_t prev_index,
                       std::chrono::milliseconds timeout) override {
    return node_->AddVoter(id, address, prev_index, timeout);
  }
  core::Error RemoveServer(const std::string& id, uint64_t prev_index, std::chrono::milliseconds timeout) override {
    return node_->RemoveServer(id, prev_index, timeout);
  }
  core::Result<Record<v1::VMDefinition>> GetVM(const std::string& id) override { return node_->GetVM(id); }
  core::Result<std::vector<Record<v1::VMDefinition>>> ListVMs() override { return node_->ListVMs(); }
  core::Result<Record<v1::NetworkDefinition>> GetNetwork(const std::string& id) override {
    return node_->GetNetwork(id);
  }
  core::Result<std::vector<Record<v1::NetworkDefinition>>> ListNetworks() override { return node_->ListNetworks(); }
  core::Result<Record<v1::JailDefinition>> GetJail(const std::string& id) override { return node_->GetJail(id); }
  core::Result<std::vector<Record<v1::JailDefinition>>> ListJails() override { return node_->ListJails(); }
  core::Result<std::vector<Record<v1::ApiKey>>> ListAPIKeys() override { return node_->ListAPIKeys(); }
  core::Result<std::shared_ptr<const StateSnapshot>> ExportState() override { return node_->ExportState(); }
  core::Result<AuthorizationUseAnswer> AuthorizationUse(const std::string& authorization_id) override {
    return node_->AuthorizationUse(authorization_id);
  }
  const FSM& fsm() const override { return *node_->fsm(); }
  std::pair<std::optional<v1::ColonyJoinWindow>, bool> ColonyJoinWindowLocal() const override {
    return node_->ColonyJoinWindowLocal();
  }
  bool TrustedPeerPinnedLocal(const std::string& node_id) const override {
    return node_->TrustedPeerPinnedLocal(node_id);
  }
  std::pair<ColonyUpdateStateAnswer, bool> ColonyUpdateStateLocal() const override {
    return node_->ColonyUpdateStateLocal();
  }
  APIKeyValidation ValidateAPIKeyHash(const std::string& hashed_key) const override {
    return node_->ValidateAPIKeyHash(hashed_key);
  }
  core::Error StepAsideForRestart(const core::Context& ctx, std::chrono::milliseconds timeout,
                                  StepAsideResult* result) override {
    return raft::StepAsideForRestart(ctx, *node_, timeout, result);
  }

 private:
  Node* node_;
};

}  // namespace

std::unique_ptr<ServerNode> NodeBackend(Node* node) { return std::make_unique<Backend>(node); }

// ------------------------------------------------------------------------------------------------
// Writes.

grpc::Status Server::Apply(const CallContext&, const pb::ApplyRequest& request, pb::ApplyResponse* response) {
  auto applied = node_->Apply(request.payload(), TimeoutOr(request.timeout_ms(), kDefaultWriteTimeout));
  if (!applied.ok()) {
    SetFailure(response, applied.error(), *node_);
    return grpc::Status::OK;
  }
  if (!applied->Error.empty()) {
    response->set_error(applied->Error);
    return grpc::Status::OK;
  }
  if (const google::protobuf::Message* record = ChosenResult(*applied)) {
    auto bytes = internalpb::Marshal(*record);
    if (!bytes.ok()) {
      response->set_error("encoding result: " + bytes.error().message());
      return grpc::Status::OK;
    }
    response->set_result(std::move(*bytes));
  }
  return grpc::Status::OK;
}

core::Error Server::promotePin(const std::string& id) {
  if (!node_->TrustedPeerPinnedLocal(id)) return core::Error();
  pb::Command command;
  auto* voter = command.mutable_set_trusted_peer_voter();
  voter->set_node_id(id);
  voter->set_is_voter(true);
  auto bytes = internalpb::Marshal(command);
  if (!bytes.ok()) return core::Wrap("marshaling SetTrustedPeerVoter", bytes.error());
  // Only the submission counts: a refusal by the state machine leaves the voter added all the same.
  return node_->Apply(*bytes, kPinCommandTimeout).error();
}

grpc::Status Server::AddVoter(const CallContext&, const pb::AddVoterRequest& request, pb::AddVoterResponse* response) {
  if (core::Error err = node_->AddVoter(request.id(), request.address(), request.prev_index(),
                                        TimeoutOr(request.timeout_ms(), kDefaultWriteTimeout))) {
    SetFailure(response, err, *node_);
    return grpc::Status::OK;
  }
  if (core::Error err = promotePin(request.id())) {
    response->set_error(fmt::format(
        "adding {} as a raft voter succeeded, but recording it in the peer trust store did not: {}",
        core::Quote(request.id()), err.message()));
  }
  return grpc::Status::OK;
}

grpc::Status Server::RemoveServer(const CallContext&, const pb::RemoveServerRequest& request,
                            pb::RemoveServerResponse* response) {
  if (core::Error err = node_->RemoveServer(request.id(), request.prev_index(),
                                            TimeoutOr(request.timeout_ms(), kDefaultWriteTimeout))) {
    SetFailure(response, err, *node_);
    return grpc::Status::OK;
  }
  if (!node_->TrustedPeerPinnedLocal(request.id())) return grpc::Status::OK;
  pb::Command command;
  command.mutable_unpin_trusted_peer()->set_node_id(request.id());
  auto bytes = internalpb::Marshal(command);
  if (!bytes.ok()) {
    response->set_error(fmt::format(
        "removing {} from the cluster succeeded, but dropping it from the peer trust store could not even be "
        "prepared: {}",
        core::Quote(request.id()), bytes.error().message()));
    return grpc::Status::OK;
  }
  if (core::Error err = node_->Apply(*bytes, kPinCommandTimeout).error()) {
    response->set_error(fmt::format(
        "removing {} from the cluster succeeded, but dropping it from the peer trust store did not: {}",
        core::Quote(request.id()), err.message()));
  }
  return grpc::Status::OK;
}

// ------------------------------------------------------------------------------------------------
// Leader reads.

namespace {

template <class Response, class Rec, class Set>
void AnswerGet(Response* response, const core::Result<Rec>& got, const ServerNode& node, Set set) {
  if (!got.ok()) {
    SetFailure(response, got.error(), node);
    return;
  }
  if (*got) {
    set(**got);
    response->set_found(true);
  }
}

template <class Response, class Recs, class List>
void AnswerList(Response* response, const core::Result<Recs>& got, const ServerNode& node, List* list) {
  if (!got.ok()) {
    SetFailure(response, got.error(), node);
    return;
  }
  CopyAll(list, *got);
}

}  // namespace

grpc::Status Server::GetVM(const CallContext&, const pb::GetVMRequest& request, pb::GetVMResponse* response) {
  AnswerGet(response, node_->GetVM(request.id()), *node_,
            [&](const v1::VMDefinition& vm) { *response->mutable_vm() = vm; });
  return grpc::Status::OK;
}

grpc::Status Server::ListVMs(const CallContext&, const pb::ListVMsRequest&, pb::ListVMsResponse* response) {
  AnswerList(response, node_->ListVMs(), *node_, response->mutable_vms());
  return grpc::Status::OK;
}

grpc::Status Server::GetNetwork(const CallContext&, const pb::GetNetworkRequest& request,
                          pb::GetNetworkResponse* response) {
  AnswerGet(response, node_->GetNetwork(request.id()), *node_,
            [&](const v1::NetworkDefinition& n) { *response->mutable_network() = n; });
  return grpc::Status::OK;
}

grpc::Status Server::ListNetworks(const CallContext&, const pb::ListNetworksRequest&, pb::ListNetworksResponse* response) {
  AnswerList(response, node_->ListNetworks(), *node_, response->mutable_networks());
  return grpc::Status::OK;
}

grpc::Status Server::GetJail(const CallContext&, const pb::GetJailRequest& request, pb::GetJailResponse* response) {
  AnswerGet(response, node_->GetJail(request.id()), *node_,
            [&](const v1::JailDefinition& j) { *response->mutable_jail() = j; });
  return grpc::Status::OK;
}

grpc::Status Server::ListJails(const CallContext&, const pb::ListJailsRequest&, pb::ListJailsResponse* response) {
  AnswerList(response, node_->ListJails(), *node_, response->mutable_jails());
  return grpc::Status::OK;
}

grpc::Status Server::ListAPIKeys(const CallContext&, const pb::ListAPIKeysRequest&, pb::ListAPIKeysResponse* response) {
  AnswerList(response, node_->ListAPIKeys(), *node_, response->mutable_keys());
  return grpc::Status::OK;
}

grpc::Status Server::ExportState(const CallContext&, const pb::ExportStateRequest&, pb::ExportStateResponse* response) {
  auto state = node_->ExportState();
  if (!state.ok()) {
    SetFailure(response, state.error(), *node_);
    return grpc::Status::OK;
  }
  auto bytes = (*state)->Encode();
  if (!bytes.ok()) {
    response->set_error(bytes.error().message());
    return grpc::Status::OK;
  }
  response->set_fsm_snapshot_state(std::move(*bytes));
  response->set_applied_index((*state)->last_index);
  response->set_node_id(node_->GetStatus().NodeID);
  return grpc::Status::OK;
}

grpc::Status Server::GetAuthorizationUse(const CallContext&, const pb::GetAuthorizationUseRequest& request,
                                   pb::GetAuthorizationUseResponse* response) {
  if (request.authorization_id().empty()) {
    response->set_error("GetAuthorizationUse: authorization_id must be set");
    return grpc::Status::OK;
  }
  auto use = node_->AuthorizationUse(request.authorization_id());
  if (!use.ok()) {
    SetFailure(response, use.error(), *node_);
    return grpc::Status::OK;
  }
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
  const raft::Status s = node_->GetStatus();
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

grpc::Status Server::ListVMsLocal(const CallContext&, const pb::ListVMsRequest&, pb::ListVMsResponse* response) {
  CopyAll(response->mutable_vms(), node_->fsm().ListVMs());
  return grpc::Status::OK;
}

grpc::Status Server::ListNetworksLocal(const CallContext&, const pb::ListNetworksRequest&,
                                 pb::ListNetworksResponse* response) {
  CopyAll(response->mutable_networks(), node_->fsm().ListNetworks());
  return grpc::Status::OK;
}

grpc::Status Server::ListJailsLocal(const CallContext&, const pb::ListJailsRequest&, pb::ListJailsResponse* response) {
  CopyAll(response->mutable_jails(), node_->fsm().ListJails());
  return grpc::Status::OK;
}

grpc::Status Server::ValidateAPIKeyHash(const CallContext&, const pb::ValidateAPIKeyHashRequest& request,
                                  pb::ValidateAPIKeyHashResponse* response) {
  const APIKeyValidation match = node_->ValidateAPIKeyHash(request.hashed_key());
  response->set_valid(match.Found);
  response->set_key_id(match.KeyID);
  response->set_role(match.Role);
  response->set_auth_enabled(match.AuthEnabled);
  return grpc::Status::OK;
}

grpc::Status Server::GetPendingJoinRequestLocal(const CallContext&, const pb::GetPendingJoinRequestRequest& request,
                                          pb::GetPendingJoinRequestResponse* response) {
  Record<v1::PendingJoinRequest> found = node_->fsm().PendingJoinRequest(request.request_id());
  if (found == nullptr) {
    response->set_error(fmt::format("join request {} not found", core::Quote(request.request_id())));
    return grpc::Status::OK;
  }
  *response->mutable_request() = *found;
  return grpc::Status::OK;
}

grpc::Status Server::ListPendingJoinRequestsLocal(const CallContext&, const pb::ListPendingJoinRequestsRequest&,
                                            pb::ListPendingJoinRequestsResponse* response) {
  CopyAll(response->mutable_requests(), node_->fsm().ListPendingJoinRequests());
  return grpc::Status::OK;
}

grpc::Status Server::GetRestartLeaseStateLocal(const CallContext&, const pb::GetRestartLeaseStateRequest& request,
                                         pb::GetRestartLeaseStateResponse* response) {
  const RestartLeaseAnswer state = node_->fsm().RestartLeaseState(request.service());
  if (state.lease) *response->mutable_lease() = *state.lease;
  if (state.record) *response->mutable_record() = *state.record;
  return grpc::Status::OK;
}

grpc::Status Server::GetColonyJoinWindowLocal(const CallContext&, const pb::GetColonyJoinWindowRequest&,
                                        pb::GetColonyJoinWindowResponse* response) {
  auto [window, live] = node_->ColonyJoinWindowLocal();
  if (window) *response->mutable_window() = std::move(*window);
  response->set_live(live);
  return grpc::Status::OK;
}

grpc::Status Server::GetColonyDiskSizeLocal(const CallContext&, const pb::GetColonyDiskSizeRequest&,
                                      pb::GetColonyDiskSizeResponse* response) {
  if (Record<v1::ColonyDiskSize> floor = node_->fsm().ColonyDiskSizeState()) {
    *response->mutable_colony_disk_size() = *floor;
  }
  return grpc::Status::OK;
}

grpc::Status Server::ListTrustedPeersLocal(const CallContext&, const pb::ListTrustedPeersRequest&,
                                     pb::ListTrustedPeersResponse* response) {
  CopyValues(response->mutable_peers(), node_->fsm().ListTrustedPeers());
  return grpc::Status::OK;
}

grpc::Status Server::ListCertificateReservationsLocal(const CallContext&, const pb::ListCertificateReservationsRequest&,
                                                pb::ListCertificateReservationsResponse* response) {
  CopyValues(response->mutable_reservations(), node_->fsm().ListCertificateReservations());
  return grpc::Status::OK;
}

grpc::Status Server::GetColonyUpdateStateLocal(const CallContext&, const pb::GetColonyUpdateStateRequest& request,
                                         pb::GetColonyUpdateStateResponse* response) {
  const raft::Status status = node_->GetStatus();
  response->set_applied_index(status.AppliedIndex);
  if (request.operation_id().empty()) {
    auto [state, leader] = node_->ColonyUpdateStateLocal();
    if (state.active) *response->mutable_active() = std::move(*state.active);
    CopyValues(response->mutable_history(), state.settled);
    response->set_authoritative(leader);
    return grpc::Status::OK;
  }
  std::optional<v1::ColonyUpdate> update = node_->fsm().ColonyUpdateByID(request.operation_id());
  if (!update) return grpc::Status::OK;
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
  std::unique_lock<std::mutex> lock(stepAsideMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    const raft::Status status = node_->GetStatus();
    response->set_node_id(status.NodeID);
    response->set_was_leader(status.IsLeader);
    response->set_detail(fmt::format(
        "{} already has a step-aside in flight, so this request was refused without touching raft state; ask "
        "again once the first finishes",
        status.NodeID));
    response->set_error("step-aside already in progress on this node");
    return grpc::Status::OK;
  }
  StepAsideResult result;
  const core::Error err =
      node_->StepAsideForRestart(call.ctx, TimeoutOr(request.timeout_ms(), kDefaultStepAsideTimeout), &result);
  response->set_node_id(node_->GetStatus().NodeID);
  response->set_was_leader(result.WasLeader);
  response->set_transferred(result.Transferred);
  response->set_new_leader_id(result.NewLeaderID);
  response->set_safe_to_restart(result.SafeToRestart && !err);
  response->set_detail(result.Detail);
  if (err) response->set_error(err.message());
  return grpc::Status::OK;
}

}  // namespace varnel::raft
