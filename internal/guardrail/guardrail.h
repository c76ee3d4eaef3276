// Guardrail reports: the answer to "may this guarded action go ahead now", as an intent, a verdict
// and the findings that explain it in words an operator can act on. A report is a plain value;
// whoever builds it owns it, and combining copies the lists. Nothing here reads a clock, a file or
// the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/invariant/evidence.h"

namespace varnel::guardrail {

using Evidence = invariant::Evidence;

// "allow" (go ahead), "block" (a rule found a reason not to) or "unknown" (a rule could not gather
// what it needed and refuses to assume it is safe, which refuses like "block").
using Verdict = std::string;
inline constexpr char kAllow[] = "allow";
inline constexpr char kBlock[] = "block";
inline constexpr char kUnknown[] = "unknown";

struct Finding {
  std::string Rule;
  std::string Detail;  // a complete sentence naming the cause and the remedy
  std::vector<invariant::Evidence> Evidence;
};

struct Report {
  std::string Intent;  // "approve-join-request", or "restart-" + the service
  std::string Verdict = kAllow;  // a Verdict
  std::vector<Finding> Findings;
  std::vector<invariant::Evidence> Caveats;  // remarks that do not change the verdict
};

// Several reports as one: "block" outranks "unknown", which outranks "allow"; the findings of the
// "block" reports come first, then those of "unknown", then "allow", each group in report order;
// a report whose verdict is none of the three loses its findings but keeps its caveats. The intent
// is the first non-empty one. No reports: "allow" with nothing else.
Report Combine(const std::vector<Report>& reports);

// The joining Comb's Raft log state, as the join calls read it.
struct JoinLogState {
  std::string NodeID;  // carried along, not judged
  bool Observed = false;
  uint64_t LastLogIndex = 0;
  std::string ReadError;
};

// Intent "approve-join-request", rule "joiner-log-state": an observed empty log allows, an
// observed non-empty one blocks, an unobserved one is "unknown".
Report EvaluateJoinLogState(const JoinLogState& state);

// Intent "restart-" + service, rule "concurrent-manager-restart". Only a voter is judged: an
// unreadable lease state is "unknown", a held lease blocks, a completion inside the cooldown
// blocks (checked in that order; the first that applies is the only finding).
Report EvaluateConcurrentManagerRestart(const std::string& service, bool is_voter,
                                        const std::optional<std::string>& held_lease_holder,
                                        const std::optional<std::string>& recent_completion_node,
                                        bool lease_state_read);

}  // namespace varnel::guardrail
