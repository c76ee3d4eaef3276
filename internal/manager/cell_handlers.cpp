// Cells: advice on the Cell type.
#include "api/rpc/manager.pb.h"
#include "internal/cellrecommend/cellrecommend.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

std::optional<cellrecommend::WorkloadDescription> WorkloadOf(const rpc::v1::RecommendCellTypeRequest& request) {
  if (!request.has_workload()) return std::nullopt;
  const rpc::v1::WorkloadDescription& w = request.workload();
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
  AdviceToResponse(cellrecommend::Recommend(WorkloadOf(request)), response);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
