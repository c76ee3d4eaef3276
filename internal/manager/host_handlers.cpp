// Host statistics and HAST resources.
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/hostpkg/hostpkg.h"
#include "internal/hoststats/hoststats.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

// An absent time travels as 0, which the health code reads back as "no attempt" or "no success"
// rather than as 1970.
int64_t UnixOrZero(const std::optional<core::Clock::WallTime>& t) {
  if (!t) return 0;
  return core::UnixSeconds(*t);
}

// Asking for the mutable cpu, mem and pf parts creates them, so they are present in the answer
// even when the snapshot is empty. A reader cannot take their presence as proof of a reading and
// has to look at errors, which are copied in order and unchanged.
void SnapshotToResponse(const hoststats::Snapshot& s, rpc::v1::HostStatsResponse* r) {
  rpc::v1::CPUStats* cpu = r->mutable_cpu();
  cpu->set_cores(static_cast<int32_t>(s.CPU.Cores));
  cpu->set_load_avg_1(s.CPU.LoadAvg1);
  cpu->set_load_avg_5(s.CPU.LoadAvg5);
  cpu->set_load_avg_15(s.CPU.LoadAvg15);
  r->mutable_mem()->set_total_bytes(s.Mem.TotalBytes);
  r->mutable_mem()->set_free_bytes(s.Mem.FreeBytes);
  for (const hoststats::PoolInfo& p : s.Pools) {
    rpc::v1::PoolStats* out = r->add_pools();
    out->set_name(p.Name);
    out->set_size_bytes(p.SizeBytes);
    out->set_alloc_bytes(p.AllocBytes);
    out->set_free_bytes(p.FreeBytes);
    out->set_capacity_pct(p.CapacityPct);
    out->set_health(p.Health);
  }
  for (const hoststats::DiskInfo& d : s.Disks) {
    rpc::v1::DiskStats* out = r->add_disks();
    out->set_name(d.Name);
    out->set_model(d.Model);
    out->set_serial(d.Serial);
    out->set_healthy(d.Healthy);
    out->set_error(d.Error);
  }
  for (const hoststats::NetIface& n : s.Net) {
    rpc::v1::NetIfaceStats* out = r->add_net();
    out->set_name(n.Name);
    out->set_rx_bytes(n.RxBytes);
    out->set_tx_bytes(n.TxBytes);
    out->set_up(n.Up);
  }
  for (const std::string& e : s.Errors) r->add_errors(e);
  // host_firewall and varnel_anchor_reached stay empty: no client reads them.
  r->mutable_pf()->set_enabled(s.PF.Enabled);
  r->mutable_pf()->set_current_states(s.PF.CurrentStates);
  r->mutable_pf()->set_matches(s.PF.Matches);
}

// The same rule for host-package times, which mark "not known" with the zero time instead of an
// empty optional.
int64_t UnixOrZero(hostpkg::Time t) {
  return t == hostpkg::Time{} ? 0 : core::UnixSeconds(t);
}

// The match is exact and case-sensitive, so a new status word in the inventory also arrives as
// unspecified until it gets a branch here.
rpc::v1::HostPackageUpdateStatus UpdateStatusProto(const std::string& s) {
  if (s == "current") return rpc::v1::HOST_PACKAGE_UPDATE_STATUS_CURRENT;
  if (s == "outdated") return rpc::v1::HOST_PACKAGE_UPDATE_STATUS_OUTDATED;
  return rpc::v1::HOST_PACKAGE_UPDATE_STATUS_UNSPECIFIED;  // "unknown" travels as unspecified
}

void hostCatalogueProto(const hostpkg::Catalogue& c, rpc::v1::HostPackageCatalogue* out) {
  out->set_path(c.Path);
  out->set_state(c.State == "fresh"   ? rpc::v1::HOST_PACKAGE_CATALOGUE_STATE_FRESH
                 : c.State == "stale" ? rpc::v1::HOST_PACKAGE_CATALOGUE_STATE_STALE
                                      : rpc::v1::HOST_PACKAGE_CATALOGUE_STATE_UNSPECIFIED);
  out->set_modified_at_unix(UnixOrZero(c.ModifiedAt));
  // Cut to whole seconds: an age of 1500 ms is sent as 1.
  out->set_age_seconds(std::chrono::duration_cast<std::chrono::seconds>(c.Age).count());
  out->set_detail(c.Detail);
}

