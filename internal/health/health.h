// Node-health verdicts: what one Comb has just observed about one node of the Colony, turned into
// a verdict, the sentence of the rule that decided it, and the observations it rests on. Pure: no
// clock (the caller passes "now"), no I/O, no state; safe from any number of threads at once.
//
// A caller fills a NodeProbe, passes it through SignalsFrom, and calls ComputeNodeHealth with the
// same "now" it used for the probe's times. It may append observations of its own to the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::health {

using Time = std::chrono::system_clock::time_point;

// The verdict: "healthy", "degraded", "stale", "contradictory", "unknown".
using Status = std::string;
inline constexpr const char* kHealthy = "healthy";
inline constexpr const char* kDegraded = "degraded";
inline constexpr const char* kStale = "stale";
inline constexpr const char* kContradictory = "contradictory";
inline constexpr const char* kUnknown = "unknown";

// A member's voting role: "voter", "staging", "nonvoter", "unknown".
using Suffrage = std::string;

// One cited fact. A zero ObservedAt means no time applies; a zero FreshnessLimit means no limit.
struct Observation {
  std::string Source;
  Time ObservedAt{};
  std::chrono::nanoseconds FreshnessLimit{0};
  std::string Value;
  std::string Detail;

  bool operator==(const Observation&) const = default;
};

struct NodeHealth {
  std::string NodeID;
  std::string Status;  // a Status value
  std::string Explanation;
  std::vector<Observation> Observations;  // in the order they were gathered
};

// What a caller observed of one node; everything false, zero or empty unless set.
struct NodeProbe {
  std::string NodeID;
  bool MembershipRead = false;  // the answering Comb's own tallyd answered with its membership
  Time ObservedAt{};            // when the probe began
  bool IsMember = false;
  std::string Suffrage;  // a Suffrage value
  bool IsLocal = false;          // the node is the answering Comb itself
  bool PeersConfigured = false;  // the answering Comb has a client for other keeperds
  bool DialAttempted = false;
  bool HostStatsOK = false;
  bool StatusOK = false;
  bool OwnRaftReachable = false;  // from that Status answer
  bool IndexesObserved = false;
  uint64_t AppliedIndex = 0;
  uint64_t LastLogIndex = 0;
  Time IndexesObservedAt{};
  uint32_t ReconcileIntervalSeconds = 0;  // as the node's HostStats reported it
  Time ReconcilerObservedAt{};
  bool HasLastAttempt = false;
  Time LastAttempt{};
  bool HasLastSuccess = false;
  Time LastSuccess{};
};

// The input of the verdict. Reachability is "reachable", "unreachable" or "unknown".
struct Signals {
  std::string NodeID;
  std::string Reachability;
  bool OwnReportObserved = false;
  bool OwnRaftReachable = false;
  bool MembershipRead = false;
  bool IsMember = false;
  std::string Suffrage;  // a Suffrage value
  Time MembershipObservedAt{};
  bool IndexesObserved = false;
  uint64_t AppliedIndex = 0;
  uint64_t LastLogIndex = 0;
  Time IndexesObservedAt{};
  bool ReconcilerConfigured = false;
  uint32_t ReconcileIntervalSeconds = 0;
  bool HasLastAttempt = false;
  Time LastAttempt{};
  bool HasLastSuccess = false;
  Time LastSuccess{};
  Time ReconcilerObservedAt{};
};

// Only a HostStats answer makes a remote node reachable; a Status answer alone does not. A member's
// suffrage is carried only when the membership was read and lists it.
Signals SignalsFrom(const NodeProbe& probe);

// The first matching rule decides: unreadable membership (one observation); an unreachable voter
// (contradictory); unknown suffrage; unreachable; unknown reachability (two observations); the
// node's own report (three); then the reconciler's recency against three reconcile intervals (four,
// or five when the raft indexes were observed; they are cited and never change the verdict). An
// age equal to the limit, or a time later than now, counts as recent.
NodeHealth ComputeNodeHealth(Time now, const Signals& signals);

// A member's suffrage as tallyd spells it, in this package's words: exactly "Voter" "voter",
// "Staging" "staging", "Nonvoter" "nonvoter"; any other text (another case too) "unknown".
Suffrage ParseSuffrage(std::string_view raftSuffrage);

// One word for several verdicts: "degraded" when any is "degraded" or "contradictory", else "stale"
// when any is "stale", else "unknown" when any is "unknown" or not a verdict word at all, else
// "healthy". No verdicts at all say nothing: "unknown".
Status AggregateStatus(const std::vector<Status>& statuses);

}  // namespace varnel::health
