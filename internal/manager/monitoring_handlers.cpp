// Monitoring: every node's verdict and host measurements, and one verdict for the Colony.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/manager/fanout.h"
#include "internal/manager/forward.h"
#include "internal/manager/health_probe.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

namespace api = ::varnel::rpc::v1;
using namespace std::chrono_literals;

// Applies to statistics calls to other nodes; the local node's own reading runs under the incoming
// call's context alone.
constexpr auto kPeerStatsLimit = 3s;
constexpr char kStatsUnreadable[] = "this Comb's host statistics could not be read: ";

}  // namespace

// Holds one of two outcomes: stats when the reading succeeded, otherwise failure with the reason
// as text.
struct Server::MonitoringStats {
  std::optional<api::HostStatsResponse> stats;
  std::string failure;
};

// Takes the text before the first colon as the part's name, so " zfs : pool busy" gives "zfs".
// Entries without a colon or with an unlisted name are skipped here, yet they still reach the
// reader because the report copies the whole error list.
std::set<std::string> monitoringFailedSubsystems(const google::protobuf::RepeatedPtrField<std::string>& errors) {
  static const std::set<std::string> kParts = {"cpu", "memory", "zfs", "disks", "net", "pf"};
  std::set<std::string> out;
  for (const std::string& e : errors) {
    const size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    std::string part(core::TrimSpace(std::string_view(e).substr(0, colon)));
    if (kParts.count(part) != 0) out.insert(std::move(part));
  }
  return out;
}

// Leaves out a part that reported an error even when data for it is present, so a partial reading
// is not shown as a full one. With pools filled in and the error "zfs: timeout", the report has no
// pools, keeps the CPU, and lists the error under unavailable.
api::MonitoringNodeReport monitoringNodeReportFromStats(const std::string& node_id, const api::HostStatsResponse* stats,
                                                        const api::MonitoringHealthStatus& health) {
  api::MonitoringNodeReport r;
  r.set_node_id(node_id);
  *r.mutable_health() = health;
  if (stats == nullptr) {
    r.add_unavailable("host statistics could not be read from this node");
    return r;
  }
  const std::set<std::string> failed = monitoringFailedSubsystems(stats->errors());
  // Error prefixes differ from the field names in places: "memory" covers mem and "zfs" covers
  // pools.
  const auto ok = [&](const char* part) { return failed.count(part) == 0; };
  if (stats->has_cpu() && ok("cpu")) *r.mutable_cpu() = stats->cpu();
  if (stats->has_mem() && ok("memory")) *r.mutable_mem() = stats->mem();
  if (stats->pools_size() > 0 && ok("zfs")) *r.mutable_pools() = stats->pools();
  if (stats->disks_size() > 0 && ok("disks")) *r.mutable_disks() = stats->disks();
  if (stats->net_size() > 0 && ok("net")) *r.mutable_net() = stats->net();
  *r.mutable_unavailable() = stats->errors();
  return r;
}

// The worst verdict wins, in the order degraded, stale, unknown, healthy: healthy, unknown and
// stale nodes together give stale. With no reports the result is available but "unknown", with no
// observation time.
api::MonitoringHealthStatus monitoringClusterVerdict(const std::vector<api::MonitoringNodeReport>& reports) {
  api::MonitoringHealthStatus out;
  out.set_available(true);
  out.set_status("unknown");
  if (reports.empty()) return out;
  bool degraded = false, stale = false, unknown = false;
  int64_t earliest = 0;
  for (const api::MonitoringNodeReport& r : reports) {
    // A status on a report that is not available is ignored and counts as unknown.
    const bool available = r.has_health() && r.health().available();
    const std::string s = available ? r.health().status() : "unknown";
    // Contradictory has no level of its own in the cluster verdict and counts as degraded.
    if (s == "degraded" || s == "contradictory") {
      degraded = true;
    } else if (s == "stale") {
      stale = true;
    } else if (s != "healthy") {
      unknown = true;
    }
    // Zero means no time yet, both in earliest and in a report, so times of 200, 0 and 100 give
    // 100.
    if (available && r.health().observed_unix() > 0 && (earliest == 0 || r.health().observed_unix() < earliest)) {
      earliest = r.health().observed_unix();
    }
  }
  out.set_status(degraded ? "degraded" : stale ? "stale" : unknown ? "unknown" : "healthy");
  out.set_observed_unix(earliest);
  return out;
}

