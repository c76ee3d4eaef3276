// Jail definitions.
#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/cell_writes.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

// Wraps the jail in a replicated command and hands it to ApplyCell with a callback that resends
// the original request to a peer. The status is OK whatever happens; errors are in the response.
grpc::Status Server::CreateJail(const managerrpc::CallContext& call, const api::CreateJailRequest& request,
                                api::CreateJailResponse* response) {
  rep::Command command;
  *command.mutable_create_jail()->mutable_jail() = toInternalJail(request.has_jail() ? &request.jail() : nullptr);
  ApplyCell<JailWrites>(*this, call, command, request.timeout_ms(), response,
                        [&](const PeerCall& pc, const std::string& a) { return peers_->CreateJail(pc, a, request); });
  return grpc::Status::OK;
}

// The command holds the request's definition after conversion; the stored record is not read or
// merged in here.
grpc::Status Server::UpdateJail(const managerrpc::CallContext& call, const api::UpdateJailRequest& request,
                                api::UpdateJailResponse* response) {
  rep::Command command;
  *command.mutable_update_jail()->mutable_jail() = toInternalJail(request.has_jail() ? &request.jail() : nullptr);
  ApplyCell<JailWrites>(*this, call, command, request.timeout_ms(), response,
                        [&](const PeerCall& pc, const std::string& a) { return peers_->UpdateJail(pc, a, request); });
  return grpc::Status::OK;
}

// Only the id goes into the command. ForcePurgeJail refuses a jail that is not marked for deletion
// and names this call as the one to make first.
grpc::Status Server::DeleteJail(const managerrpc::CallContext& call, const api::DeleteJailRequest& request,
                                api::DeleteJailResponse* response) {
  rep::Command command;
  command.mutable_delete_jail()->set_id(request.id());
  ApplyCell<JailWrites>(*this, call, command, request.timeout_ms(), response,
                        [&](const PeerCall& pc, const std::string& a) { return peers_->DeleteJail(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::SetJailDesiredState(const managerrpc::CallContext& call,
                                         const api::SetJailDesiredStateRequest& request,
                                         api::SetJailDesiredStateResponse* response) {
  rep::Command command;
  command.mutable_set_jail_desired_state()->set_id(request.id());
  // The two JailState enums are converted by number, so their values have to stay aligned: 4 in
  // the request is 4 in the command.
  command.mutable_set_jail_desired_state()->set_desired_state(static_cast<rep::JailState>(request.desired_state()));
  ApplyCell<JailWrites>(*this, call, command, request.timeout_ms(), response,
                        [&](const PeerCall& pc, const std::string& a) { return peers_->SetJailDesiredState(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::SetJailHostname(const managerrpc::CallContext& call, const api::SetJailHostnameRequest& request,
                                     api::SetJailHostnameResponse* response) {
  rep::Command command;
  command.mutable_set_jail_hostname()->set_id(request.id());
  command.mutable_set_jail_hostname()->set_hostname(request.hostname());
  // The limit reaches raft in milliseconds, so 250 becomes 250 ms; a request that leaves
  // timeout_ms unset gets 6 s.
  ApplyCell<JailWrites>(*this, call, command, request.timeout_ms(), response,
                        [&](const PeerCall& pc, const std::string& a) { return peers_->SetJailHostname(pc, a, request); });
  return grpc::Status::OK;
}

// Reads the jail as the leader has it, then lets PurgeOrMigrateCell decide on that record; nullopt
// as the target selects the purge. An unknown or unmarked jail is refused and no command is
// submitted.
grpc::Status Server::ForcePurgeJail(const managerrpc::CallContext& call, const api::ForcePurgeJailRequest& request,
                                    api::ForcePurgeJailResponse* response) {
  // Shared by the read and the write, so either step can pass the whole request to a peer.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->ForcePurgeJail(pc, a, request); };
  auto read = leaderRead(call, raft_->GetJail(call.ctx, request.id()), response, send);
  // An empty read means leaderRead has already settled the response, with a peer's answer or an
  // error, so nothing may be added to it.
  if (!read) return grpc::Status::OK;
  PurgeOrMigrateCell<JailWrites>(*this, call, request.id(), *read, std::nullopt, request.timeout_ms(), response,
                                 send);
  return grpc::Status::OK;
}

// The target must already be the jail's replica: a jail on comb-a with replica comb-b can move to
// comb-b, which swaps the two ids, but not to comb-c.
grpc::Status Server::MigrateJail(const managerrpc::CallContext& call, const api::MigrateJailRequest& request,
                                 api::MigrateJailResponse* response) {
  // Refused before raft is read. Further down, having a target is what tells a migration from a
  // purge.
  if (request.target_node_id().empty()) {
    response->set_error("target_node_id must be set");
    return grpc::Status::OK;
  }
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->MigrateJail(pc, a, request); };
  auto read = leaderRead(call, raft_->GetJail(call.ctx, request.id()), response, send);
  if (!read) return grpc::Status::OK;
  PurgeOrMigrateCell<JailWrites>(*this, call, request.id(), *read, request.target_node_id(), request.timeout_ms(),
                                 response, send);
  return grpc::Status::OK;
}

// An unknown id is not an error: found is false and jail stays unset.
grpc::Status Server::GetJail(const managerrpc::CallContext& call, const api::GetJailRequest& request,
                             api::GetJailResponse* response) {
  auto read = leaderRead(call, raft_->GetJail(call.ctx, request.id()), response,
                         [&](const PeerCall& pc, const std::string& a) { return peers_->GetJail(pc, a, request.id()); });
  if (!read) return grpc::Status::OK;
  if (read->found()) *response->mutable_jail() = fromInternalJail(read->jail());
  response->set_found(read->found());
  return grpc::Status::OK;
}

// When raft answers that this node is not the leader, the reply of the peer it points to is
// returned as it came.
grpc::Status Server::ListJails(const managerrpc::CallContext& call, const api::ListJailsRequest&,
                               api::ListJailsResponse* response) {
  auto read = leaderRead(call, raft_->ListJails(call.ctx), response,
                         [&](const PeerCall& pc, const std::string& a) { return peers_->ListJails(pc, a); });
  if (!read) return grpc::Status::OK;
  for (const rep::JailDefinition& jail : read->jails()) *response->add_jails() = fromInternalJail(jail);
  return grpc::Status::OK;
}

grpc::Status Server::ListJailsLocal(const managerrpc::CallContext& call, const api::ListJailsLocalRequest&,
                                    api::ListJailsLocalResponse* response) {
  // This Comb's own replica, on any member: never forwarded, and tallyd's error field is not read.
  auto list = raft_->ListJailsLocal(call.ctx);
  // Only a failed call to tallyd is reported; jails in a reply are returned even if that reply
  // also carries an error or a leader hint.
  if (!list.ok()) {
    response->set_error(list.error().message());
    return grpc::Status::OK;
  }
  for (const rep::JailDefinition& jail : list->jails()) *response->add_jails() = fromInternalJail(jail);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
