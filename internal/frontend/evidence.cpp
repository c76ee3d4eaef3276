// One Comb's evidence record: its host figures from its own keeperd, the health verdict of the
// signals gathered, the causes of its state and its own state digest.
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;
using std::chrono::nanoseconds;

// The sign is tested before the cast to seconds: duration_cast truncates toward zero, so -1ns
// would otherwise become 0 and read "0s ago".
std::string formatObservationAge(nanoseconds age) {
  if (age < nanoseconds(0)) return "unknown (this Comb's clock is ahead of this frontend's)";
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (s < 60) return fmt::format("{}s ago", s);
  if (s < 3600) return fmt::format("{}m ago", s / 60);
  // The remainder drops the whole hours before the division into minutes: for 86399 s, 86399 /
  // 3600 = 23 and 86399 % 3600 = 3599, / 60 = 59, so "23h 59m ago".
  if (s < 86400) return fmt::format("{}h {}m ago", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {}h ago", s / 86400, s % 86400 / 3600);
}

std::string evidenceTimeText(evidenceTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills this local struct, so requests formatting at the same time do not share the
  // static buffer of localtime.
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[80];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// An empty errorText is the only sign of success here, so the caller of a failed fetch must pass a
// non-empty text, or the default figures would be shown as those of a reachable Comb.
clusterNodeView summarizeClusterNode(const std::string& nodeID, const std::string& errorText, const StatsView& stats) {
  clusterNodeView v;
  v.NodeID = nodeID;
  if (!errorText.empty()) {
    v.Error = errorText;
    return v;
  }
  v.Reachable = true;
  v.PoolsOK = true;
  // Lets the first pool be chosen even at 0 percent, which the comparison with fullest alone would
  // refuse. The strict > then keeps the earlier of equals: pools at 10, 70 and 70 select the
  // second.
  bool taken = false;
  uint32_t fullest = 0;
  for (const auto& p : stats.Pools) {
    if (p.Health != "ONLINE") v.PoolsOK = false;
    if (!taken || p.CapacityPct > fullest) {
      taken = true;
      fullest = p.CapacityPct;
      v.ZFSPool = p.Name;
    }
  }
  // Tells an empty pool from no pool at all, as ZFSPct is 0 in both cases.
  v.ZFSKnown = !stats.Pools.empty();
  v.ZFSPct = static_cast<int>(fullest);
  v.LoadAvg1 = stats.LoadAvg1;
  v.MemUsedPct = stats.MemUsedPct;
  v.PFEnabled = stats.PF.Enabled;
  v.CPUGauge = gaugeFromLoadAverage("CPU %", stats.LoadAvg1, stats.Cores,
                                    fmt::format("{:.2f} load, {} cores", stats.LoadAvg1, stats.Cores));
  // The subtraction is unsigned: free above total would wrap to a huge figure, so such a reading
  // counts as 0 used. Total 1000 with free 250 gives 750.
  const uint64_t used = stats.MemTotalBytes == 0 || stats.MemFreeBytes > stats.MemTotalBytes
                            ? 0
                            : stats.MemTotalBytes - stats.MemFreeBytes;
  v.MemGauge = gaugeFromUsedTotal("Memory %", used, stats.MemTotalBytes, stats.MemFree + " free");
  return v;
}

// Fills the probe from three sources: membership from localStatus, raft state from the Comb's own
// Status, reconcile times from hostStats. A failed Status call is not reported as an error;
// StatusOK, the indexes and the digest are simply not filled in.
nodeHealthSignalsResult Server::nodeHealthSignals(const core::Context& ctx, const std::string& nodeID,
                                                  const std::string& localNodeID,
                                                  const api::StatusResponse* localStatus,
                                                  const api::HostStatsResponse* hostStats,
                                                  const core::Error& hostStatsErr, evidenceTime now) {
  nodeHealthSignalsResult out;
  health::NodeProbe& p = out.Probe;
  p.NodeID = nodeID;
  p.ObservedAt = now;
  // Without a reachable local raft the member list is not consulted, so a Comb absent from it is
  // not taken for a non-member.
  p.MembershipRead = localStatus != nullptr && localStatus->raft_reachable();
  if (p.MembershipRead) {
    for (const auto& m : localStatus->members()) {
      if (m.node_id() != nodeID) continue;
      p.IsMember = true;
      p.Suffrage = health::ParseSuffrage(m.suffrage());
      break;
    }
  }
  p.IsLocal = nodeID == localNodeID;
  p.PeersConfigured = deps_.peers != nullptr;
  // Stays false for the local Comb, and HostStatsOK with it, even when its statistics arrived: no
  // peer was dialed.
  p.DialAttempted = !p.IsLocal && p.PeersConfigured;
  p.HostStatsOK = p.DialAttempted && !hostStatsErr;

  // The Comb's own report: this Comb's is the local Status the caller holds; another Comb's comes
  // from its own keeperd, never from what this Comb believes about it.
  api::StatusResponse fetched;
  // May point into fetched, which is declared outside the branches so that it outlives them.
  const api::StatusResponse* report = nullptr;
  if (p.IsLocal) {
    report = localStatus;
  } else if (deps_.peers) {
    auto answer = deps_.peers->Status(ctx, peerAddr(nodeID));
    if (answer.ok()) {
      fetched = std::move(*answer);
      report = &fetched;
    }
  }
  if (report != nullptr) {
    p.StatusOK = true;
    p.OwnRaftReachable = report->raft_reachable();
    if (p.OwnRaftReachable) {
      p.IndexesObserved = true;
      p.AppliedIndex = report->raft_applied_index();
      p.LastLogIndex = report->raft_last_log_index();
      p.IndexesObservedAt = now;
      out.StateDigest = report->raft_state_digest();
      out.AppliedIndex = report->raft_applied_index();
    }
  }
  if (hostStats != nullptr && !hostStatsErr) {
    p.ReconcileIntervalSeconds = hostStats->reconcile_interval_seconds();
    p.ReconcilerObservedAt = now;
    // Protobuf reads an unset number as 0, which would otherwise become an attempt in 1970.
    if (hostStats->last_reconcile_attempt_unix() > 0) {
      p.HasLastAttempt = true;
      p.LastAttempt = evidenceTime(std::chrono::seconds(hostStats->last_reconcile_attempt_unix()));
    }
    if (hostStats->last_reconcile_success_unix() > 0) {
      p.HasLastSuccess = true;
      p.LastSuccess = evidenceTime(std::chrono::seconds(hostStats->last_reconcile_success_unix()));
    }
  }
  return out;
}

clusterNodeView Server::clusterNodeEvidence(const core::Context& ctx, const std::string& nodeID,
                                            const std::string& localNodeID, const api::StatusResponse* localStatus,
                                            const combCauseIndex* index, evidenceTime now) {
  // 1-3: the host statistics, and whether they are the Comb's own: without a peer client another
  // Comb's request lands on this Comb's keeperd, which answers with this Comb's figures.
  auto stats = fetchHostStats(ctx, nodeID, localNodeID);
  core::Error statsErr = stats.ok() ? core::Error() : stats.error();
  const api::HostStatsResponse* answer = stats.ok() ? &*stats : nullptr;
  // True only with a non-null answer, which is why the code below may dereference ownAnswer after
  // testing own alone.
  const bool own = answer != nullptr && (nodeID == localNodeID || deps_.peers != nullptr);
  const api::HostStatsResponse* ownAnswer = own ? answer : nullptr;
  std::string errText = statsErr ? explainPeerLinkError(statsErr) : "";
  StatsView view = answer != nullptr ? fromRPCStats(answer) : StatsView{};

  // 4-5
  clusterNodeView v = summarizeClusterNode(nodeID, errText, view);
  v.ObservationsAreItsOwn = own;
  if (own && ownAnswer->last_reconcile_success_unix() > 0) v.ReconcileSuccessUnix = ownAnswer->last_reconcile_success_unix();

  // 6
  auto signals = nodeHealthSignals(ctx, nodeID, localNodeID, localStatus, answer, statsErr, now);
  health::NodeHealth verdict = health::ComputeNodeHealth(now, health::SignalsFrom(signals.Probe));
  v.HealthStatus = verdict.Status;
  v.HealthExplanation = verdict.Explanation;
  // Must be stored before the causes are worked out: combCauses reads the observations from v, and
  // verdict has given them up in the move.
  v.HealthObservations = std::move(verdict.Observations);

  // 7-8
  colonyLeaderView leader = colonyLeaderFromStatus(localStatus, core::Error(), now);
  v.IsColonyLeader = leader.State == "known" && leader.NodeID == nodeID;
  if (localStatus != nullptr) {
    for (const auto& m : localStatus->members()) {
      if (m.node_id() != nodeID) continue;
      v.Suffrage = m.suffrage();
      break;
    }
  }

  // 9-10
  combCausesResult causes =
      combCauses(nodeID, localNodeID, localStatus, ownAnswer, statsErr, index, v.HealthObservations, now);
  v.Causes = std::move(causes.Causes);
  v.CauseState = causes.Worst;
  v.CauseHeadline = causes.Headline;
  std::tie(v.CauseBadgeClass, v.CauseBadgeLabel) = combOverallBadge(causes.Worst, causes.WorstStale, v.HealthStatus);

  // 11
  v.StateDigest = signals.StateDigest;
  v.AppliedIndex = signals.AppliedIndex;
  // A total of 1 means there is nothing to compare with, so the badge is "State unobserved" even
  // when a digest was read. The digest and index stay in the record for views that compare several
  // Combs.
  stateDigestView digest = stateDigestUnobservedView(nodeID, v.StateDigest, v.AppliedIndex, 1);
  v.DigestState = digest.State;
  v.DigestBadgeClass = digest.BadgeClass;
  v.DigestBadgeLabel = digest.Label;
  v.DigestDetail = digest.Detail;
  return v;
}

namespace {

// One Cell list of the cause index: its views stamped with the moment of the read, or the list's
// error text (the call's, or the answer's in-band one).
template <class Answer, class View, class Items, class Convert>
void takeCellList(const core::Result<Answer>& answer, Items items, Convert convert, std::vector<View>& out,
                  std::string& error) {
  // Taken once for the whole list and after the call has finished, since the answer is an argument
  // and is complete before this body runs.
  const int64_t readAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!answer.ok()) {
    error = answer.error().message();
    return;
  }
  // A call that succeeded can still carry a failure inside its answer. Either kind returns before
  // out is touched, so the error text accounts for the empty list.
  if (!answer->error().empty()) {
    error = answer->error();
    return;
  }
  const auto& list = items(*answer);
  out.reserve(static_cast<size_t>(list.size()));
  for (const auto& cell : list) {
    out.push_back(convert(&cell));
    out.back().ObservedAtUnix = readAt;
  }
}

}  // namespace

combCauseIndex Server::gatherCombCauseIndex(const core::Context& ctx) {
  combCauseIndex idx;
  // Both texts are set so that neither empty list reads as a Colony without Cells.
  if (!deps_.client) {
    idx.VMError = idx.JailError = "keeperd client is not configured";
    return idx;
  }
  // The explicit const auto& return type avoids copying the whole repeated field. The reference
  // points into the temporary answer, which lives until this call ends.
  takeCellList(deps_.client->ListVMs(ctx, api::ListVMsRequest()), [](const api::ListVMsResponse& r) -> const auto& {
    return r.vms();
  }, fromRPCVM, idx.VMs, idx.VMError);
  // The jails are read whatever happened to the VMs: one failed list must not hide the other.
  takeCellList(deps_.client->ListJails(ctx, api::ListJailsRequest()),
               [](const api::ListJailsResponse& r) -> const auto& { return r.jails(); }, fromRPCJail, idx.Jails,
               idx.JailError);
  return idx;
}

}  // namespace varnel::frontend
