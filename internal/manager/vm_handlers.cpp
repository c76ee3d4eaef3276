// VM definitions.
#include <cstdio>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/cell_writes.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/manager/vm_capacity.h"

namespace varnel::manager {

// What vmConfigPlacementCheck learned, read by SetVMConfig in a fixed order. A leaderHint beside
// an error sends the request to the leader, and an error alone refuses the change. With error
// empty the command goes out whether or not vm is present, and a present vm also supplies the old
// sizes for the audit line.
struct VMPlacement {
  std::optional<rep::VMDefinition> vm;  // absent: no such VM (the state machine then refuses)
  // Filled from a ListVMs reply that carries an error. It stays empty when the raft call itself
  // failed or when capacity refused the change, so in those two cases forwardToLeader gets no
  // address to follow.
  std::string leaderHint;
  std::string error;
};

// Like the other handlers here, it returns an OK gRPC status even when the write is refused; the
// caller has to look at the response's error field. On success the response's vm is the record as
// stored, which can hold more than the request sent.
grpc::Status Server::CreateVM(const managerrpc::CallContext& call, const api::CreateVMRequest& request,
                              api::CreateVMResponse* response) {
  // A request without a vm hands the converter a null pointer. Reading request.vm() directly would
  // give protobuf's default message, and absent could no longer be told from empty.
  rep::Command command;
  *command.mutable_create_vm()->mutable_vm() = toInternalVM(request.has_vm() ? &request.vm() : nullptr);
  // ApplyCell submits the command and, on a follower, uses the lambda to send the original request
  // to the leader. The lambda captures by reference, which holds because request outlives this
  // call. A timeout_ms of 0 becomes six seconds, while 1500 is used as 1500 ms.
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->CreateVM(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::UpdateVM(const managerrpc::CallContext& call, const api::UpdateVMRequest& request,
                              api::UpdateVMResponse* response) {
  // Only the client's fields go out; the state machine keeps what it and the reconciler own.
  rep::Command command;
  *command.mutable_update_vm()->mutable_vm() = toInternalVM(request.has_vm() ? &request.vm() : nullptr);
  // A forward carries the client's request and not the command built here, so the leader runs this
  // same handler and does its own conversion.
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->UpdateVM(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::DeleteVM(const managerrpc::CallContext& call, const api::DeleteVMRequest& request,
                              api::DeleteVMResponse* response) {
  // The id is all that is sent. ForcePurgeVM depends on this step having come first, since it
  // refuses a VM that is not marked for deletion.
  rep::Command command;
  command.mutable_delete_vm()->set_id(request.id());
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->DeleteVM(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::SetVMFirewallPaused(const managerrpc::CallContext& call,
                                         const api::SetVMFirewallPausedRequest& request,
                                         api::SetVMFirewallPausedResponse* response) {
  rep::Command command;
  // mutable_ creates the submessage on its first call and returns the same one afterwards, so the
  // second line adds to the id instead of replacing it. It also marks the operation as present
  // when paused is false, a value that would otherwise look like nothing was set.
  command.mutable_set_vm_firewall_paused()->set_id(request.id());
  command.mutable_set_vm_firewall_paused()->set_paused(request.paused());
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->SetVMFirewallPaused(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::SetVMFirewallRules(const managerrpc::CallContext& call,
                                        const api::SetVMFirewallRulesRequest& request,
                                        api::SetVMFirewallRulesResponse* response) {
  rep::Command command;
  // The id and the whole converted rule list travel in one command, so the rules cannot be applied
  // without the VM they belong to.
  command.mutable_set_vm_firewall_rules()->set_id(request.id());
  *command.mutable_set_vm_firewall_rules()->mutable_firewall_rules() = toInternalFirewallRules(request.firewall_rules());
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->SetVMFirewallRules(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::SetVMDesiredState(const managerrpc::CallContext& call,
                                       const api::SetVMDesiredStateRequest& request,
                                       api::SetVMDesiredStateResponse* response) {
  rep::Command command;
  command.mutable_set_vm_desired_state()->set_id(request.id());
  // The cast carries the number across unchecked: 7 arrives as 7 even if neither enum declares it.
  // It relies on the two enums numbering their states alike, so a state added to one needs the
  // same number in the other.
  command.mutable_set_vm_desired_state()->set_desired_state(static_cast<rep::VMState>(request.desired_state()));
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->SetVMDesiredState(pc, a, request); });
  return grpc::Status::OK;
}

grpc::Status Server::SetVMCloudflareExposure(const managerrpc::CallContext& call,
                                             const api::SetVMCloudflareExposureRequest& request,
                                             api::SetVMCloudflareExposureResponse* response) {
  // Shared by the read and the write below. Whichever step first finds that this node is a
  // follower forwards the entire request, and the leader then repeats the checks from the start.
  auto send = [&](const PeerCall& pc, const std::string& a) {
    return peers_->SetVMCloudflareExposure(pc, a, request);
  };
  // Clearing needs no address, so it goes straight to the state machine.
  if (!request.hostname().empty()) {
    auto read = leaderRead(call, raft_->GetVM(call.ctx, request.id()), response, send);
    // An empty read means the response is already complete, with either the leader's answer or an
    // error. Writing to it after this point would overwrite that answer.
    if (!read) return grpc::Status::OK;
    if (!read->found()) {
      // The read succeeded and the VM is absent, so this is the leader's own verdict and no hint
      // goes with it.
      response->set_error(CellNotFound(kVMKind, request.id()));
      return grpc::Status::OK;
    }
    // Without a network_id there is no tracked address to proxy to, so the hostname is refused
    // before any command is submitted.
    if (read->vm().network_id().empty()) {
      response->set_error("VM " + core::Quote(request.id()) +
                          " has no network_id set - a flat-bridge VM's IP is never tracked in raft state, so there "
                          "is no address for a Cloudflare Tunnel to proxy to. Set network_id via UpdateVM first.");
      return grpc::Status::OK;
    }
  }
  rep::Command command;
  command.mutable_set_vm_cloudflare_exposure()->set_id(request.id());
  command.mutable_set_vm_cloudflare_exposure()->set_hostname(request.hostname());
  // The port is sent when clearing too: an empty hostname with port 8080 reaches the state machine
  // as exactly that pair.
  command.mutable_set_vm_cloudflare_exposure()->set_port(request.port());
  ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response, send);
  return grpc::Status::OK;
}

// Drops a record that is already marked for deletion. It reads first because the mark has to be
// seen before the purge command may be built.
grpc::Status Server::ForcePurgeVM(const managerrpc::CallContext& call, const api::ForcePurgeVMRequest& request,
                                  api::ForcePurgeVMResponse* response) {
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->ForcePurgeVM(pc, a, request); };
  auto read = leaderRead(call, raft_->GetVM(call.ctx, request.id()), response, send);
  if (!read) return grpc::Status::OK;
  // The nullopt target selects the purge branch; MigrateVM calls the same helper with a node id. A
  // missing VM or one without the deletion mark ends in an error, with nothing submitted.
  PurgeOrMigrateCell<VMWrites>(*this, call, request.id(), *read, std::nullopt, request.timeout_ms(), response, send);
  return grpc::Status::OK;
}

// Hands a VM to the node that already holds its replica. With owner comb-a and replica comb-b, a
// target of comb-b submits an update_vm with owner comb-b and replica comb-a, the rest of the
// record going back as it was read.
grpc::Status Server::MigrateVM(const managerrpc::CallContext& call, const api::MigrateVMRequest& request,
                               api::MigrateVMResponse* response) {
  // Checked before the read, so an unusable request costs no raft call. An empty string would
  // still count as a present target in the helper's optional.
  if (request.target_node_id().empty()) {
    response->set_error("target_node_id must be set");
    return grpc::Status::OK;
  }
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->MigrateVM(pc, a, request); };
  auto read = leaderRead(call, raft_->GetVM(call.ctx, request.id()), response, send);
  if (!read) return grpc::Status::OK;
  PurgeOrMigrateCell<VMWrites>(*this, call, request.id(), *read, request.target_node_id(), request.timeout_ms(),
                               response, send);
  return grpc::Status::OK;
}

// Submits its command directly instead of through ApplyCell, because a rename's result holds an
// outcome beside the VM, which needs its own decoding. The three argument checks run first and on
// any member, so a malformed request is neither submitted nor forwarded.
grpc::Status Server::RenameVMIdentity(const managerrpc::CallContext& call,
                                      const api::RenameVMIdentityRequest& request,
                                      api::RenameVMIdentityResponse* response) {
  if (request.source_id().empty()) {
    response->set_error("source_id must be set");
    return grpc::Status::OK;
  }
  if (request.destination_id().empty()) {
    response->set_error("destination_id must be set");
    return grpc::Status::OK;
  }
  if (request.source_id() == request.destination_id()) {
    response->set_error("source_id and destination_id are both " + core::Quote(request.source_id()) +
                        "; a rename must change the logical identity");
    return grpc::Status::OK;
  }
  rep::Command command;
  rep::RenameVMIdentity* op = command.mutable_rename_vm_identity();
  op->set_source_id(request.source_id());
  op->set_destination_id(request.destination_id());
  // The expected_ values are passed on uncompared, even when empty. This handler does no read, so
  // comparing them here would need state it does not have.
  op->set_expected_node_id(request.expected_node_id());
  op->set_expected_replica_node_id(request.expected_replica_node_id());
  op->set_expected_resource_id(request.expected_resource_id());
  auto r = applyRenameCommand(call.ctx, command, request.timeout_ms());
  // True means the response already holds the leader's answer. The error goes in by pointer so
  // that a failed forward can add its reason, which is why r.error is copied to the response only
  // afterwards.
  if (forwardToLeader(call, r.leaderHint, &r.error, response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->RenameVMIdentity(pc, a, request); },
                      request.timeout_ms())) {
    return grpc::Status::OK;
  }
  if (r.record) {
    // Without this test, a result lacking a vm would give the client a present but blank one.
    if (r.record->has_vm()) *response->mutable_vm() = fromInternalVM(r.record->vm());
    response->set_outcome(r.record->outcome());
  }
  response->set_error(r.error);
  response->set_leader_hint(r.leaderHint);
  return grpc::Status::OK;
}

grpc::Status Server::GetVM(const managerrpc::CallContext& call, const api::GetVMRequest& request,
                           api::GetVMResponse* response) {
  auto read = leaderRead(call, raft_->GetVM(call.ctx, request.id()), response, [&](const PeerCall& pc, const std::string& a) {
    return peers_->GetVM(pc, a, request.id());
  });
  if (!read) return grpc::Status::OK;
  if (read->found()) *response->mutable_vm() = fromInternalVM(read->vm());
  // An unknown id is not an error: found is false, vm stays unset and error stays empty.
  response->set_found(read->found());
  return grpc::Status::OK;
}

grpc::Status Server::ListVMs(const managerrpc::CallContext& call, const api::ListVMsRequest&,
                             api::ListVMsResponse* response) {
  auto read = leaderRead(call, raft_->ListVMs(call.ctx), response,
                         [&](const PeerCall& pc, const std::string& a) { return peers_->ListVMs(pc, a); });
  if (!read) return grpc::Status::OK;
  for (const rep::VMDefinition& vm : read->vms()) *response->add_vms() = fromInternalVM(vm);
  return grpc::Status::OK;
}

grpc::Status Server::ListVMsLocal(const managerrpc::CallContext& call, const api::ListVMsLocalRequest&,
                                  api::ListVMsLocalResponse* response) {
  // This Comb's own replica, on any member: never forwarded, and tallyd's error field is not read.
  auto list = raft_->ListVMsLocal(call.ctx);
  if (!list.ok()) {
    response->set_error(list.error().message());
    return grpc::Status::OK;
  }
  for (const rep::VMDefinition& vm : list->vms()) *response->add_vms() = fromInternalVM(vm);
  return grpc::Status::OK;
}

// Runs before SetVMConfig submits anything. It lists all VMs instead of fetching one, because the
// capacity check needs the other VMs as well.
VMPlacement Server::vmConfigPlacementCheck(const managerrpc::CallContext& call,
                                           const api::SetVMConfigRequest& request) {
  VMPlacement out;
  auto list = raft_->ListVMs(call.ctx);
  if (!list.ok()) {
    out.error = "reading VM placement: " + list.error().message();
    return out;
  }
  if (!list->error().empty()) {
    out.error = "reading VM placement: " + list->error();
    out.leaderHint = list->leader_hint();
    return out;
  }
  for (const rep::VMDefinition& vm : list->vms()) {
    if (vm.id() == request.id()) {
      out.vm = vm;
      break;
    }
  }
  // An unknown VM, or one not yet placed on a node, has no host to measure. It returns without an
  // error, and the command goes ahead for the state machine to decide.
  if (!out.vm || out.vm->node_id().empty()) return out;
  // Shrinking, or keeping, both values needs no host figures.
  if (out.vm->vcpus() >= request.vcpus() && out.vm->memory_mb() >= request.memory_mb()) return out;
  // Reached when at least one value grows. Going from 4 vCPUs and 8192 MB to 2 and 16384 MB comes
  // here, because memory rises although the vCPUs fall.
  auto stats = vmNodeHostStats(call, out.vm->node_id());
  if (!stats.ok()) {
    // Unknown capacity counts as a refusal, so an unreachable host blocks growth but not
    // shrinking, which returned earlier.
    out.error = "cannot verify host capacity on node " + out.vm->node_id() +
                ", so the change was not saved: " + stats.error().message();
    return out;
  }
  // An empty message means the new sizes fit. SetVMConfig takes any text here as a refusal.
  out.error = checkVMConfigCapacity(*out.vm, list->vms(), request.vcpus(), request.memory_mb(), *stats).message();
  return out;
}

// Answers for this node directly and asks any other over its peer address, found through the raft
// membership. Errors name the node, since they end up in the client's message.
core::Result<api::HostStatsResponse> Server::vmNodeHostStats(const managerrpc::CallContext& call,
                                                             const std::string& node_id) {
  if (node_id == nodeID_) {
    api::HostStatsResponse own;
    (void)HostStats(call, {}, &own);
    return own;
  }
  if (peers_ == nullptr) return core::Error::New("node " + node_id + " is remote and this manager has no peer client");
  auto status = raft_->Status(call.ctx);
  if (!status.ok()) return core::Wrap("looking up node " + node_id, status.error());
  for (const v1::ServerInfo& member : status->servers()) {
    if (member.id() != node_id) continue;
    // Caps the remote read at three seconds, so an unresponsive host cannot hold up a config
    // change for the caller's whole time limit.
    auto [ctx, cancel] = core::WithTimeout(call.ctx, std::chrono::seconds(3));
    auto stats = peers_->HostStats(PeerCall(ctx), peerKeeperdAddrOf(member.address(), peerKeeperdPort_));
    if (!stats.ok()) return core::Wrap("reading host stats from node " + node_id, stats.error());
    return stats;
  }
  // Reached when no member has the id, for instance when a VM record still names a node that has
  // left.
  return core::Error::New("node " + node_id + " is not a member of this Colony");
}

grpc::Status Server::SetVMConfig(const managerrpc::CallContext& call, const api::SetVMConfigRequest& request,
                                 api::SetVMConfigResponse* response) {
  VMPlacement placement = vmConfigPlacementCheck(call, request);
  // Comes before the error test because a follower's refusal also fills placement.error; testing
  // the error first would return that refusal instead of asking the leader.
  if (forwardToLeader(call, placement.leaderHint, &placement.error, response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->SetVMConfig(pc, a, request); },
                      request.timeout_ms())) {
    return grpc::Status::OK;
  }
  if (!placement.error.empty()) {
    response->set_error(placement.error);
    response->set_leader_hint(placement.leaderHint);
    return grpc::Status::OK;
  }
  rep::Command command;
  command.mutable_set_vm_config()->set_id(request.id());
  command.mutable_set_vm_config()->set_vcpus(request.vcpus());
  command.mutable_set_vm_config()->set_memory_mb(request.memory_mb());
  // The placement read already followed the leader; a hint now means leadership moved in between,
  // and the caller learns of it rather than this keeperd chasing it.
  auto r = applyCommand(call.ctx, command, request.timeout_ms());
  // Logged only after the write succeeded, so a refused change leaves no audit line. The old sizes
  // come from the earlier placement read, which is why a VM absent there is skipped. A change from
  // 2 to 4 vCPUs reads "vcpus 2->4".
  if (r.error.empty() && placement.vm) {
    // Straight to standard error, not through the logger: the line is for the operator's audit
    // trail and carries no logger prefix.
    const std::string line = "varnel: audit: SetVMConfig vm=" + request.id() + " key=" + CallerAPIKeyID(call) +
                             " vcpus " + std::to_string(placement.vm->vcpus()) + "->" +
                             std::to_string(request.vcpus()) + " memory_mb " +
                             std::to_string(placement.vm->memory_mb()) + "->" + std::to_string(request.memory_mb()) +
                             " (applies on next launch)\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  // Without a decoded record the response's vm stays unset, and the error and hint below tell the
  // caller why.
  if (r.record) *response->mutable_vm() = fromInternalVM(*r.record);
  response->set_error(r.error);
  response->set_leader_hint(r.leaderHint);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
