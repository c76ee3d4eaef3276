// Local and cluster health.
#include <algorithm>
#include <chrono>
#include <map>

#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/health/health.h"
#include "internal/manager/fanout.h"
#include "internal/manager/forward.h"
#include "internal/manager/health_probe.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

namespace api = ::varnel::rpc::v1;
using namespace std::chrono_literals;

// Each of the two calls to a peer gets this limit for itself, so a node that answers neither can
// hold its probe for up to about 6 s: 3 s for HostStats, then 3 s for Status.
constexpr auto kPeerProbeLimit = 3s;

health::Time FromUnix(int64_t seconds) { return health::Time(std::chrono::seconds(seconds)); }

// Takes the reconciler facts from a HostStats answer, whether it came from this process or from a
// peer. The answer carries no reading time of its own, so now stands in as the moment of
// observation.
void ReconcilerTimings(const api::HostStatsResponse& stats, health::Time now, health::NodeProbe* p) {
  p->ReconcileIntervalSeconds = stats.reconcile_interval_seconds();
  p->ReconcilerObservedAt = now;
  // HostStats sends 0 when there was no attempt. The flag then stays unset, so the verdict does
  // not take 1970 for a real attempt; the success time below follows the same rule.
  if (stats.last_reconcile_attempt_unix() > 0) {
    p->HasLastAttempt = true;
    p->LastAttempt = FromUnix(stats.last_reconcile_attempt_unix());
  }
  if (stats.last_reconcile_success_unix() > 0) {
    p->HasLastSuccess = true;
    p->LastSuccess = FromUnix(stats.last_reconcile_success_unix());
  }
}

}  // namespace

bool MembershipRead(const api::StatusResponse& status) {
  return status.raft_reachable() && status.raft_membership_error().empty();
}

std::map<std::string, const api::RaftMember*> MembersByID(const api::StatusResponse& status) {
  std::map<std::string, const api::RaftMember*> out;
  // The loop variable has to be a reference: the map stores its address, and a copy would be gone
  // after the iteration. The caller must keep status alive and unchanged while it uses the map.
  for (const api::RaftMember& m : status.members()) out[m.node_id()] = &m;
  return out;
}

std::vector<std::string> NodesToJudge(const api::StatusResponse& status, const std::string& local) {
  std::vector<std::string> nodes(status.known_node_ids().begin(), status.known_node_ids().end());
  // With no known ids and local "a" the result is {"a"}; with an empty local it stays empty, and
  // ClusterHealth then answers with no nodes.
  if (nodes.empty() && !local.empty()) nodes.push_back(local);
  return nodes;
}

void ToRPCHealthObservations(const std::vector<health::Observation>& in,
                             google::protobuf::RepeatedPtrField<api::HealthObservation>* out) {
  for (const health::Observation& o : in) {
    api::HealthObservation* r = out->Add();
    r->set_source(o.Source);
    r->set_observed_unix(o.ObservedAt == health::Time{}
                             ? 0
                             : core::UnixSeconds(o.ObservedAt));
    // Whole seconds drop the rest: 1500 ms goes out as 1, and 900 ms as 0.
    r->set_freshness_limit_seconds(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(o.FreshnessLimit).count()));
    r->set_value(o.Value);
    r->set_detail(o.Detail);
  }
}

