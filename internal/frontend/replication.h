// Replication freshness: both ends of one Cell's HAST pair, each asked for its own local view, and
// a judgement of whether the pair looks complete from those two point-in-time reports alone. No
// age threshold applies and the dirty value is shown, never judged. Records and pure rules here;
// the Server's gatherers are declared in server.h under "why-not, replication and the recovery
// handbook".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::frontend {

// Verdicts.
inline constexpr char kReplicaUnprotected[] = "unprotected";
inline constexpr char kReplicaCompleteObserved[] = "complete-observed";
inline constexpr char kReplicaDegraded[] = "degraded";
inline constexpr char kReplicaUnknown[] = "unknown";

// How many replicated Cells one view of the replication page asks about.
inline constexpr size_t kReplicaPageCap = 10;

// One Comb's report of its end.
struct hastObservationView {
  std::string NodeID;
  std::string Role, Status, Replication, Dirty;  // as the Comb reported them
  std::string ObservedAt;                        // UTC, "2026-12-16T21:30:00Z"; empty when not observed
  std::string ObservedAgo;                       // the age at the time of the request
  int64_t ObservedAtUnix = 0;                    // 0: not observed
  std::string Error;                             // empty: the Comb answered without error
};

struct replicaFreshnessView {
  bool Configured = false;  // a replica Comb is set
  std::string Verdict;
  std::string Explanation;
  std::vector<hastObservationView> Observations;  // the owner's, then the replica's
};

// One replicated Cell to ask about.
struct replicaTarget {
  std::string kind;  // "vm" or "jail"
  std::string id;
  std::string name;
  std::string owner;
  std::string replica;
};

struct replicaPageRow {
  std::string Kind, ID, Name, Owner, Replica;
  std::string Href;
  std::string Verdict;
  std::string VerdictState;  // the state word of the dot and the badge
  std::string Explanation;
  std::vector<hastObservationView> Observations;
};

struct replicaPageView {
  std::vector<replicaPageRow> Rows;
  int Unprotected = 0;  // Cells without a replica
  std::string Error;
};

// The view of a Cell without a replica; nothing is asked for it.
replicaFreshnessView unprotectedReplicaFreshness();

// Verdict and explanation of the two observations (owner, replica). Roles and statuses compare
// trimmed and without regard to case; anything but exactly two observations, both answered
// without error and with an observation time, is "unknown".
void assessReplicaFreshness(replicaFreshnessView& view);

// "complete-observed" -> "ok", "degraded" -> "critical", "unprotected" -> "not-applicable",
// anything else "unknown".
std::string replicaVerdictState(const std::string& verdict);

// The targets sorted by kind, then id, byte for byte (jails before VMs).
void sortReplicaTargets(std::vector<replicaTarget>& targets);

}  // namespace varnel::frontend
