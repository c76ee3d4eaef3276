// Whether restarting one Raft voter's tallyd keeps the Colony's quorum: a TCP probe of the other
// voters, the quorum arithmetic over what the probe confirmed, and the quorum-safety rule that
// turns both into a guardrail report. The rule refuses whenever it cannot check and blocks a
// restart of the current leader; an operator's force acknowledges those two findings (they become
// caveats) but never overrides facts that could not be read.
//
// Everything here is a pure function of its input apart from the probe's dials.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/guardrail/guardrail.h"
#include "internal/guardrail/quorum_impact.h"

namespace varnel::restartplan {

inline constexpr char kTallydService[] = "varnel_tallyd";
inline constexpr char kQuorumSafetyRule[] = "tallyd-quorum-safety";
inline constexpr char kLeaderRestartRule[] = "tallyd-leader-restart";
// How an acknowledged finding's caveat begins.
inline constexpr char kAcknowledgedPrefix[] = "operator acknowledged this and restarted anyway: ";

// A dial function returns this (or wraps it) when it has no means of dialling at all:
// "restartplan: no dial function configured".
const core::Error& ErrNoDialFunction();

// Opens a TCP connection to "host:port" within the context (5 s when it has no deadline) and
// closes it at once: the empty error means reachable. The errors are the dialler's own
// ("dial tcp <addr>: connect: <errno text>").
core::Error TCPDial(const core::Context& ctx, const std::string& address);
// The same connection kept: a blocking socket the caller closes, or TCPDial's errors.
core::Result<int> TCPConnect(const core::Context& ctx, const std::string& address);

using DialFunc = std::function<core::Error(const core::Context& ctx, const std::string& address)>;

struct Voter {
  std::string NodeID;
  std::string RaftBindAddress;  // "host:port"; may be empty
};

struct VoterReachability {
  std::string NodeID;
  std::string RaftBindAddress;
  std::string Reachability;  // "reachable", "unreachable" or "unknown"
  std::string ProbeError;    // why it is not reachable
};

struct ProbeResult {
  bool ReadOK = true;  // false: the probe was cut short, and Error says why
  std::string Error;
  std::vector<VoterReachability> Voters;  // one per input voter, in input order
  std::chrono::nanoseconds Elapsed{0};
};

// Dials each voter in turn, each within per_dial (below 1 ns: 3 s) and all within overall (below
// 1 ns: 10 s); a null dial means TCPDial. A voter without an address is "unknown" and does not end
// the probe; a failed dial is "unreachable"; a dial that reports ErrNoDialFunction, or the overall
// deadline, ends it, marking the rest "unknown".
ProbeResult ProbeVoters(const core::Context& ctx, const std::vector<Voter>& voters, std::chrono::nanoseconds per_dial,
                        std::chrono::nanoseconds overall, DialFunc dial);

// Everything the rule judges, gathered immediately before the decision.
struct QuorumFact {
  std::string Service;  // empty: "varnel_tallyd"
  std::string TargetNodeID;
  bool IsTargetVoter = false;
  bool IsTargetLeader = false;
  std::vector<VoterReachability> OtherVoters;
  bool ProbeReadOK = false;  // false: the facts are incomplete
  std::string ProbeError;
  bool Force = false;
  std::optional<guardrail::Report> Existing;  // another guardrail's report that travels with this one
  core::Clock::WallTime ObservedAt{};         // stamped on every evidence row the rule writes
};

// The quorum impact without its voter list, with when the facts were observed.
struct QuorumComputation : guardrail::QuorumCounts {
  int64_t ObservedAtUnix = 0;  // 0 for the zero time
  std::vector<std::string> UnreachableVoters;  // sorted
};

// The arithmetic for restarting the fact's target; the zero record when the facts are incomplete.
QuorumComputation ComputeQuorum(const QuorumFact& fact);

// The report for the restart, intent "restart-" + service. Findings: those of Existing first, then
// the quorum finding, then the leader finding.
guardrail::Report EvaluateQuorumSafety(const QuorumFact& fact);

// The refusal text for a report that did not allow: "refusing to restart: " and its findings'
// details joined with "; ", or, without findings, "refusing to restart: the quorum-safety guardrail
// returned %q with no finding to explain it".
std::string describeGuardrailBlock(const guardrail::Report& report);

// The evidence lines of a report: "rule: detail" with " [row; row]" when the finding has evidence
// rows, then "caveat: source: detail" for each caveat.
std::vector<std::string> ReportEvidenceLines(const guardrail::Report& report);

}  // namespace varnel::restartplan
