/*
 * Judges whether a cluster operation may go ahead and merges several such judgements into one
 * Report. Each evaluator returns early, with only the intent filled in, when its rule has no
 * objection. Missing or unreadable evidence gives kUnknown with a finding that explains the
 * refusal, so a failed read is not mistaken for a clear answer.
 */
#include "internal/guardrail/guardrail.h"

namespace varnel::guardrail {

// The strictest verdict wins whatever the input order: block over unknown over allow. Findings are
// regrouped the same way, so reports ordered allow, unknown, block give kBlock with the blocking
// findings first. Within a group, and for caveats, input order is kept.
Report Combine(const std::vector<Report>& reports) {
  Report out;
  std::vector<Finding> blocking, unknown, allowing;
  for (const Report& r : reports) {
    // The first non-empty intent names the combined report; later ones are dropped.
    if (out.Intent.empty()) out.Intent = r.Intent;
    out.Caveats.insert(out.Caveats.end(), r.Caveats.begin(), r.Caveats.end());
    std::vector<Finding>* group = nullptr;
    if (r.Verdict == kBlock) {
      group = &blocking;
      out.Verdict = kBlock;
    } else if (r.Verdict == kUnknown) {
      group = &unknown;
      // Keeps a later unknown from weakening a block already found.
      if (out.Verdict != kBlock) out.Verdict = kUnknown;
    } else if (r.Verdict == kAllow) {
      group = &allowing;
    }
    if (group != nullptr) group->insert(group->end(), r.Findings.begin(), r.Findings.end());
  }
  for (auto* group : {&blocking, &unknown, &allowing}) {
    out.Findings.insert(out.Findings.end(), group->begin(), group->end());
  }
  return out;
}

// LastLogIndex counts only when Observed is true. Observed with index 0 raises no objection,
// observed with index 42 blocks and quotes 42, and an unobserved state is unknown whatever the
// index holds.
Report EvaluateJoinLogState(const JoinLogState& state) {
  Report r{.Intent = "approve-join-request"};
  const char* rule = "joiner-log-state";
  if (state.Observed && state.LastLogIndex == 0) return r;
  if (state.Observed) {
    r.Verdict = kBlock;
    r.Findings.push_back(
        {rule,
         "the joining Comb reports raft log index " + std::to_string(state.LastLogIndex) +
             ", so its local log is not empty - it was previously part of a cluster, or bootstrapped on its own. "
             "Approving it would ask raft to reconcile that log against the Colony's committed one, which raft "
             "cannot do. Wipe this Comb's raft state (the data_dir from tallyd.json on that Comb) and let it join "
             "fresh, or use ConvertStandaloneToJoiner if its log is a clean prefix of the Colony's",
         {}});
    return r;
  }
  r.Verdict = kUnknown;
  // Both cases end as kUnknown; ReadError only decides whether the text reports a failed read or
  // evidence that was not supplied.
  std::string lead = state.ReadError.empty()
                         ? "no evidence of the joining Comb's raft log state was supplied"
                         : "the joining Comb's raft log state could not be read: " + state.ReadError;
  r.Findings.push_back({rule,
                        lead +
                            " - refusing rather than assuming the log is empty, because making a voter of a "
                            "node carrying a foreign committed log is the one way this Colony can lose committed "
                            "history, and the only recovery is a full state wipe of that node",
                        {}});
  return r;
}

// The order of the checks matters. A non-voter passes even when the lease state could not be read.
// For a voter, an unread state is tested before the two optionals, because their being empty then
// proves nothing. A held lease comes before a recent completion, so when both are set only the
// lease is reported.
Report EvaluateConcurrentManagerRestart(const std::string& service, bool is_voter,
                                        const std::optional<std::string>& held_lease_holder,
                                        const std::optional<std::string>& recent_completion_node,
                                        bool lease_state_read) {
  Report r{.Intent = "restart-" + service};
  const char* rule = "concurrent-manager-restart";
  if (!is_voter) return r;
  if (!lease_state_read) {
    r.Verdict = kUnknown;
    r.Findings.push_back({rule,
                          "could not read cluster restart-lease state for " + service +
                              " - refusing rather than assuming it is safe",
                          {}});
  } else if (held_lease_holder) {
    r.Verdict = kBlock;
    r.Findings.push_back({rule,
                          service + " has an unconfirmed restart lease held by " + *held_lease_holder +
                              " - this block persists until that node confirms itself healthy or an operator "
                              "overrides it",
                          {}});
  } else if (recent_completion_node) {
    r.Verdict = kBlock;
    r.Findings.push_back(
        {rule, service + " was recently restarted by voter " + *recent_completion_node + " - still inside the cooldown window",
         {}});
  }
  return r;
}

}  // namespace varnel::guardrail
