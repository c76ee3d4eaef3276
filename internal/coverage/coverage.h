// The vocabulary of the resilience coverage map: the scenario record with its statuses and tiers,
// the classifiers that turn a simulated Comb or network loss into a scenario, and the report that
// orders the scenarios, counts them per status and names the failure classes nothing evaluates.
//
// Pure: no calls, no clock, no state; any number of threads may call at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace varnel::coverage {

// A scenario's status. The five known ones, in rank order (the order within a tier and of the
// tally); any other text ranks after all five. Nothing here produces "physically_rehearsed" or
// "stale": no scenario is persisted or dated, so both exist only for the tally's rows.
using Status = std::string;
inline constexpr char kUnsafeOrImpossible[] = "unsafe_or_impossible";
inline constexpr char kSimulated[] = "simulated";
inline constexpr char kUntested[] = "untested";
inline constexpr char kPhysicallyRehearsed[] = "physically_rehearsed";
inline constexpr char kStale[] = "stale";

// The five statuses in rank order.
const std::vector<Status>& Statuses();
// 0..4 for the five statuses, 5 for any other text.
int Rank(const Status& s);

// A larger tier lists first: 2 the Colony-wide quorum, 1 the loss of one Comb or network, 0 the
// per-resource checks.
using Tier = int;

struct Scenario {
  std::string Kind;    // the scenario family, e.g. "comb-failure"
  std::string Target;  // a Comb id, a network id, a resource or scope id, or "cluster"
  std::string Label;
  coverage::Status Status;
  coverage::Tier Tier = 0;
  std::string Result;  // "true" (survives), "false" (does not), "unknown", or "" (no survival claim)
  std::string Explanation;
};

// The loss of one Comb: kind "comb-failure", tier 1. A verdict that does not rest on consistent
// voter counts (quorumValid false) is "simulated"/"unknown" whatever it says; otherwise "lost" is
// "unsafe_or_impossible"/"false", "unknown" stays "simulated"/"unknown" and any other verdict is
// "simulated"/"true". The explanation counts the Cells the Comb owns and backs as HAST replica.
Scenario ClassifyHiveFailure(const std::string& target, const std::string& label, const std::string& quorumVerdict,
                             bool quorumValid, int64_t ownedCells, int64_t backedCells);

// The loss of one managed network: kind "network-failure", "simulated", tier 1, no result,
// "Losing this network would affect <n> attached cell(s).".
Scenario ClassifyNetworkFailure(const std::string& target, const std::string& label, int64_t attachedCells);

struct Report {
  std::vector<Scenario> Scenarios;   // sorted; see BuildReport
  std::vector<std::string> Gaps;     // exactly three texts
  std::map<Status, int64_t> Counts;  // all five statuses, plus each other status seen
};

// A sorted copy of scenarios (the caller's list is left as it is): tier descending, then rank
// ascending, then the status text, Kind and Target byte-wise ascending; scenarios equal in all of
// these keep their input order. This is a strict weak ordering for any statuses at all, so two
// different unknown statuses order by their text rather than by where they stood.
Report BuildReport(const std::vector<Scenario>& scenarios);

}  // namespace varnel::coverage
