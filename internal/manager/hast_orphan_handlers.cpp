// The orphaned HAST backing datasets of this Comb: "hast-vm-<physical identity>" and
// "hast-jail-<id>" directly below the ZFS base that no record here refers to any more, listed
// with their space used and destroyed one at a time after a fresh check.
#include <set>
#include <tuple>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace api = rpc::v1;

namespace {

constexpr char kNoZFS[] = "this node has no ZFS support configured";
// Listing strips these prefixes and cleanup puts them back, so both directions must use the same
// constants: "hast-vm-old" is listed as type "vm" and id "old", and that pair leads back to the
// same dataset.
constexpr std::string_view kVMPrefix = "hast-vm-";
constexpr std::string_view kJailPrefix = "hast-jail-";

// (type, id, recognised) of a dataset name.
std::tuple<std::string, std::string, bool> hastOrphanResourceType(std::string_view name) {
  // substr clamps its count to the length of the name, so a name shorter than the prefix simply
  // compares unequal.
  if (name.substr(0, kVMPrefix.size()) == kVMPrefix) return {"vm", std::string(name.substr(kVMPrefix.size())), true};
  if (name.substr(0, kJailPrefix.size()) == kJailPrefix) {
    return {"jail", std::string(name.substr(kJailPrefix.size())), true};
  }
  return {"", "", false};
}

core::Error badType(const std::string& type) {
  return core::Error::New("resource_type must be \"vm\" or \"jail\", got " + core::Quote(type));
}

// The id comes from the request and ends up in the name of a dataset to destroy. A "/" separates
// levels in ZFS, so "a/b" would reach a child dataset instead of one directly below the base. The
// type is checked last, hence a bad id is reported before a bad type.
core::Result<std::string> hastOrphanDatasetName(const std::string& type, const std::string& id) {
  if (id.empty()) return core::Error::New("resource_id must not be empty");
  if (id.find_first_of("/\\") != std::string::npos) {
    return core::Error::New("resource_id " + core::Quote(id) + " must not contain a path separator");
  }
  if (type == "vm") return std::string(kVMPrefix) + id;
  if (type == "jail") return std::string(kJailPrefix) + id;
  return badType(type);
}

}  // namespace

// Records may name this Comb by keeperd's id or by tallyd's, and the two can differ, so either
// counts. An empty node_id never matches; otherwise a record without a replica would count as ours
// whenever one of the two ids is unset.
bool Server::namesThisComb(const std::string& node_id) const {
  return !node_id.empty() && (node_id == nodeID_ || node_id == tallydNodeID_);
}

namespace {

// The reference ids of the records of the local replica that name this Comb.
template <class Records, class Names, class RefID>
std::set<std::string> Referenced(const Records& records, Names namesThisComb, RefID refID) {
  // Being the replica counts as much as being the owner, because a replicated resource has its
  // backing dataset on both Combs.
  std::set<std::string> ids;
  for (const auto& r : records) {
    if (namesThisComb(r.node_id()) || namesThisComb(r.replica_node_id())) ids.insert(refID(r));
  }
  return ids;
}

std::string JailReferenceID(const internal::v1::JailDefinition& jail) { return jail.id(); }

}  // namespace

// Answers for one resource what the listing works out for all of them, using the same Referenced
// sets. A failed read or an error inside the reply is returned as an error, never as false, since
// false would let the cleanup go on to destroy the dataset.
core::Result<bool> Server::hastResourceActiveOnThisNode(const core::Context& ctx, const std::string& type,
                                                        const std::string& id) {
  auto ours = [this](const std::string& n) { return namesThisComb(n); };
  if (type == "vm") {
    auto vms = raft_->ListVMsLocal(ctx);
    if (!vms.ok()) return vms.error();
    if (!vms->error().empty()) return core::Error::New(vms->error());
    // VMs are matched by physical identity and not by record id, because the dataset keeps its
    // name when a VM is renamed.
    return Referenced(vms->vms(), ours, vmPhysicalIdentity<internal::v1::VMDefinition>).count(id) > 0;
  }
  if (type == "jail") {
    auto jails = raft_->ListJailsLocal(ctx);
    if (!jails.ok()) return jails.error();
    if (!jails->error().empty()) return core::Error::New(jails->error());
    return Referenced(jails->jails(), ours, JailReferenceID).count(id) > 0;
  }
  return badType(type);
}

