/*
 * Judges one node in two steps. SignalsFrom reduces a raw probe to the facts the rules need, and
 * ComputeNodeHealth walks those rules in a fixed order, adding rows of evidence as it goes and
 * returning at the first match. A node that passes them all is handed, with its rows, to
 * computeReconciliationHealth, which decides from the reconciler's settings and last ticks.
 * AggregateStatus works apart from this and folds finished verdicts into one word.
 */
#include "internal/health/health.h"

#include <fmt/format.h>

#include <limits>

namespace varnel::health {
namespace {

using std::chrono::nanoseconds;

// Used both as the verdict's explanation and as the detail of its single row, so the two texts
// stay the same.
constexpr const char* kMembershipUnread =
    "raft membership could not be read - the local anchor's own raft is unreachable";

// Three reconcile intervals. The product of the largest interval and 3 s does not fit in signed
// nanoseconds, so it saturates instead of wrapping into a negative (never recent) limit.
nanoseconds StalenessLimit(uint32_t intervalSeconds) {
  constexpr int64_t kNanosPerThree = 3'000'000'000;
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Dividing first keeps the test itself from overflowing. Intervals up to 3074457345 s are
  // multiplied exactly (30 s gives 90 s in nanoseconds); larger uint32_t values take the maximum.
  if (static_cast<int64_t>(intervalSeconds) > max / kNanosPerThree) return nanoseconds(max);
  return nanoseconds(static_cast<int64_t>(intervalSeconds) * kNanosPerThree);
}

// An instant later than now is recent too.
bool Recent(Time now, Time at, nanoseconds limit) { return now - at <= limit; }

NodeHealth Verdict(const Signals& s, const char* status, std::string explanation,
                   std::vector<Observation> observations) {
  return NodeHealth{s.NodeID, status, std::move(explanation), std::move(observations)};
}

Observation MembershipRow(const Signals& s) {
  if (s.IsMember) {
    return {"raft_membership", s.MembershipObservedAt, nanoseconds(0), s.Suffrage,
            fmt::format("raft member, suffrage={}", s.Suffrage)};
  }
  return {"raft_membership", s.MembershipObservedAt, nanoseconds(0), "", "not a raft member"};
}

// The value prints both flags as they are, so a node without a report can show "observed=false
// ok=true"; the detail reads the second flag only when the first is set.
Observation HeartbeatRow(Time now, const Signals& s) {
  std::string detail = "not observed";
  if (s.OwnReportObserved) {
    detail = s.OwnRaftReachable ? "this node's own raft is reachable"
                                : "this node's own raft is NOT reachable, per its own report";
  }
  return {"manager_heartbeat", now, nanoseconds(0),
          fmt::format("observed={} ok={}", s.OwnReportObserved, s.OwnRaftReachable),
          std::move(detail)};
}

}  // namespace

Signals SignalsFrom(const NodeProbe& p) {
  Signals s;
  s.NodeID = p.NodeID;
  s.MembershipRead = p.MembershipRead;
  s.MembershipObservedAt = p.ObservedAt;
  s.IsMember = p.MembershipRead && p.IsMember;
  // Follows the probe's IsMember alone, so an unread membership can leave IsMember false beside a
  // filled Suffrage. ComputeNodeHealth returns on unread membership before it looks at either.
  if (p.IsMember) s.Suffrage = p.Suffrage;
  // The local node needs no dial. For a remote one, a missing client or dial must be ruled out
  // before HostStatsOK is read, or "never tried" would be reported as "unreachable".
  if (p.IsLocal) {
    s.Reachability = "reachable";
  } else if (!p.PeersConfigured || !p.DialAttempted) {
    s.Reachability = "unknown";
  } else {
    s.Reachability = p.HostStatsOK ? "reachable" : "unreachable";
  }
  s.OwnReportObserved = p.StatusOK;
  s.OwnRaftReachable = p.OwnRaftReachable;
  s.IndexesObserved = p.IndexesObserved;
  s.AppliedIndex = p.AppliedIndex;
  s.LastLogIndex = p.LastLogIndex;
  s.IndexesObservedAt = p.IndexesObservedAt;
  s.ReconcilerConfigured = p.ReconcileIntervalSeconds > 0;
  s.ReconcileIntervalSeconds = p.ReconcileIntervalSeconds;
  s.ReconcilerObservedAt = p.ReconcilerObservedAt;
  s.HasLastAttempt = p.HasLastAttempt;
  s.LastAttempt = p.LastAttempt;
  s.HasLastSuccess = p.HasLastSuccess;
  s.LastSuccess = p.LastSuccess;
  return s;
}

NodeHealth computeReconciliationHealth(Time now, std::vector<Observation> obs, const Signals& s) {
  // Must return before the limit is computed: an interval of 0 would give a limit of 0, and nearly
  // every past tick would look stale.
  if (!s.ReconcilerConfigured) {
    obs.push_back({"reconciler_last_success", Time{}, nanoseconds(0), "not_applicable",
                   "this node has no Reconciler configured"});
    return Verdict(s, kHealthy, "reachable, raft membership consistent, no reconciler configured on this node",
                   std::move(obs));
  }
  const nanoseconds limit = StalenessLimit(s.ReconcileIntervalSeconds);
  // With a 30 s interval the limit is 90 s: a success 90 s old still counts, one 91 s old falls
  // through to the attempt.
  if (s.HasLastSuccess && Recent(now, s.LastSuccess, limit)) {
    obs.push_back({"reconciler_last_success", s.LastSuccess, limit, "succeeded",
                   "last reconcile tick fully succeeded"});
    return Verdict(s, kHealthy, "reachable, raft membership consistent, reconciliation recently succeeded",
                   std::move(obs));
  }
  // The row keeps the source name reconciler_last_success but carries the time of the attempt.
  if (s.HasLastAttempt && Recent(now, s.LastAttempt, limit)) {
    const char* sentence = "reconciliation is being attempted but has not recently succeeded";
    obs.push_back({"reconciler_last_success", s.LastAttempt, limit, "attempting", sentence});
    return Verdict(s, kDegraded, sentence, std::move(obs));
  }
  const char* sentence = "no recent reconciliation attempt or success has been observed";
  obs.push_back({"reconciler_last_success", s.ReconcilerObservedAt, limit, "stale", sentence});
  return Verdict(s, kStale, sentence, std::move(obs));
}

NodeHealth ComputeNodeHealth(Time now, const Signals& s) {
  // Has to come first: SignalsFrom leaves IsMember false here, so the later rules would treat the
  // node as a non-member and could call it healthy.
  if (!s.MembershipRead) {
    return Verdict(s, kUnknown, kMembershipUnread,
                   {{"raft_membership", s.MembershipObservedAt, nanoseconds(0), "unobserved",
                     kMembershipUnread}});
  }
  std::vector<Observation> obs;
  obs.push_back(MembershipRow(s));
  obs.push_back({"peer_reachability", now, nanoseconds(0), s.Reachability,
                 "could this node's keeperd be dialed and called just now: " + s.Reachability});
  // Stands before the general unreachable rule, which would otherwise turn this contradiction into
  // a plain "degraded".
  if (s.IsMember && s.Suffrage == "voter" && s.Reachability == "unreachable") {
    return Verdict(s, kContradictory,
                   "raft counts this node as a voting member, but it cannot actually be reached right now",
                   std::move(obs));
  }
  // Outranks reachability, so an unreachable member of unknown suffrage is "unknown" and not
  // "degraded".
  if (s.IsMember && s.Suffrage == "unknown") {
    return Verdict(s, kUnknown, "raft reports this member's own suffrage as unknown", std::move(obs));
  }
  if (s.Reachability == "unreachable") {
    return Verdict(s, kDegraded, "this node could not be reached", std::move(obs));
  }
  if (s.Reachability == "unknown") {
    return Verdict(s, kUnknown, "this node's reachability could not be determined", std::move(obs));
  }
  obs.push_back(HeartbeatRow(now, s));
  // OwnRaftReachable means something only with a report; without the first test, a node that sent
  // none could be called contradictory on a default false.
  if (s.OwnReportObserved && !s.OwnRaftReachable) {
    return Verdict(s, kContradictory,
                   "this node is reachable, but its own report says its local raft is unreachable",
                   std::move(obs));
  }
  if (!s.OwnReportObserved) {
    return Verdict(s, kUnknown, "this node is reachable, but no usable status payload was returned",
                   std::move(obs));
  }
  if (s.IndexesObserved) {
    obs.push_back({"raft_applied_index", s.IndexesObservedAt, nanoseconds(0),
                   fmt::format("applied={} last_log={}", s.AppliedIndex, s.LastLogIndex),
                   "last_log_index includes uncommitted entries - not used to derive this verdict, cited "
                   "for reference only"});
  }
  return computeReconciliationHealth(now, std::move(obs), s);
}

Suffrage ParseSuffrage(std::string_view s) {
  if (s == "Voter") return "voter";
  if (s == "Staging") return "staging";
  if (s == "Nonvoter") return "nonvoter";
  return "unknown";
}

Status AggregateStatus(const std::vector<Status>& statuses) {
  // Without this, an empty list would set no flag and fall through to "healthy".
  if (statuses.empty()) return kUnknown;
  bool degraded = false, stale = false, unknown = false;
  for (const auto& s : statuses) {
    if (s == kDegraded || s == kContradictory) {
      degraded = true;
    } else if (s == kStale) {
      stale = true;
    } else if (s != kHealthy) {
      unknown = true;  // "unknown", and every word that is not a verdict
    }
  }
  // The order of these tests is the ranking, whatever the order of the input: "stale", "degraded",
  // "unknown" sets all three flags and returns "degraded".
  if (degraded) return kDegraded;
  if (stale) return kStale;
  if (unknown) return kUnknown;
  return kHealthy;
}

}  // namespace varnel::health
