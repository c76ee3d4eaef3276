// Status, health, VM, jail, network and Cell routes: decode, call, map the outcome, encode.
#include "internal/restshim/handlers.h"

namespace varnel::restshim {
namespace {

namespace pb = rpc::v1;

// The outcome checks of every route with an in-band error, in order: the call failed, keeperd
// refused, then the route's own success. True when an answer has been written.
template <class Resp>
bool Refused(const Shim& s, ResponseWriter& w, const core::Result<Resp>& res) {
  // Must come first: a failed call has no response, and both the next check and the caller read
  // one through res.
  if (!res.ok()) {
    writeUpstream(s, w, res.error());
    return true;
  }
  // Here the call itself went through and the refusal travels inside the response, so an empty
  // core::Error is passed with the response's own text and leader hint. A route must make this
  // check before it reads any other field: a refused response may have its record and flags unset.
  if (!res->error().empty()) {
    writeError(s, w, core::Error(), res->error(), res->leader_hint());
    return true;
  }
  return false;
}

// For routes whose answer is encoded as it came, with no in-band error looked at: status, health,
// monitoring and the Cell recommendation. As with Refused, true means that w already holds an
// answer and the handler must return at once, or a second one would be written.
template <class Resp>
bool CallFailed(const Shim& s, ResponseWriter& w, const core::Result<Resp>& res) {
  if (res.ok()) return false;
  writeUpstream(s, w, res.error());
  return true;
}

// Decodes the body with conv; on failure the 400 is written and nullopt comes back.
template <class T>
std::optional<T> DecodeBody(ResponseWriter& w, Request& r, core::Result<T> (*conv)(const nlohmann::json&)) {
  // On an empty result nothing is written here: readJSONBody is handed w and the handlers just
  // return, so the answer to an unreadable body is its business. The 400 below covers a body that
  // was read but that conv would not take.
  auto body = readJSONBody(w, r);
  if (!body) return std::nullopt;
  auto rec = conv(*body);
  if (!rec.ok()) {
    writeErrorText(w, 400, "invalid JSON body: " + rec.error().message());
    return std::nullopt;
  }
  // rec is a local about to die, so its record is moved out instead of copied.
  return std::move(*rec);
}

// Encodes the items in the order they have in the response. Starting from Json::array() makes an
// empty list come out as [] and not null. conv receives a pointer because the single-record routes
// share the same converters and need to pass null.
template <class Rec, class Conv>
Json List(const google::protobuf::RepeatedPtrField<Rec>& items, Conv conv) {
  Json a = Json::array();
  for (const auto& item : items) a.push_back(conv(&item));
  return a;
}

}  // namespace

// The request is empty, so the body is not looked at; the caller's identity and lifetime go along
// through authContext and r.Context().
void handleStatus(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.Status(r.Context(), pb::StatusRequest(), authContext(r));
  if (CallFailed(s, w, res)) return;
  writeJSON(w, 200, fromRPCStatus(*res));
}

void handleClusterHealth(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.ClusterHealth(r.Context(), pb::ClusterHealthRequest(), authContext(r));
  if (CallFailed(s, w, res)) return;
  writeJSON(w, 200, fromRPCClusterHealth(&*res));
}

void handleCreateVM(const Shim& s, ResponseWriter& w, Request& r) {
  // Decoding comes before the call, so a bad body is answered here and never reaches keeperd.
  auto vm = DecodeBody(w, r, vmFromBody);
  if (!vm) return;
  pb::CreateVMRequest req;
  *req.mutable_vm() = std::move(*vm);
  auto res = s.client.CreateVM(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  // An unset protobuf submessage reads as a default instance, so &res->vm() alone would pass off a
  // missing VM as one with blank fields. Testing has_vm() hands the converter null instead. The
  // other single-record routes do the same.
  writeJSON(w, 201, fromRPCVM(res->has_vm() ? &res->vm() : nullptr));
}

void handleListVMs(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.ListVMs(r.Context(), pb::ListVMsRequest(), authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, List(res->vms(), fromRPCVM));
}

void handleGetVM(const Shim& s, ResponseWriter& w, Request& r) {
  pb::GetVMRequest req;
  req.set_id(r.PathValue("id"));
  auto res = s.client.GetVM(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  // Looked at only after Refused: a response with an error text and found unset is reported as
  // that error, while one with no error and found unset becomes the 404.
  if (!res->found()) return writeErrorText(w, 404, "VM not found");
  writeJSON(w, 200, fromRPCVM(res->has_vm() ? &res->vm() : nullptr));
}

void handleUpdateVM(const Shim& s, ResponseWriter& w, Request& r) {
  auto vm = DecodeBody(w, r, vmFromBody);
  if (!vm) return;
  // The path names the VM; a different id in the body does not redirect the update.
  vm->set_id(r.PathValue("id"));
  // The id has to be in place by now, since the next statement moves vm's contents away. With "a"
  // in the path and "b" in the body, the request carries "a".
  pb::UpdateVMRequest req;
  *req.mutable_vm() = std::move(*vm);
  auto res = s.client.UpdateVM(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, fromRPCVM(res->has_vm() ? &res->vm() : nullptr));
}

void handleDeleteVM(const Shim& s, ResponseWriter& w, Request& r) {
  pb::DeleteVMRequest req;
  req.set_id(r.PathValue("id"));
  auto res = s.client.DeleteVM(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  // A delete answers 200 with the VM the response carries, not an empty 204.
  writeJSON(w, 200, fromRPCVM(res->has_vm() ? &res->vm() : nullptr));
}

// The body supplies only the target node; the VM to move comes from the path.
void handleMigrateVM(const Shim& s, ResponseWriter& w, Request& r) {
  auto target = DecodeBody(w, r, migrateTargetFromBody);
  if (!target) return;
  pb::MigrateVMRequest req;
  req.set_id(r.PathValue("id"));
  req.set_target_node_id(*target);
  auto res = s.client.MigrateVM(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, fromRPCVM(res->has_vm() ? &res->vm() : nullptr));
}

void handleCreateCell(const Shim& s, ResponseWriter& w, Request& r) {
  // cellFromBody yields the complete request, so unlike the VM and jail routes there is no record
  // to wrap.
  auto req = DecodeBody(w, r, cellFromBody);
  if (!req) return;
  auto res = s.client.CreateCell(r.Context(), *req, authContext(r));
  if (Refused(s, w, res)) return;
  // The converter gets the whole response, not one record out of it, so there is no has_ test
  // here.
  writeJSON(w, 201, fromRPCCreateCellResponse(&*res));
}

void handleRecommendCellType(const Shim& s, ResponseWriter& w, Request& r) {
  auto workload = DecodeBody(w, r, workloadFromBody);
  if (!workload) return;
  pb::RecommendCellTypeRequest req;
  *req.mutable_workload() = std::move(*workload);
  auto res = s.client.RecommendCellType(r.Context(), req, authContext(r));
  // Only the call's outcome is tested: what comes back is advice, answered with 200 and not 201.
  if (CallFailed(s, w, res)) return;
  writeJSON(w, 200, fromRPCRecommendation(&*res));
}

void handleCreateJail(const Shim& s, ResponseWriter& w, Request& r) {
  auto jail = DecodeBody(w, r, jailFromBody);
  if (!jail) return;
  pb::CreateJailRequest req;
  *req.mutable_jail() = std::move(*jail);
  auto res = s.client.CreateJail(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 201, fromRPCJail(res->has_jail() ? &res->jail() : nullptr));
}

void handleListJails(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.ListJails(r.Context(), pb::ListJailsRequest(), authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, List(res->jails(), fromRPCJail));
}

void handleGetJail(const Shim& s, ResponseWriter& w, Request& r) {
  pb::GetJailRequest req;
  req.set_id(r.PathValue("id"));
  auto res = s.client.GetJail(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  // As for a VM, a refusal has been ruled out by now, so found being false means the lookup itself
  // came up empty.
  if (!res->found()) return writeErrorText(w, 404, "jail not found");
  writeJSON(w, 200, fromRPCJail(res->has_jail() ? &res->jail() : nullptr));
}

void handleUpdateJail(const Shim& s, ResponseWriter& w, Request& r) {
  auto jail = DecodeBody(w, r, jailFromBody);
  if (!jail) return;
  // Overwrites whatever id the body gave, and must stay ahead of the move into req below.
  jail->set_id(r.PathValue("id"));
  pb::UpdateJailRequest req;
  *req.mutable_jail() = std::move(*jail);
  auto res = s.client.UpdateJail(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, fromRPCJail(res->has_jail() ? &res->jail() : nullptr));
}

void handleDeleteJail(const Shim& s, ResponseWriter& w, Request& r) {
  pb::DeleteJailRequest req;
  req.set_id(r.PathValue("id"));
  auto res = s.client.DeleteJail(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, fromRPCJail(res->has_jail() ? &res->jail() : nullptr));
}

void handleMigrateJail(const Shim& s, ResponseWriter& w, Request& r) {
  auto target = DecodeBody(w, r, migrateTargetFromBody);
  if (!target) return;
  pb::MigrateJailRequest req;
  // The id is taken from the path, so a body that names a target cannot choose which jail moves.
  req.set_id(r.PathValue("id"));
  req.set_target_node_id(*target);
  auto res = s.client.MigrateJail(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, fromRPCJail(res->has_jail() ? &res->jail() : nullptr));
}

// Networks have create, list and delete here but no get or update, so a body's id, if the
// converter keeps one, reaches the request unchanged.
void handleCreateNetwork(const Shim& s, ResponseWriter& w, Request& r) {
  auto network = DecodeBody(w, r, networkFromBody);
  if (!network) return;
  pb::CreateNetworkRequest req;
  *req.mutable_network() = std::move(*network);
  auto res = s.client.CreateNetwork(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 201, fromRPCNetwork(res->has_network() ? &res->network() : nullptr));
}

void handleListNetworks(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.ListNetworks(r.Context(), pb::ListNetworksRequest(), authContext(r));
  if (Refused(s, w, res)) return;
  // The converter is passed by name and called once per element with its address, which is never
  // null here.
  writeJSON(w, 200, List(res->networks(), fromRPCNetwork));
}

void handleDeleteNetwork(const Shim& s, ResponseWriter& w, Request& r) {
  pb::DeleteNetworkRequest req;
  req.set_id(r.PathValue("id"));
  auto res = s.client.DeleteNetwork(r.Context(), req, authContext(r));
  if (Refused(s, w, res)) return;
  writeJSON(w, 200, fromRPCNetwork(res->has_network() ? &res->network() : nullptr));
}

void handleMonitoringCluster(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.GetMonitoringCluster(r.Context(), pb::GetMonitoringClusterRequest(), authContext(r));
  // No in-band error is consulted, so any response that arrives becomes a 200.
  if (CallFailed(s, w, res)) return;
  writeJSON(w, 200, fromRPCMonitoringCluster(*res));
}

void handleMonitoringNodes(const Shim& s, ResponseWriter& w, Request& r) {
  auto res = s.client.GetMonitoringNodes(r.Context(), pb::GetMonitoringNodesRequest(), authContext(r));
  if (CallFailed(s, w, res)) return;
  writeJSON(w, 200, fromRPCMonitoringNodes(*res));
}

}  // namespace varnel::restshim
