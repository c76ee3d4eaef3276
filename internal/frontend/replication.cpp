/*
 * Judges a replicated Cell from the reports of its two ends, without making any calls itself. The
 * assessment writes verdict and explanation into the view it is given, testing evidence first,
 * then roles, status and replication mode; each failed test returns, so the later ones can rely on
 * the earlier. Small helpers supply the view for a Cell without a replica, the state word for a
 * verdict and the order of targets.
 */
#include "internal/frontend/replication.h"

#include <algorithm>

#include "internal/core/text.h"

namespace varnel::frontend {

namespace {

// word must be given in lower case, since only text is folded.
bool wordIs(const std::string& text, const char* word) { return core::ToLower(core::TrimSpace(text)) == word; }

}  // namespace

replicaFreshnessView unprotectedReplicaFreshness() {
  replicaFreshnessView v;
  v.Verdict = kReplicaUnprotected;
  v.Explanation = "No HAST replica is configured; Varnel cannot provide a replica freshness or recovery-point claim.";
  return v;
}

void assessReplicaFreshness(replicaFreshnessView& view) {
  const auto& obs = view.Observations;
  auto unusable = [](const hastObservationView& o) { return !o.Error.empty() || o.ObservedAtUnix <= 0; };
  // The size test comes first because it makes obs[0] and obs[1] valid to read.
  if (obs.size() != 2 || unusable(obs[0]) || unusable(obs[1])) {
    view.Verdict = kReplicaUnknown;
    view.Explanation = "At least one node could not provide fresh local HAST evidence. Unknown is not treated as healthy.";
    return;
  }
  const auto& owner = obs[0];
  const auto& replica = obs[1];
  if (!wordIs(owner.Role, "primary") || !wordIs(replica.Role, "secondary")) {
    view.Verdict = kReplicaDegraded;
    view.Explanation = "The observed HAST roles do not match the configured owner and replica.";
    return;
  }
  if (!wordIs(owner.Status, "complete") || !wordIs(replica.Status, "complete")) {
    view.Verdict = kReplicaDegraded;
    view.Explanation = "At least one node reports HAST status other than complete.";
    return;
  }
  // Unlike roles, modes compare with regard to case, and two empty modes do not count as
  // agreement, so both cases end as unknown.
  const std::string_view ownerMode = core::TrimSpace(owner.Replication);
  if (!ownerMode.empty() && ownerMode == core::TrimSpace(replica.Replication)) {
    view.Verdict = kReplicaCompleteObserved;
    view.Explanation =
        "Both nodes recently reported matching HAST roles, complete status, and the same replication mode. This is a "
        "point-in-time observation, not an RPO measurement or failover guarantee.";
    return;
  }
  view.Verdict = kReplicaUnknown;
  view.Explanation = "HAST status is complete on both nodes, but replication mode is missing or inconsistent.";
}

std::string replicaVerdictState(const std::string& verdict) {
  if (verdict == kReplicaCompleteObserved) return "ok";
  if (verdict == kReplicaDegraded) return "critical";
  if (verdict == kReplicaUnprotected) return "not-applicable";
  return "unknown";
}

void sortReplicaTargets(std::vector<replicaTarget>& targets) {
  std::stable_sort(targets.begin(), targets.end(), [](const replicaTarget& a, const replicaTarget& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    // Ids compare as text, so "10" comes before "2".
    return a.id < b.id;
  });
}

}  // namespace varnel::frontend
