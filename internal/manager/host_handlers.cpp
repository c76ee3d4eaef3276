// Host statistics and HAST resources.
#include "api/rpc/manager.pb.h"
#include "internal/manager/server.h"

namespace varnel::manager {

bool validHASTResourceName(std::string_view name) {
  std::string_view id;
  if (name.substr(0, 3) == "vm-") {
    id = name.substr(3);
  } else if (name.substr(0, 5) == "jail-") {
    id = name.substr(5);
  } else {
    return false;
  }
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

grpc::Status Server::GetLocalHASTResourceStatus(const managerrpc::CallContext& call,
                                                const rpc::v1::GetLocalHASTResourceStatusRequest& request,
                                                rpc::v1::GetLocalHASTResourceStatusResponse* response) {
  // The name reaches hastctl's command line, so only the names HAST resources are given pass.
  if (!validHASTResourceName(request.resource_name())) {
    response->set_error(
        "resource_name must be vm-<id> or jail-<id>, with an alphanumeric, '-' or '_' id of 1-64 characters");
    return grpc::Status::OK;
  }
  if (hastStatus_ == nullptr) {
    response->set_error("HAST status is not configured on this node");
    return grpc::Status::OK;
  }
  auto st = hastStatus_->Status(call.ctx, request.resource_name());
  response->set_resource_name(request.resource_name());
  response->set_observed_at_unix(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
  if (!st.ok()) {
    response->set_error(st.error().message());
    return grpc::Status::OK;
  }
  if (!st->has_value()) {
    response->set_error("HAST status returned no observation");
    return grpc::Status::OK;
  }
  const HASTResourceStatus& s = **st;
  response->set_role(s.role);
  response->set_resource_status(s.status);
  response->set_replication(s.replication);
  response->set_dirty(s.dirty);
  response->set_extent_size(s.extent_size);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
