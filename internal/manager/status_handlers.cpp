// Status, password login and health.
#include "api/rpc/manager.pb.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/pam/login.h"

namespace varnel::manager {

// Reports this node's view of the cluster. It returns OK even when raft cannot be reached, so
// callers must look at raft_reachable before trusting the other raft fields.
grpc::Status Server::Status(const managerrpc::CallContext& call, const rpc::v1::StatusRequest& /*request*/,
                            rpc::v1::StatusResponse* response) {
  response->set_manager_node_id(nodeID_);
  response->set_pam_configured(authPAM_ != nullptr);
  // A missing client is turned into a failed result, so it takes the same path as a failed call.
  auto st = raft_ != nullptr ? raft_->Status(call.ctx) : core::Result<v1::StatusResponse>(core::Error::New("no tallyd client"));
  if (!st.ok()) {
    response->set_raft_reachable(false);
    response->set_raft_error(st.error().message());
    // The remaining raft fields keep their defaults, which here mean unknown and not zero.
    return grpc::Status::OK;
  }
  response->set_raft_reachable(true);
  response->set_raft_is_leader(st->is_leader());
  response->set_raft_leader_id(st->leader_id());
  response->set_raft_node_id(st->node_id());
  response->set_raft_last_log_index(st->last_log_index());
  response->set_raft_applied_index(st->applied_index());
  response->set_raft_state(st->raft_state());
  // Each server appears twice: its id in known_node_ids, and its full entry in members.
  for (const auto& s : st->servers()) {
    response->add_known_node_ids(s.id());
    auto* m = response->add_members();
    m->set_node_id(s.id());
    m->set_address(s.address());
    m->set_suffrage(s.suffrage());
  }
  response->set_raft_state_digest(st->state_digest());
  response->set_raft_membership_error(st->membership_error());
  response->set_raft_colony_id(st->colony_id());
  response->set_raft_colony_epoch(st->colony_epoch());
  return grpc::Status::OK;
}

// A rejected login is a normal answer with ok false, not a failed call.
grpc::Status Server::AuthenticatePassword(const managerrpc::CallContext& /*call*/,
                                          const rpc::v1::AuthenticatePasswordRequest& request,
                                          rpc::v1::AuthenticatePasswordResponse* response) {
  // The lockout state belongs to the server and is shared between calls; it must be set, as it is
  // dereferenced unchecked.
  pam::Answer answer = pam::AuthenticatePassword(*pamLockouts_, authPAM_, request.username(), request.password());
  response->set_ok(answer.ok);
  response->set_error(answer.error);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
