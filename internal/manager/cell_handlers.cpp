// Cells: advice on the Cell type, and a Cell of the advised type.
#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/cellrecommend/cellrecommend.h"
#include "internal/manager/cell_writes.h"
#include "internal/manager/convert.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

// Fields the caller left unset arrive as protobuf defaults (zero, false or empty), so an empty
// message becomes a description without any demands.
cellrecommend::WorkloadDescription WorkloadOf(const rpc::v1::WorkloadDescription& w) {
  cellrecommend::WorkloadDescription out;
  out.description = w.description();
  out.needsFullIsolation = w.needs_full_isolation();
  out.needsCustomKernelOrOS = w.needs_custom_kernel_or_os();
  out.estimatedVCPUs = w.estimated_vcpus();
  out.estimatedMemoryMB = w.estimated_memory_mb();
  out.estimatedDiskMB = w.estimated_disk_mb();
  out.expectsLiveMigrationOrSnapshot = w.expects_live_migration_or_snapshot();
  out.densityPriority = w.density_priority();
  return out;
}

void AdviceToResponse(const cellrecommend::Advice& advice, rpc::v1::RecommendCellTypeResponse* response) {
  // The enums here are converted by number, so cellrecommend's values and the protobuf ones must
  // stay numbered alike; the compiler does not check this.
  response->set_recommended_cell_type(static_cast<rpc::v1::CellType>(advice.recommended));
  response->set_confidence(static_cast<rpc::v1::RecommendationConfidence>(advice.confidence));
  response->set_alternative_cell_type(static_cast<rpc::v1::CellType>(advice.alternative));
  for (const cellrecommend::Reason& r : advice.reasons) {
    rpc::v1::RecommendationReason* out = response->add_reasons();
    out->set_factor(static_cast<rpc::v1::RecommendationFactor>(r.factor));
    out->set_favors(static_cast<rpc::v1::CellType>(r.favors));
    out->set_detail(r.detail);
  }
}

}  // namespace

grpc::Status Server::RecommendCellType(const managerrpc::CallContext&, const rpc::v1::RecommendCellTypeRequest& request,
                                       rpc::v1::RecommendCellTypeResponse* response) {
  // Keeps an absent workload (nullopt) apart from one that is present but empty, and leaves it to
  // Recommend to treat them.
  std::optional<cellrecommend::WorkloadDescription> workload;
  if (request.has_workload()) workload = WorkloadOf(request.workload());
  AdviceToResponse(cellrecommend::Recommend(workload), response);
  return grpc::Status::OK;
}

// Picks the Cell type from the workload hint, builds the matching create command and applies it
// through ApplyCell. Refusals travel in the response's error field with an OK status, so callers
// must read that field and not rely on the status alone.
grpc::Status Server::CreateCell(const managerrpc::CallContext& call, const api::CreateCellRequest& request,
                                api::CreateCellResponse* response) {
  if (request.id().empty()) {
    response->set_error("CreateCell: id must be set");
    return grpc::Status::OK;
  }
  if (request.node_id().empty()) {
    response->set_error("CreateCell: node_id must be set");
    return grpc::Status::OK;
  }
  // An empty description is still a hint (it advises a jail); only an absent one is refused.
  if (!request.has_workload_hint()) {
    response->set_error("CreateCell: workload_hint must be set");
    return grpc::Status::OK;
  }
  const auto type = static_cast<api::CellType>(cellrecommend::Recommend(WorkloadOf(request.workload_hint())).recommended);
  // A hop to the leader carries the caller's original request, not the command built below.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->CreateCell(pc, a, request); };
  rep::Command command;
  if (type == api::CELL_TYPE_VM) {
    api::VMDefinition vm;
    vm.set_id(request.id());
    vm.set_name(request.name());
    vm.set_node_id(request.node_id());
    // An absent resource_profile reads as the default message, so vcpus, memory and disk size are
    // then 0 in the record; nothing here refuses that.
    vm.set_vcpus(request.resource_profile().vcpus());
    vm.set_memory_mb(request.resource_profile().memory_mb());
    vm.set_disk_size_mb(request.resource_profile().disk_size_mb());
    vm.set_network_id(request.network_id());
    *vm.mutable_firewall_rules() = request.firewall_rules();
    *command.mutable_create_vm()->mutable_vm() = toInternalVM(&vm);
    // True means the leader's keeperd has already filled the response, so return at once and leave
    // its cell_id and cell_type as they came. The jail branch does the same.
    if (ApplyCell<VMWrites>(*this, call, command, request.timeout_ms(), response, send)) return grpc::Status::OK;
  } else if (type == api::CELL_TYPE_JAIL) {
    // A jail shares the host's kernel and takes no resource profile.
    api::JailDefinition jail;
    jail.set_id(request.id());
    jail.set_name(request.name());
    jail.set_node_id(request.node_id());
    jail.set_network_id(request.network_id());
    *jail.mutable_firewall_rules() = request.firewall_rules();
    *command.mutable_create_jail()->mutable_jail() = toInternalJail(&jail);
    if (ApplyCell<JailWrites>(*this, call, command, request.timeout_ms(), response, send)) return grpc::Status::OK;
  } else {
    // Reached for any type other than VM or jail, before a command is applied, so nothing has been
    // written.
    response->set_error("CreateCell: could not resolve a cell type for this workload (got " + api::CellType_Name(type) +
                        ")");
    return grpc::Status::OK;
  }
  // Only for answers produced on this server. An error or leader hint that ApplyCell stored stays
  // in the response beside these two fields, so a cell_id alone does not prove that the Cell was
  // created.
  response->set_cell_id(request.id());
  response->set_cell_type(type);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
