/*
 * Turns simulated losses into scenario records and sorts such records into a report. Each
 * classifier fills one Scenario; BuildReport takes a list of them, sorts a copy with before and
 * tallies it by status. Statuses() underlies both steps: Rank is a position in its list and the
 * tally's zero rows come from it, so reordering that list reorders the report.
 */
#include "internal/coverage/coverage.h"

#include <algorithm>
#include <tuple>

namespace varnel::coverage {

const std::vector<Status>& Statuses() {
  // Built once, on the first call, and then shared by reference.
  static const std::vector<Status> statuses = {kUnsafeOrImpossible, kSimulated, kUntested, kPhysicallyRehearsed,
                                               kStale};
  return statuses;
}

int Rank(const Status& s) {
  // For an unlisted text, find returns end(), so the result is the list's size, 5.
  const auto& all = Statuses();
  return static_cast<int>(std::find(all.begin(), all.end(), s) - all.begin());
}

Scenario ClassifyHiveFailure(const std::string& target, const std::string& label, const std::string& quorumVerdict,
                             bool quorumValid, int64_t ownedCells, int64_t backedCells) {
  Scenario s;
  s.Kind = "comb-failure";
  s.Target = target;
  s.Label = label;
  s.Tier = 1;
  // This must be tested before "lost"; otherwise a "lost" verdict with quorumValid false would
  // come out as unsafe_or_impossible.
  if (!quorumValid || quorumVerdict == "unknown") {
    s.Status = kSimulated;
    s.Result = "unknown";
  } else if (quorumVerdict == "lost") {
    s.Status = kUnsafeOrImpossible;
    s.Result = "false";
  } else {
    s.Status = kSimulated;
    s.Result = "true";
  }
  s.Explanation = "This comb owns " + std::to_string(ownedCells) + " cell(s) and backs " +
                  std::to_string(backedCells) + " other cell(s) as a HAST replica.";
  return s;
}

Scenario ClassifyNetworkFailure(const std::string& target, const std::string& label, int64_t attachedCells) {
  Scenario s;
  s.Kind = "network-failure";
  s.Target = target;
  s.Label = label;
  s.Status = kSimulated;
  s.Tier = 1;
  s.Explanation = "Losing this network would affect " + std::to_string(attachedCells) + " attached cell(s).";
  return s;
}

namespace {

const std::vector<std::string>& gapTexts() {
  static const std::vector<std::string> gaps = {
      "Uplink/physical-NIC loss has no failure-impact simulation, unlike node or network failure - "
      "internal/assumecheck already checks uplink configuration correctness live (surfaced on /assumptions), but "
      "nothing computes what would actually break if an uplink disappeared.",
      "Correlated or simultaneous multi-node failure is not modeled at all - the Dependency Graph Simulator "
      "(ADR-0052) only ever simulates one node disappearing at a time.",
      "No persisted test-execution ledger exists anywhere in this codebase - every scenario on this page is computed "
      "fresh at page-load time, never cached or dated from an earlier run. This is why 'physically rehearsed' and "
      "'stale' evidence can never appear here in v1.",
  };
  return gaps;
}

// One lexicographic key: every comparison of it is a strict weak ordering. Ranking two different
// unknown statuses equal while ordering equal statuses by kind would not be one (equivalence would
// not be transitive), and sorting with such a comparison is undefined.
bool before(const Scenario& a, const Scenario& b) {
  // The tiers are swapped between the two sides, so tier alone descends: with a in tier 2 and b in
  // tier 1 the keys begin 1 < 2 and a comes first. The status text decides only between unlisted
  // statuses, as listed ones of equal rank are the same text.
  return std::forward_as_tuple(b.Tier, Rank(a.Status), a.Status, a.Kind, a.Target) <
         std::forward_as_tuple(a.Tier, Rank(b.Status), b.Status, b.Kind, b.Target);
}

}  // namespace

Report BuildReport(const std::vector<Scenario>& scenarios) {
  Report r;
  r.Scenarios = scenarios;
  std::stable_sort(r.Scenarios.begin(), r.Scenarios.end(), before);
  r.Gaps = gapTexts();
  // Seeding zeros gives the five known statuses a row even when unseen; an unlisted status gets
  // its row from the increment below.
  for (const auto& s : Statuses()) r.Counts[s] = 0;
  for (const auto& s : scenarios) ++r.Counts[s.Status];
  return r;
}

}  // namespace varnel::coverage
