// What the Combs' reconcilers report from their hosts.
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

// Reports carry no limit of their own.
constexpr std::chrono::seconds kReportTimeout(6);

// Never forwarded: the reporting reconciler already aims at the leader's keeperd and learns a
// newer leader from the hint, so a second hop would only hide a stale view from it.
template <class Response>
void Report(RaftClient* raft, const core::Context& ctx, const rep::Command& command, Response* response) {
  // The handlers below hand their command here and return an OK status whatever comes of it. A
  // failure to encode, a failed apply and a refusal in the answer all reach the caller through the
  // response's error field.
  std::string payload;
  if (!command.SerializeToString(&payload)) {
    response->set_error("encoding command: the command could not be encoded");
    return;
  }
  auto answer = raft->Apply(ctx, payload, kReportTimeout);
  // No answer means no leader hint either, so only the error is set. An answer can still carry an
  // error of its own, and that is copied below together with its hint.
  if (!answer.ok()) {
    response->set_error(answer.error().message());
    return;
  }
  // Copied unconditionally: an empty error in the answer stays empty, which is how the reconciler
  // sees that the report was accepted.
  response->set_error(answer->error());
  response->set_leader_hint(answer->leader_hint());
}

}  // namespace

grpc::Status Server::ReportVMPhase(const managerrpc::CallContext& call, const api::ReportVMPhaseRequest& request,
                                   api::ReportVMPhaseResponse* response) {
  rep::Command command;
  command.mutable_update_vm_phase()->set_id(request.id());
  // The number is carried over unchanged, so both enums must number their phases alike: 2 in the
  // request is 2 in the command.
  command.mutable_update_vm_phase()->set_phase(static_cast<rep::VMPhase>(request.phase()));
  command.mutable_update_vm_phase()->set_phase_error(request.phase_error());
  Report(raft_, call.ctx, command, response);
  return grpc::Status::OK;
}

grpc::Status Server::ReportVMTeardownComplete(const managerrpc::CallContext& call,
                                              const api::ReportVMTeardownCompleteRequest& request,
                                              api::ReportVMTeardownCompleteResponse* response) {
  rep::Command command;
  // A finished teardown is sent as a purge by ID, with no phase attached.
  command.mutable_purge_vm()->set_id(request.id());
  Report(raft_, call.ctx, command, response);
  return grpc::Status::OK;
}

grpc::Status Server::ReportJailPhase(const managerrpc::CallContext& call, const api::ReportJailPhaseRequest& request,
                                     api::ReportJailPhaseResponse* response) {
  rep::Command command;
  command.mutable_update_jail_phase()->set_id(request.id());
  // The same cast as for VMs: a jail phase added to one enum needs the same number in the other.
  command.mutable_update_jail_phase()->set_phase(static_cast<rep::JailPhase>(request.phase()));
  command.mutable_update_jail_phase()->set_phase_error(request.phase_error());
  Report(raft_, call.ctx, command, response);
  return grpc::Status::OK;
}

grpc::Status Server::ReportJailTeardownComplete(const managerrpc::CallContext& call,
                                                const api::ReportJailTeardownCompleteRequest& request,
                                                api::ReportJailTeardownCompleteResponse* response) {
  rep::Command command;
  command.mutable_purge_jail()->set_id(request.id());
  Report(raft_, call.ctx, command, response);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