// Runs inside the fan-out for several nodes, so it works on local results and reports trouble
// through failure. The pointers in members must remain valid throughout.
Server::MonitoringStats Server::monitoringStatsFor(const managerrpc::CallContext& call, const std::string& node_id,
                                                  const std::map<std::string, const api::RaftMember*>& members,
                                                  bool membership_read) {
  MonitoringStats out;
  // The local node is read directly, which works without peer forwarding and without readable
  // membership.
  if (node_id == nodeID_) {
    api::HostStatsResponse own;
    grpc::Status st = HostStats(call, {}, &own);
    if (st.ok()) {
      out.stats = std::move(own);
    } else {
      out.failure = kStatsUnreadable + st.error_message();
    }
    return out;
  }
  if (peers_ == nullptr || !membership_read) {
    out.failure = std::string(kStatsUnreadable) +
                  "no peer forwarding is configured, or raft membership could not be read";
    return out;
  }
  auto member = members.find(node_id);
  if (member == members.end() || member->second->address().empty()) {
    out.failure = std::string(kStatsUnreadable) + "its address is not known from raft membership";
    return out;
  }
  // The limit is per peer and derived from the call's context, so a slow node becomes a failure
  // text for that node and not for the others.
  auto [ctx, cancel] = core::WithTimeout(call.ctx, kPeerStatsLimit);
  auto answer = peers_->HostStats(PeerCall(ctx), peerKeeperdAddrOf(member->second->address(), peerKeeperdPort_));
  if (!answer.ok()) {
    out.failure = kStatsUnreadable + answer.error().message();
  } else {
    out.stats = std::move(*answer);
  }
  return out;
}

// Reports and an error can come back together: if membership could not be read, the nodes that are
// known are still reported. If the local status fails, the list is empty.
std::pair<std::vector<api::MonitoringNodeReport>, std::string> Server::gatherMonitoringNodes(
    const managerrpc::CallContext& call) {
  // Taken once before the probes and used as the observation time of each dialed node, so all
  // verdicts from one request carry the same time.
  const health::Time started = clock_->Now();
  api::StatusResponse status;
  if (!Status(call, {}, &status).ok()) {
    return {{}, "this node's own status could not be read, so the cluster's node set is unknown"};
  }
  const bool read = MembershipRead(status);
  const std::vector<std::string> nodes = NodesToJudge(status, nodeID_);
  // MembersByID gives pointers to members, so status is kept in this scope until the fan-out has
  // finished.
  const auto members = MembersByID(status);

  // Verdicts one node after another; the measurements below only read this map.
  std::map<std::string, api::MonitoringHealthStatus> verdicts;
  for (const std::string& node : nodes) {
    NodeResult r = clusterNodeHealth(call, node, status, read, members, started);
    api::MonitoringHealthStatus& h = verdicts[node];
    h.set_detail(r.verdict.Explanation);
    // A node that was not dialed gets an explanation but stays unavailable, which the cluster
    // verdict counts as unknown.
    if (r.dialed) {
      h.set_status(r.verdict.Status);
      h.set_observed_unix(core::UnixSeconds(started));
      h.set_available(true);
    }
  }

  // Sized up front so that each worker writes its own slot and no lock is needed.
  std::vector<api::MonitoringNodeReport> reports(nodes.size());
  FanOut(nodes.size(), [&](size_t i) {
    MonitoringStats s = monitoringStatsFor(call, nodes[i], members, read);
    api::MonitoringHealthStatus h = verdicts.at(nodes[i]);
    // When there is neither a verdict nor statistics, the reason the statistics failed replaces
    // the probe's explanation; an available verdict keeps its own detail.
    if (!s.stats && !h.available()) h.set_detail(s.failure);
    reports[i] = monitoringNodeReportFromStats(nodes[i], s.stats ? &*s.stats : nullptr, h);
  });
  // Ordering is by text, so comb10 comes before comb2.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const api::MonitoringNodeReport& a, const api::MonitoringNodeReport& b) {
                     return a.node_id() < b.node_id();
                   });
  return {std::move(reports), read ? "" : kMembershipUnreadError};
}

grpc::Status Server::GetMonitoringNodes(const managerrpc::CallContext& call,
                                        const api::GetMonitoringNodesRequest& /*request*/,
                                        api::GetMonitoringNodesResponse* response) {
  auto [reports, error] = gatherMonitoringNodes(call);
  response->set_local_node_id(nodeID_);
  for (api::MonitoringNodeReport& r : reports) *response->add_nodes() = std::move(r);
  response->set_error(error);
  return grpc::Status::OK;
}

grpc::Status Server::GetMonitoringCluster(const managerrpc::CallContext& call,
                                          const api::GetMonitoringClusterRequest& /*request*/,
                                          api::GetMonitoringClusterResponse* response) {
  auto [reports, error] = gatherMonitoringNodes(call);
  response->set_local_node_id(nodeID_);
  *response->mutable_health() = monitoringClusterVerdict(reports);
  // The verdict above must be computed first, because this loop moves the reports out.
  for (api::MonitoringNodeReport& r : reports) *response->add_nodes() = std::move(r);
  response->set_error(error);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
