/*
 * Judges whether a raft member can be restarted without losing quorum. ProbeVoters produces one
 * reachability row per voter, and those rows travel in a QuorumFact to EvaluateQuorumSafety, which
 * calls ComputeQuorum for the counts and writes findings, caveats and a verdict. The last two
 * functions turn the finished report into text. Doubt counts against the restart throughout: a
 * voter that was not confirmed reachable does not help the majority, and an incomplete probe never
 * yields an allow.
 */
#include "internal/restartplan/quorum.h"

#include <algorithm>

#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/guardrail/quorum_impact.h"

namespace varnel::restartplan {

const core::Error& ErrNoDialFunction() {
  // Built on first use, so callers do not depend on the initialisation order of other translation
  // units.
  static const core::Error err = core::Error::Sentinel("restartplan: no dial function configured");
  return err;
}

namespace {

using std::chrono::nanoseconds;

// Starts at from inclusive, the voter being handled when the probe stopped, which has no row yet.
// With four voters and a stop at index 1, one row exists and three are added, so the output still
// matches the input one to one.
void MarkRest(ProbeResult& out, const std::vector<Voter>& voters, size_t from, const std::string& why) {
  for (size_t i = from; i < voters.size(); ++i) {
    out.Voters.push_back({voters[i].NodeID, voters[i].RaftBindAddress, guardrail::kReachabilityUnknown, why});
  }
}

}  // namespace

ProbeResult ProbeVoters(const core::Context& ctx, const std::vector<Voter>& voters, nanoseconds per_dial,
                        nanoseconds overall, DialFunc dial) {
  const auto start = std::chrono::steady_clock::now();
  if (per_dial < nanoseconds(1)) per_dial = std::chrono::seconds(3);
  if (overall < nanoseconds(1)) overall = std::chrono::seconds(10);
  if (!dial) dial = TCPDial;
  // Derived from the caller's context, so a cancelled caller and a spent overall budget both show
  // up as this context being done.
  auto [all, cancel_all] = core::WithTimeout(ctx, overall);
  ProbeResult out;
  bool stopped = false;
  for (size_t i = 0; i < voters.size() && !stopped; ++i) {
    const Voter& v = voters[i];
    // Tested before the deadline, because no dial is needed to give this voter its answer and its
    // own reason is more useful than "not probed".
    if (v.RaftBindAddress.empty()) {
      out.Voters.push_back({v.NodeID, v.RaftBindAddress, guardrail::kReachabilityUnknown,
                            "no raft_bind_address known for this voter"});
      continue;
    }
    // Catches a budget that ran out between dials, for example when the previous dial succeeded
    // just as the limit passed, and avoids starting a dial that cannot finish.
    if (core::Error done = all.Err()) {
      out.ReadOK = false;
      out.Error = "probe deadline reached before all voters were dialed: " + done.message();
      MarkRest(out, voters, i, "not probed: overall probe deadline reached");
      break;
    }
    core::Error err;
    {
      // Ends at the earlier of the two limits: with 3s per dial and 1s of the overall budget left,
      // the dial gets 1s. Cancelling right after the dial releases the context on each pass
      // instead of leaving it to its timeout.
      auto [one, cancel_one] = core::WithTimeout(all, per_dial);
      err = dial(one, v.RaftBindAddress);
      cancel_one();
    }
    // The order of these branches matters. A success counts even if the budget has just ended, and
    // a missing dialler is named as the cause before the deadline is considered. Only then is the
    // budget checked, because an error caused by our own limit must leave the voter "unknown" and
    // not accuse it of being unreachable.
    if (!err) {
      out.Voters.push_back({v.NodeID, v.RaftBindAddress, guardrail::kReachable, ""});
    } else if (core::Is(err, ErrNoDialFunction())) {
      out.ReadOK = false;
      out.Error = "no dial function is available, so no peer reachability could be established: " + err.message();
      MarkRest(out, voters, i, "not probed: no dial function is available");
      stopped = true;
    } else if (all.Done()) {
      out.ReadOK = false;
      out.Error = "probe deadline reached while dialing " + v.RaftBindAddress + ": " + err.message();
      MarkRest(out, voters, i, "not probed: overall probe deadline reached");
      stopped = true;
    } else {
      out.Voters.push_back({v.NodeID, v.RaftBindAddress, guardrail::kUnreachable, err.message()});
    }
  }
  // Covers a cancellation the loop did not notice: an empty list, voters without addresses, or a
  // cancel after the last dial. It asks ctx and not all, since an overall limit that expires once
  // each voter has its row takes nothing away from the result.
  if (out.ReadOK) {
    if (core::Error done = ctx.Err()) {
      out.ReadOK = false;
      if (out.Error.empty()) out.Error = "probe cancelled: " + done.message();
    }
  }
  cancel_all();
  out.Elapsed = std::chrono::steady_clock::now() - start;
  return out;
}

QuorumComputation ComputeQuorum(const QuorumFact& fact) {
  QuorumComputation out;
  if (!fact.ProbeReadOK) return out;
  std::vector<guardrail::ServerSuffrage> servers;
  // The target goes in as "unknown" because it is not probed; ComputeQuorumImpact is told its id
  // so that it can be counted in the total but not among the remaining voters.
  servers.push_back({fact.TargetNodeID, fact.IsTargetVoter ? "Voter" : "Nonvoter", guardrail::kReachabilityUnknown});
  for (const auto& v : fact.OtherVoters) {
    // A row without a reachability is treated as "unknown", so it cannot count towards the
    // majority.
    servers.push_back({v.NodeID, "Voter", v.Reachability.empty() ? guardrail::kReachabilityUnknown : v.Reachability});
  }
  guardrail::QuorumImpact q = guardrail::ComputeQuorumImpact(servers, fact.TargetNodeID);
  // Copies only the counts base, Note included, and leaves the voter list in q behind.
  static_cast<guardrail::QuorumCounts&>(out) = q;
  if (fact.ObservedAt != core::Clock::WallTime{}) {
    out.ObservedAtUnix =
        core::UnixSeconds(fact.ObservedAt);
  }
  for (const auto& v : q.Voters) {
    if (v.Reachability == guardrail::kUnreachable) out.UnreachableVoters.push_back(v.ID);
  }
  // Sorting makes the list independent of the order in which the voters were probed.
  std::sort(out.UnreachableVoters.begin(), out.UnreachableVoters.end());
  return out;
}

namespace {

// Force acknowledges the quorum and leader findings of a blocked report: each becomes a caveat and
// the verdict allows, while any other finding (an Existing one) stays listed.
void Acknowledge(guardrail::Report& r, core::Clock::WallTime at) {
  std::vector<guardrail::Finding> kept;
  std::vector<guardrail::Evidence> caveats;
  for (const auto& f : r.Findings) {
    // Matching is by rule name, so findings of other guardrails go to kept untouched.
    if (f.Rule == kQuorumSafetyRule || f.Rule == kLeaderRestartRule) {
      caveats.push_back({f.Rule, kAcknowledgedPrefix + f.Detail, at});
    } else {
      kept.push_back(f);
    }
  }
  if (caveats.empty()) return;  // nothing to acknowledge: the report stands as it was
  r.Caveats.insert(r.Caveats.end(), caveats.begin(), caveats.end());
  r.Verdict = guardrail::kAllow;
  r.Findings = std::move(kept);
}

}  // namespace

guardrail::Report EvaluateQuorumSafety(const QuorumFact& fact) {
  const std::string service = fact.Service.empty() ? kTallydService : fact.Service;
  guardrail::Report r{.Intent = "restart-" + service};
  // The other guardrail's report is the starting point; its findings come first and its verdict
  // holds unless a step below changes it.
  if (fact.Existing) {
    r.Verdict = fact.Existing->Verdict;
    r.Findings = fact.Existing->Findings;
    r.Caveats = fact.Existing->Caveats;
  }
  if (!fact.ProbeReadOK) {
    // Only an allow is lowered to "unknown"; a block inherited from Existing is stronger and
    // stays. The return that follows skips the Force step, so force has no effect on facts that
    // were not read.
    if (r.Verdict == guardrail::kAllow) r.Verdict = guardrail::kUnknown;
    r.Findings.push_back({kQuorumSafetyRule,
                          "could not read the raft membership and peer reachability needed to judge this restart (" +
                              (fact.ProbeError.empty() ? std::string("the probe could not run") : fact.ProbeError) +
                              ") - this is 'could not check', not 'checked and safe'; refusing rather than assuming "
                              "quorum survives",
                          {}});
    return r;
  }
  if (!fact.IsTargetVoter) {
    r.Caveats.push_back({kQuorumSafetyRule,
                         fact.TargetNodeID + " is a non-voting raft member - restarting it cannot cost the cluster quorum",
                         fact.ObservedAt});
    return r;
  }
  QuorumComputation q = ComputeQuorum(fact);
  // With three voters quorum is 2: if one of the two others is unreachable, 1 confirmed voter
  // remains and the restart is blocked.
  if (!q.Survives) {
    r.Verdict = guardrail::kBlock;
    r.Findings.push_back({kQuorumSafetyRule,
                          "restarting " + fact.TargetNodeID + " would cost this cluster its quorum: " + q.Note,
                          {{kQuorumSafetyRule,
                            std::to_string(q.TotalVoters) + " voter(s) configured, quorum is " +
                                std::to_string(q.QuorumSize) + ", " + std::to_string(q.RemainingReachableVoters) +
                                " of the remaining " + std::to_string(q.RemainingVoters) +
                                " voter(s) confirmed reachable right now",
                            fact.ObservedAt}}});
  } else if (q.RemainingUnknownVoters > 0) {
    r.Caveats.push_back({kQuorumSafetyRule, q.Note, fact.ObservedAt});
  }
  // Independent of the quorum result, so a leader whose restart also loses quorum gets both
  // findings.
  if (fact.IsTargetLeader) {
    r.Verdict = guardrail::kBlock;
    r.Findings.push_back({kLeaderRestartRule,
                          fact.TargetNodeID +
                              " is the current raft leader - restarting it will trigger a leader election, costing a "
                              "short window of write availability; restart followers first wherever the choice exists",
                          {{kLeaderRestartRule,
                            fact.TargetNodeID + " is the leader of a " + std::to_string(q.TotalVoters) +
                                "-voter cluster right now",
                            fact.ObservedAt}}});
  }
  // Must come last, once both findings exist, so that one force covers them together.
  if (fact.Force && r.Verdict == guardrail::kBlock) Acknowledge(r, fact.ObservedAt);
  return r;
}

std::string describeGuardrailBlock(const guardrail::Report& report) {
  // Without this case the message would end at the colon and give the operator no reason.
  if (report.Findings.empty()) {
    return "refusing to restart: the quorum-safety guardrail returned " + core::Quote(report.Verdict) +
           " with no finding to explain it";
  }
  std::vector<std::string> details;
  for (const auto& f : report.Findings) details.push_back(f.Detail);
  return "refusing to restart: " + core::Join(details, "; ");
}

std::vector<std::string> ReportEvidenceLines(const guardrail::Report& report) {
  std::vector<std::string> lines;
  for (const auto& f : report.Findings) {
    std::string line = f.Rule + ": " + f.Detail;
    if (!f.Evidence.empty()) {
      std::vector<std::string> rows;
      for (const auto& e : f.Evidence) rows.push_back(e.Detail);
      line += " [" + core::Join(rows, "; ") + "]";
    }
    lines.push_back(std::move(line));
  }
  for (const auto& c : report.Caveats) lines.push_back("caveat: " + c.Source + ": " + c.Detail);
  return lines;
}

}  // namespace varnel::restartplan