// Gathers what is known of one node into a NodeProbe and lets the health package judge it.
// Failures on the way become probeErr instead of ending the call, so one bad node cannot spoil the
// cluster answer. It runs under FanOut, so it treats status and members as read-only and puts its
// findings in its own NodeResult.
Server::NodeResult Server::clusterNodeHealth(const managerrpc::CallContext& call, const std::string& node_id,
                                             const api::StatusResponse& status, bool membership_read,
                                             const std::map<std::string, const api::RaftMember*>& members,
                                             health::Time now) {
  NodeResult out;
  health::NodeProbe p;
  p.NodeID = node_id;
  p.ObservedAt = now;
  p.MembershipRead = membership_read;
  p.IsLocal = node_id == nodeID_;
  p.PeersConfigured = peers_ != nullptr;
  auto member = members.find(node_id);
  // A listed node counts as a member only when the membership was read. The address lookup further
  // down does not ask for that, so a listed node can still be dialed while IsMember stays unset.
  if (membership_read && member != members.end()) {
    p.IsMember = true;
    p.Suffrage = health::ParseSuffrage(member->second->suffrage());
  }
  std::optional<api::HostStatsResponse> stats;
  // What a Status answer of the node itself says about its tallyd.
  auto takeStatus = [&](const api::StatusResponse& st) {
    p.StatusOK = true;
    p.OwnRaftReachable = st.raft_reachable();
    // Without a reachable tallyd the index fields are zeros, not readings, so they are left out.
    // The digest and the applied index come from the same answer and belong together.
    if (st.raft_reachable()) {
      p.IndexesObserved = true;
      p.AppliedIndex = st.raft_applied_index();
      p.LastLogIndex = st.raft_last_log_index();
      p.IndexesObservedAt = now;
      out.stateDigest = st.raft_state_digest();
      out.appliedIndex = st.raft_applied_index();
    }
  };
  if (p.IsLocal) {
    api::HostStatsResponse own;
    grpc::Status st = HostStats(call, {}, &own);
    if (st.ok()) {
      stats = std::move(own);
    } else {
      out.probeErr = "this node's own HostStats could not be read: " + st.error_message();
    }
    out.dialed = true;
    // Reuses the Status answer that ClusterHealth already holds, so judging this node does not ask
    // tallyd a second time.
    takeStatus(status);
  } else if (peers_ == nullptr) {
    out.probeErr = "this node could not be dialed - the answering node has no peer forwarding configured";
  } else if (member != members.end() && !member->second->address().empty()) {
    const std::string addr = peerKeeperdAddrOf(member->second->address(), peerKeeperdPort_);
    p.DialAttempted = true;
    {
      auto [ctx, cancel] = core::WithTimeout(call.ctx, kPeerProbeLimit);
      auto answer = peers_->HostStats(PeerCall(ctx), addr);
      if (!answer.ok()) {
        out.probeErr = "host stats could not be read from this node: " + answer.error().message();
      } else {
        p.HostStatsOK = true;
        stats = std::move(*answer);
      }
    }
    {
      // A fresh limit in its own scope, so a slow HostStats does not eat into the time for Status.
      // Status is asked even after HostStats failed, because a node that answers one but not the
      // other gets a different verdict from one that is silent.
      auto [ctx, cancel] = core::WithTimeout(call.ctx, kPeerProbeLimit);
      auto answer = peers_->Status(PeerCall(ctx), addr);
      if (answer.ok()) {
        takeStatus(*answer);
      } else if (out.probeErr.empty()) {
        out.probeErr = "raft status could not be read from this node: " + answer.error().message();
      }
    }
    // Means that calls were tried, not that they succeeded; it is also set when both failed.
    out.dialed = true;
  } else {
    out.probeErr = std::string("this node could not be dialed: ") +
                   (membership_read ? "it is in the raft membership but has no address to dial"
                                    : "it is absent from a raft membership that could not be read");
  }
  if (stats) ReconcilerTimings(*stats, now, &p);
  out.verdict = health::ComputeNodeHealth(now, health::SignalsFrom(p));
  // Added after the verdict is computed, so this row explains the status but does not change it.
  if (!out.probeErr.empty()) {
    out.verdict.Observations.push_back({"peer_probe", now, std::chrono::nanoseconds{0}, "failed", out.probeErr});
  }
  return out;
}

