// The state-digest verdicts dressed as badges for the pages.
#include "internal/frontend/evidence.h"

namespace varnel::frontend {

// The braces fill the struct by position and all four fields are strings, so a swapped pair still
// compiles and shows only as a wrong badge.
core::Result<stateDigestBadgeWords> stateDigestBadge(std::string_view verdict) {
  if (verdict == statedigest::kMatch) return stateDigestBadgeWords{"ready", "State agreed", "State matches", "ready"};
  if (verdict == statedigest::kMismatch)
    return stateDigestBadgeWords{"error", "State diverged", "State differs", "error"};
  if (verdict == statedigest::kUnsettled)
    return stateDigestBadgeWords{"degraded", "State unsettled", "State unsettled", "degraded"};
  if (verdict == statedigest::kUnobserved)
    return stateDigestBadgeWords{"unknown", "State unobserved", "State unobserved", "unknown"};
  // A word without a row above ends here as an error, so it never appears under another verdict's
  // badge.
  return core::Error::New("unhandled FSM state verdict: " + std::string(verdict));
}

namespace {

core::Result<stateDigestView> combView(const statedigest::NodeVerdict& v) {
  auto words = stateDigestBadge(v.Verdict);
  if (!words.ok()) return words.error();
  return stateDigestView{v.Verdict, v.Digest, v.AppliedIndex, words->CombLabel, v.Detail, words->CombClass};
}

}  // namespace

// Fails as a whole: the first verdict without badge words, the Colony's or one Comb's, ends the
// call and no partial map is returned.
core::Result<stateDigestResult> stateDigestVerdicts(const std::vector<statedigest::Observation>& observations) {
  auto [nodes, colony] = statedigest::Verdicts(observations);
  auto words = stateDigestBadge(colony.Verdict);
  if (!words.ok()) return words.error();
  stateDigestResult out;
  out.Colony = {colony.Agreed, colony.Observed, colony.Total, colony.Detail, words->ColonyClass, words->ColonyLabel};
  for (const auto& [id, verdict] : nodes) {
    auto view = combView(verdict);
    if (!view.ok()) return view.error();
    out.Nodes.emplace(id, std::move(*view));
  }
  return out;
}

// Has no error path because the label and class are written out here instead of coming from
// stateDigestBadge; they must be kept equal to the Comb words of its kUnobserved row.
stateDigestView stateDigestUnobservedView(const std::string& nodeID, const std::string& digest, uint64_t appliedIndex,
                                          int total) {
  auto v = statedigest::UnobservedNode(nodeID, digest, appliedIndex, total);
  return {v.Verdict, v.Digest, v.AppliedIndex, "State unobserved", v.Detail, "unknown"};
}

}  // namespace varnel::frontend