void hostPackagesResponse(const std::string& node_id, const hostpkg::Inventory& inv,
                          rpc::v1::HostPackagesResponse* r) {
  r->set_node_id(node_id);
  rpc::v1::HostBaseSystem* base = r->mutable_base();
  base->set_kernel_release(inv.Base.OSRelease);
  base->set_version(inv.Base.OSVersion);
  base->set_pkgbase(inv.Base.PkgBasePackage);
  base->set_update_status(UpdateStatusProto(inv.Base.Status));
  base->set_observed(inv.Base.Observed);
  base->set_detail(inv.Base.Detail);
  hostCatalogueProto(inv.Cat, r->mutable_catalogue());
  for (const auto& p : inv.Ports) {
    rpc::v1::HostInstalledPackage* out = r->add_ports();
    out->set_name(p.Name);
    out->set_version(p.Version);
    out->set_origin(p.Origin);
    out->set_update_status(UpdateStatusProto(p.Status));
    out->set_candidate_version(p.Candidate);
    out->set_detail(p.Detail);
  }
  for (const auto& u : inv.Unknowns) {
    rpc::v1::HostPackageUnknown* out = r->add_unknown();
    out->set_subject(u.Subject);
    out->set_reason(u.Reason);
  }
  r->set_headline(inv.Headline());
  r->set_observed_at_unix(UnixOrZero(inv.ObservedAt));
}

}  // namespace

grpc::Status Server::HostPackages(const managerrpc::CallContext& call, const rpc::v1::HostPackagesRequest&,
                                  rpc::v1::HostPackagesResponse* response) {
  // A missing inventory source is reported in the error field while the call itself returns OK, so
  // a caller has to check error() before it trusts an empty package list.
  if (!hostPackages_) {
    response->set_node_id(nodeID_);
    response->set_error("the host-package inventory is not configured on this node");
    return grpc::Status::OK;
  }
  hostPackagesResponse(nodeID_, hostPackages_(call.ctx), response);
  return grpc::Status::OK;
}

// Answers from this host alone and does not ask tallyd. Without a statistics source the snapshot
// stays at its defaults, and the node id and reconciler facts are still filled in. Both health
// calls use this method for the local node.
grpc::Status Server::HostStats(const managerrpc::CallContext& call, const rpc::v1::HostStatsRequest&,
                               rpc::v1::HostStatsResponse* response) {
  hoststats::Snapshot snapshot;
  // The caller's context is passed through as it is, so the caller's deadline also bounds the
  // gathering.
  if (hostStats_) snapshot = hostStats_(call.ctx);
  response->set_node_id(nodeID_);
  SnapshotToResponse(snapshot, response);
  response->set_bhyve_configured(vmConsole_);
  // Without a reconciler the times and the interval stay 0, which ReconcilerTimings takes as no
  // attempt and no success.
  if (reconciler_ != nullptr) {
    response->set_last_reconcile_success_unix(UnixOrZero(reconciler_->LastReconcileSuccess()));
    response->set_last_reconcile_attempt_unix(UnixOrZero(reconciler_->LastReconcileAttempt()));
    // Whole seconds again: 1500 ms becomes 1, and an interval under one second becomes 0.
    response->set_reconcile_interval_seconds(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(reconciler_->ReconcileInterval()).count()));
    response->set_cloudflare_configured(reconciler_->CloudflareConfigured());
  }
  return grpc::Status::OK;
}

// Splits off the prefix and checks the rest. "jail-7" leaves the id "7" and passes; "VM-1" has
// neither prefix, because case counts. Taking substr of a shorter name just yields less text, so
// an empty name falls through to false without throwing.
bool validHASTResourceName(std::string_view name) {
  std::string_view id;
  if (name.substr(0, 3) == "vm-") {
    id = name.substr(3);
  } else if (name.substr(0, 5) == "jail-") {
    id = name.substr(5);
  } else {
    return false;
  }
  // The limit counts the bytes of the id without its prefix, so the longest vm- name has 67
  // characters and the longest jail- name 69.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Spelled-out ASCII ranges do not depend on the locale. They refuse spaces, dots and slashes,
    // so "vm-../x" stops at its first dot, and they refuse the bytes of non-ASCII letters.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Failures are reported in the response's error field with an OK status. The name is checked
// first, so a bad name gets the same answer whether or not a reader is configured.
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
  // Name and time are set before the result is examined, so a failed or empty reading still says
  // which resource was asked about and when. The clock is read after the status call returns.
  response->set_resource_name(request.resource_name());
  response->set_observed_at_unix(core::UnixSeconds(clock_->Now()));
  if (!st.ok()) {
    response->set_error(st.error().message());
    return grpc::Status::OK;
  }
  // A reading can succeed and still hold nothing, which is a different case from a failed one and
  // gets its own message.
  if (!st->has_value()) {
    response->set_error("HAST status returned no observation");
    return grpc::Status::OK;
  }
  // The first star opens the Result and the second the optional inside it; both checks above must
  // come first.
  const HASTResourceStatus& s = **st;
  response->set_role(s.role);
  response->set_resource_status(s.status);
  response->set_replication(s.replication);
  response->set_dirty(s.dirty);
  response->set_extent_size(s.extent_size);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