grpc::Status Server::GetLocalNodeHealth(const managerrpc::CallContext& call,
                                        const api::GetLocalNodeHealthRequest& /*request*/,
                                        api::GetLocalNodeHealthResponse* response) {
  // One reading of the clock serves both the observation times and the judgement, so no
  // observation looks newer than the moment it is judged.
  const health::Time now = clock_->Now();
  api::StatusResponse status;
  if (grpc::Status st = Status(call, {}, &status); !st.ok()) return st;
  api::HostStatsResponse stats;
  // Unlike in the cluster view, a failed Status or HostStats fails the whole call here, and no
  // verdict is returned.
  if (grpc::Status st = HostStats(call, {}, &stats); !st.ok()) return st;

  health::NodeProbe p;
  p.NodeID = nodeID_;
  p.IsLocal = true;
  p.StatusOK = true;
  p.PeersConfigured = peers_ != nullptr;
  p.ObservedAt = now;
  p.IndexesObservedAt = now;
  p.MembershipRead = MembershipRead(status);
  p.OwnRaftReachable = status.raft_reachable();
  // The two indexes below are copied even when tallyd is down; this flag tells whether they count
  // as observed.
  p.IndexesObserved = status.raft_reachable();
  p.AppliedIndex = status.raft_applied_index();
  p.LastLogIndex = status.raft_last_log_index();
  ReconcilerTimings(stats, now, &p);
  if (status.raft_reachable()) {
    for (const api::RaftMember& m : status.members()) {
      if (m.node_id() != nodeID_) continue;
      p.IsMember = true;
      p.Suffrage = health::ParseSuffrage(m.suffrage());
      break;
    }
  }
  health::NodeHealth verdict = health::ComputeNodeHealth(now, health::SignalsFrom(p));
  response->set_node_id(nodeID_);
  response->set_status(verdict.Status);
  response->set_explanation(verdict.Explanation);
  ToRPCHealthObservations(verdict.Observations, response->mutable_observations());
  for (api::AssumptionClaim& c : relevantRegisterClaims(nodeID_, now)) *response->add_relevant_claims() = std::move(c);
  return grpc::Status::OK;
}

// One local Status answer supplies the node list, the membership and this node's own state. Only a
// failure of that call fails the RPC; trouble with a peer shows up in that peer's entry.
grpc::Status Server::ClusterHealth(const managerrpc::CallContext& call, const api::ClusterHealthRequest& /*request*/,
                                   api::ClusterHealthResponse* response) {
  const health::Time now = clock_->Now();
  api::StatusResponse status;
  if (grpc::Status st = Status(call, {}, &status); !st.ok()) return st;
  const bool read = MembershipRead(status);
  const std::vector<std::string> nodes = NodesToJudge(status, nodeID_);
  response->set_local_node_id(nodeID_);
  if (!read) response->set_error(kMembershipUnreadError);
  const auto members = MembersByID(status);

  // Sized before the fan-out so that each task writes its own slot and the vector does not
  // reallocate under them. The sort below relies on FanOut returning after the last task is done.
  std::vector<NodeResult> results(nodes.size());
  FanOut(nodes.size(),
         [&](size_t i) { results[i] = clusterNodeHealth(call, nodes[i], status, read, members, now); });
  // Gives the answer an order that does not depend on tallyd's list. Ids compare as plain text, so
  // "comb-10" comes before "comb-2".
  std::stable_sort(results.begin(), results.end(),
                   [](const NodeResult& a, const NodeResult& b) { return a.verdict.NodeID < b.verdict.NodeID; });
  for (const NodeResult& r : results) {
    api::ClusterNodeHealth* out = response->add_nodes();
    out->set_node_id(r.verdict.NodeID);
    out->set_status(r.verdict.Status);
    out->set_explanation(r.verdict.Explanation);
    ToRPCHealthObservations(r.verdict.Observations, out->mutable_observations());
    out->set_dialed(r.dialed);
    out->set_raft_state_digest(r.stateDigest);
    out->set_raft_applied_index(r.appliedIndex);
  }
  return grpc::Status::OK;
}

}  // namespace varnel::manager