// Failures travel in the response's error field while the gRPC status stays OK. An error from
// either record list ends the call, as an incomplete set of references would make datasets in use
// look orphaned.
grpc::Status Server::ListOrphanedHASTResources(const managerrpc::CallContext& call,
                                               const api::ListOrphanedHASTResourcesRequest&,
                                               api::ListOrphanedHASTResourcesResponse* response) {
  auto fail = [&](const std::string& error) {
    response->clear_resources();
    response->set_error(error);
    return grpc::Status::OK;
  };
  if (stores_.zfs == nullptr) return fail(kNoZFS);
  auto datasets = stores_.zfs->ListDatasets(call.ctx);
  if (!datasets.ok()) return fail(datasets.error().message());
  // The records are read after the datasets, so a record that arrives between the two reads still
  // protects its dataset.
  auto vms = raft_->ListVMsLocal(call.ctx);
  if (!vms.ok()) return fail(vms.error().message());
  if (!vms->error().empty()) return fail(vms->error());
  auto jails = raft_->ListJailsLocal(call.ctx);
  if (!jails.ok()) return fail(jails.error().message());
  if (!jails->error().empty()) return fail(jails->error());
  auto ours = [this](const std::string& n) { return namesThisComb(n); };
  const std::set<std::string> vmRefs = Referenced(vms->vms(), ours, vmPhysicalIdentity<internal::v1::VMDefinition>);
  const std::set<std::string> jailRefs = Referenced(jails->jails(), ours, JailReferenceID);
  for (const std::string& name : *datasets) {
    // Only datasets directly below the base are candidates; "x/hast-vm-nested" is passed over.
    if (name.find('/') != std::string::npos) continue;
    auto [type, id, recognised] = hastOrphanResourceType(name);
    if (!recognised) continue;
    // The type picks the set, so a VM and a jail with the same id do not shield each other's
    // datasets.
    if ((type == "vm" ? vmRefs : jailRefs).count(id) > 0) continue;
    api::OrphanedHASTResource* r = response->add_resources();
    r->set_resource_id(id);
    r->set_resource_type(type);
    r->set_dataset_name(name);
    // The size is informative only: if it cannot be read, the orphan stays in the list without
    // one.
    auto used = stores_.zfs->GetProperty(call.ctx, name, "used");
    if (used.ok()) r->set_used_size(*used);
  }
  return grpc::Status::OK;
}

// Nothing is carried over from an earlier listing. The name is rebuilt from the request and the
// references are read again, and each step must succeed before DestroyDataset is reached.
grpc::Status Server::CleanupOrphanedHASTResource(const managerrpc::CallContext& call,
                                                 const api::CleanupOrphanedHASTResourceRequest& request,
                                                 api::CleanupOrphanedHASTResourceResponse* response) {
  auto answer = [&](const std::string& error) {
    response->set_error(error);
    return grpc::Status::OK;
  };
  if (stores_.zfs == nullptr) return answer(kNoZFS);
  if (request.resource_id().empty()) return answer("resource_id must be set");
  auto name = hastOrphanDatasetName(request.resource_type(), request.resource_id());
  if (!name.ok()) return answer(name.error().message());
  auto active = hastResourceActiveOnThisNode(call.ctx, request.resource_type(), request.resource_id());
  if (!active.ok()) return answer(active.error().message());
  if (*active) {
    return answer(request.resource_type() + " " + core::Quote(request.resource_id()) +
                  " is no longer orphaned - a record on this node now references it again; refusing to destroy its "
                  "data");
  }
  // A dataset that is already gone gets its own message, so repeating a successful cleanup reports
  // an error instead of success.
  auto exists = stores_.zfs->DatasetExists(call.ctx, *name);
  if (!exists.ok()) return answer(exists.error().message());
  if (!*exists) return answer("no such orphaned resource: dataset " + core::Quote(*name) + " does not exist");
  if (core::Error err = stores_.zfs->DestroyDataset(call.ctx, *name)) return answer(err.message());
  return grpc::Status::OK;
}

}  // namespace varnel::manager
