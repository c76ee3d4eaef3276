// Managed networks.
#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

// The answer of a network write that was not forwarded: the stored record, or the error and hint.
template <class Response>
void AnswerNetwork(const ApplyResult<rep::NetworkDefinition>& r, Response* response) {
  // The record is copied only when there is one, so a refused write leaves the network field
  // unset. Error and hint are copied as they are; both empty means success.
  if (r.record) *response->mutable_network() = fromInternalNetwork(*r.record);
  response->set_error(r.error);
  response->set_leader_hint(r.leaderHint);
}

}  // namespace

grpc::Status Server::CreateNetwork(const managerrpc::CallContext& call, const api::CreateNetworkRequest& request,
                                   api::CreateNetworkResponse* response) {
  rep::Command command;
  *command.mutable_create_network()->mutable_network() =
      toInternalNetwork(request.has_network() ? &request.network() : nullptr);
  auto r = applyNetworkCommand(call.ctx, command, request.timeout_ms());
  // forwardToLeader takes the error by pointer because a failed forward adds its own reason to it.
  // On true the response already holds the leader's answer, so returning at once keeps
  // AnswerNetwork from overwriting it. On false the local result, with any added reason, is what
  // the caller gets.
  if (forwardToLeader(call, r.leaderHint, &r.error, response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->CreateNetwork(pc, a, request); },
                      request.timeout_ms())) {
    return grpc::Status::OK;
  }
  AnswerNetwork(r, response);
  return grpc::Status::OK;
}

grpc::Status Server::DeleteNetwork(const managerrpc::CallContext& call, const api::DeleteNetworkRequest& request,
                                   api::DeleteNetworkResponse* response) {
  rep::Command command;
  command.mutable_delete_network()->set_id(request.id());
  auto r = applyNetworkCommand(call.ctx, command, request.timeout_ms());
  // The forward sends the caller's request, not the command built above, so the leader builds its
  // own command from the same input.
  if (forwardToLeader(call, r.leaderHint, &r.error, response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->DeleteNetwork(pc, a, request); },
                      request.timeout_ms())) {
    return grpc::Status::OK;
  }
  AnswerNetwork(r, response);
  return grpc::Status::OK;
}

grpc::Status Server::SetNetworkName(const managerrpc::CallContext& call, const api::SetNetworkNameRequest& request,
                                    api::SetNetworkNameResponse* response) {
  rep::Command command;
  command.mutable_set_network_name()->set_id(request.id());
  // The second mutable call returns the same submessage, so the id set just before is kept.
  command.mutable_set_network_name()->set_name(request.name());
  auto r = applyNetworkCommand(call.ctx, command, request.timeout_ms());
  if (forwardToLeader(call, r.leaderHint, &r.error, response, [&](const PeerCall& pc, const std::string& a) {
        return peers_->SetNetworkName(pc, a, request);
      }, request.timeout_ms())) {
    return grpc::Status::OK;
  }
  AnswerNetwork(r, response);
  return grpc::Status::OK;
}

grpc::Status Server::ListNetworks(const managerrpc::CallContext& call, const api::ListNetworksRequest& /*request*/,
                                  api::ListNetworksResponse* response) {
  // A forwarded answer carries the bridge states the leader's keeperd sees on its own host.
  auto list = leaderRead(call, raft_->ListNetworks(call.ctx), response,
                         [&](const PeerCall& pc, const std::string& a) { return peers_->ListNetworks(pc, a); });
  // No list means the response is already settled, for example with the leader's answer, whose
  // bridge states must not be replaced by this host's.
  if (!list) return grpc::Status::OK;
  for (const auto& n : list->networks()) {
    api::NetworkDefinition* out = response->add_networks();
    *out = fromInternalNetwork(n);
    // Set after the conversion, because the assignment above replaces the whole message.
    out->set_bridge_status(bridgeStatus(call.ctx, n));
  }
  return grpc::Status::OK;
}

// Asks the host about the resolved bridge name rather than the stored field, so a network without
// a stored bridge name can be looked up too. A failed lookup is reported as "unknown" and its
// error text is dropped, so one bad interface does not spoil a whole listing.
std::string Server::bridgeStatus(const core::Context& ctx, const rep::NetworkDefinition& network) {
  if (vlan_ == nullptr) return "unknown";
  auto st = vlan_->InterfaceStatus(ctx, resolveBridgeName(network));
  // A bridge this Comb has not built yet is not "down": nothing is known of it here.
  if (!st.ok() || !st->exists) return "unknown";
  return st->up ? "up" : "down";
}

grpc::Status Server::GetLocalNetworkBridgeStatus(const managerrpc::CallContext& call,
                                                 const api::GetLocalNetworkBridgeStatusRequest& request,
                                                 api::GetLocalNetworkBridgeStatusResponse* response) {
  // Reads this node's own replica and never forwards, since the question is about this host's
  // bridge. On a follower the replica may lag, so a network created a moment ago can be missing
  // here.
  auto list = raft_->ListNetworksLocal(call.ctx);
  if (!list.ok()) {
    response->set_error(list.error().message());
    return grpc::Status::OK;
  }
  // The call can succeed and still carry a refusal in its answer, so both layers are checked
  // before the networks are read.
  if (!list->error().empty()) {
    response->set_error(list->error());
    return grpc::Status::OK;
  }
  for (const auto& n : list->networks()) {
    if (n.id() == request.network_id()) {
      response->set_bridge_status(bridgeStatus(call.ctx, n));
      return grpc::Status::OK;
    }
  }
  // Quote escapes the id, so net"9 appears as "net\"9" in the message.
  response->set_error("network_id " + core::Quote(request.network_id()) + " not found on this node's local FSM view");
  return grpc::Status::OK;
}

grpc::Status Server::GetNetworkTeardownStatus(const managerrpc::CallContext& /*call*/,
                                              const api::GetNetworkTeardownStatusRequest& request,
                                              api::GetNetworkTeardownStatusResponse* response) {
  // Failures travel in the error field with an OK status. A caller must read error before present,
  // because present stays false both on failure and when nothing is left.
  if (reconciler_ == nullptr) {
    response->set_error("this node has no reconciler configured");
    return grpc::Status::OK;
  }
  auto st = reconciler_->NetworkArtifactStatus(request.network_id());
  if (!st.ok()) {
    response->set_error(st.error().message());
    return grpc::Status::OK;
  }
  response->set_present(st->present);
  response->set_bridge(st->bridge);
  response->set_own_bridge(st->own_bridge);
  response->set_own_vlan(st->own_vlan);
  response->set_outbound_nat(st->outbound_nat);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
