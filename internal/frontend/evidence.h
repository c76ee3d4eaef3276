// What the front end says about one Comb: its evidence record (`clusterNodeView`), the causes that
// explain its state with the evidence gaps behind them, and the state-digest badges. The overview,
// the health tree, the Colony update page and the Comb pages all draw from these.
//
// Every function here is pure: "now" comes from the caller, once per request, so that every Comb of
// one page is aged against the same instant, and nothing reads a clock, a file or the network. The
// Server's gatherers that make the calls (clusterNodeEvidence, nodeHealthSignals,
// gatherCombCauseIndex) are declared in server.h under this area's heading.
//
// A value that was not observed is never shown as healthy and never given invented text: a Comb
// that could not be asked carries the failure text and empty figures, and each cause row says
// whether it rests on a real reading ("observed_healthy", "observed_failed") or on none
// ("never_observed", also every gap row).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/frontend/shell.h"
#include "internal/frontend/views.h"
#include "internal/frontend/workloads.h"
#include "internal/health/health.h"
#include "internal/statedigest/verdicts.h"

namespace varnel::rpc::v1 {
class HostStatsResponse;
class StatusResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

using evidenceTime = std::chrono::system_clock::time_point;

// ---- State-digest badges

// One Comb's digest badge.
struct stateDigestView {
  std::string State;  // a verdict word: "match", "mismatch", "unsettled", "unobserved"
  std::string StateDigest;
  uint64_t AppliedIndex = 0;
  std::string Label;  // "State matches", "State differs", "State unsettled", "State unobserved"
  std::string Detail;
  std::string BadgeClass;  // "ready", "error", "degraded", "unknown"
};

// The Colony-wide digest badge.
struct stateDigestColony {
  bool Agreed = false;
  int Observed = 0;
  int Total = 0;
  std::string Detail;
  std::string BadgeClass;
  std::string BadgeLabel;  // "State agreed", "State diverged", "State unsettled", "State unobserved"
};

struct stateDigestResult {
  std::map<std::string, stateDigestView> Nodes;  // one per node id the verdicts name
  stateDigestColony Colony;
};

// The verdicts of the Combs' digests dressed as badges. A caller gives one observation per Comb
// (empty digest and index 0 for a Comb whose own Status failed or whose raft was unreachable) and
// looks each Comb up by node id; one not found gets stateDigestUnobservedView. Error: "unhandled FSM
// state verdict: <word>" for a verdict word this front end has no badge for (an internal fault: the
// request stops, the process does not).
core::Result<stateDigestResult> stateDigestVerdicts(const std::vector<statedigest::Observation>& observations);
// The badge of a Comb that takes part in no comparison (a single Comb's own evidence uses total 1).
stateDigestView stateDigestUnobservedView(const std::string& nodeID, const std::string& digest, uint64_t appliedIndex,
                                          int total);
// The badge words of one verdict: (Colony class, Colony label, Comb label, Comb class), or the
// unhandled-verdict error.
struct stateDigestBadgeWords {
  std::string ColonyClass, ColonyLabel, CombLabel, CombClass;
};
core::Result<stateDigestBadgeWords> stateDigestBadge(std::string_view verdict);

// ---- Causes and evidence gaps

// "observed_healthy", "observed_failed", "never_observed" (also every gap row), "not_applicable".
using combCauseState = std::string;

// One row of "why this Comb is in this state".
struct combCauseView {
  std::string Source;  // "manager_reachability", "raft_membership", "reconciler_last_tick", "host_subsystem",
                       // "reconcile_phase", "reconcile_transition", or a gap name ending in "_gap"
  combCauseState State;
  std::string BadgeClass;
  std::string BadgeLabel;
  std::string Summary;
  std::string Detail;        // the held error text, or why evidence is missing
  std::string ResourceKind;  // "vm", "jail"; empty for Comb-level rows
  std::string ResourceName;
  std::string ResourceID;
  std::string ResourceLink;  // "/vms/<id>" or "/jails/<id>", id path-escaped; empty for Comb-level rows
  std::vector<std::string> RelatedRefs;
  std::string ObservedAt;  // "YYYY-MM-DD HH:MM:SS ZONE" in the front end's zone; empty when unknown
  bool ObservedAtKnown = false;
  std::string WrittenAtUnknown;
  std::string Age;
  int64_t AgeSeconds = 0;  // 0 when unknown, negative or skewed
  bool Stale = false;
  std::string StaleNote;
  bool ClockSkewed = false;  // never set by the rows built here
  bool HasFreshness = false;
};

// The Colony's Cells, read once per request and shared read-only by every Comb of it. Each view's
// ObservedAtUnix is the moment its list was read.
struct combCauseIndex {
  std::vector<VMView> VMs;
  std::vector<JailView> Jails;
  std::string VMError;    // non-empty: the VM list could not be read
  std::string JailError;  // non-empty: the jail list could not be read
};

// What one Comb's reconcile times show.
struct combReconcileEvidence {
  combCauseState State;
  std::string Detail;
  evidenceTime EvidenceAt{};
  bool EvidenceKnown = false;
  bool Stale = false;
  bool Skewed = false;  // the evidence time lies in this front end's future
  std::chrono::nanoseconds Age{0};
  std::chrono::nanoseconds Limit{0};
  bool LimitKnown = false;
};

struct combCausesResult {
  std::vector<combCauseView> Causes;
  combCauseState Worst;
  std::string Headline;
  bool WorstStale = false;
};

// The cause rows of one Comb, in order: reachability of its keeperd, its membership, its reconciler
// tick and host subsystems, its Cells in phase error or stuck, then the evidence gaps; with the worst
// row's state, headline and stale flag. own is the Comb's own HostStats answer (null when the call
// failed or the answer came from another Comb's keeperd); hostStatsErr the call's error, if any.
combCausesResult combCauses(const std::string& nodeID, const std::string& localNodeID,
                            const rpc::v1::StatusResponse* localStatus, const rpc::v1::HostStatsResponse* own,
                            const core::Error& hostStatsErr, const combCauseIndex* index,
                            const std::vector<health::Observation>& healthObservations, evidenceTime now);

// The first matching case of the reconcile evidence: no reconciler; a fresh success (which beats a
// later failed attempt); a fresh attempt; a stale success with no later attempt; a stale attempt;
// nothing observed. A time later than now, or any time when the limit is unknown, counts as fresh.
combReconcileEvidence assessCombReconcileEvidence(bool configured, bool attemptKnown, evidenceTime attempt,
                                                  bool successKnown, evidenceTime success,
                                                  std::chrono::nanoseconds limit, bool limitKnown, evidenceTime now);

combCauseView newCombCause(std::string source, combCauseState state, std::string summary, std::string detail,
                           evidenceTime now);
// A gap row: source "<name>_gap", never observed, badge "unknown" / "not observed".
combCauseView gapCause(const std::string& name, evidenceTime now, std::string detail);
// Rows for this Comb's VMs, then jails, in phase error or stuck creating or deleting past the limit.
std::vector<combCauseView> combResourceCauses(const std::string& nodeID, const rpc::v1::HostStatsResponse* own,
                                              const combCauseIndex* index, std::chrono::nanoseconds limit,
                                              bool limitKnown, evidenceTime now);
std::vector<std::string> relatedResourceRefs(const std::string& imageName, const std::string& networkID);
// "Vm name (id)" or "Jail id": the kind with its first letter in upper case.
std::string summaryResource(const std::string& kind, const std::string& name, const std::string& id);
std::vector<combCauseView> combEvidenceGaps(const rpc::v1::HostStatsResponse* own, bool reconcilerFailed,
                                            const combCauseIndex* index,
                                            const std::vector<health::Observation>& healthObservations,
                                            evidenceTime now);

struct worstCause {
  combCauseState State;
  bool Stale = false;
  std::string Headline;
};
// The first row of the highest severity (failed 3, never observed and unknown words 2, not
// applicable 1, healthy 0); an empty list is "never_observed" with the no-cause headline.
worstCause worstCombCause(const std::vector<combCauseView>& rows);

std::string hostSubsystemSummary(std::string_view errorText);
// (formatObservationAge of age, whole seconds or 0 when skewed or negative).
std::pair<std::string, int64_t> ageFields(std::chrono::nanoseconds age, bool skewed);
std::string staleNote(bool stale, std::chrono::nanoseconds limit, bool limitKnown);
// (class, label) of a cause state.
std::pair<std::string, std::string> combCauseBadge(const combCauseState& state, bool stale);
std::string reconcileTickSummary(const combCauseState& state, bool stale);
// The overall badge of a Comb: combCauseBadge of its worst cause, with the label "evidence current"
// when that cause is a fresh healthy reading and the health verdict agrees ("healthy").
std::pair<std::string, std::string> combOverallBadge(const combCauseState& worst, bool stale,
                                                     const std::string& healthStatus);

// The id names a current Colony member: non-empty and this Comb's manager_node_id, or listed in
// known_node_ids (byte for byte).
bool knownColonyMember(const std::string& nodeID, const rpc::v1::StatusResponse& status);


// "YYYY-MM-DD HH:MM:SS ZONE" in the front end's local zone.
std::string evidenceTimeText(evidenceTime t);

// ---- Per-Comb evidence

// One Comb's evidence record, built fresh per request; a plain value owned by whoever asked.
struct clusterNodeView {
  std::string NodeID;
  bool Reachable = false;  // the HostStats call returned without error
  std::string Error;       // the HostStats error as explainPeerLinkError words it
  double LoadAvg1 = 0;
  double MemUsedPct = 0;
  bool PoolsOK = false;  // every reported pool is exactly "ONLINE" (true with no pools)
  bool PFEnabled = false;
  bool ZFSKnown = false;  // at least one pool was reported
  int ZFSPct = 0;         // the fullest pool's capacity; the first of equals
  std::string ZFSPool;
  std::string Suffrage;  // as the local Status spells it ("Voter", ...); empty when not listed
  bool ObservationsAreItsOwn = false;
  gaugeView CPUGauge;  // zero value when not reachable
  gaugeView MemGauge;
  health::Status HealthStatus;
  std::string HealthExplanation;
  std::vector<health::Observation> HealthObservations;
  int64_t ReconcileSuccessUnix = 0;  // from its own statistics, when positive
  bool IsColonyLeader = false;
  std::vector<combCauseView> Causes;
  combCauseState CauseState;
  std::string CauseHeadline;
  std::string CauseBadgeClass;
  std::string CauseBadgeLabel;
  std::string StateDigest;  // from its own Status, when its raft was reachable
  uint64_t AppliedIndex = 0;
  // The single-Comb digest badge; views comparing several Combs replace these with the Colony's.
  std::string DigestState;
  std::string DigestBadgeClass;
  std::string DigestBadgeLabel;
  std::string DigestDetail;
};

// The host part of the record: with an error text only the id and the text, else the figures and
// gauges of the statistics view.
clusterNodeView summarizeClusterNode(const std::string& nodeID, const std::string& errorText, const StatsView& stats);

// What the health rule is given for one Comb, with that Comb's own digest and applied index (both
// empty when its own raft was not reachable or its Status could not be read).
struct nodeHealthSignalsResult {
  health::NodeProbe Probe;
  std::string StateDigest;
  uint64_t AppliedIndex = 0;
};

// "%ds ago", "%dm ago", "%dh %dm ago", "%dd %dh ago", each truncated; a negative age reads
// "unknown (this Comb's clock is ahead of this frontend's)".
std::string formatObservationAge(std::chrono::nanoseconds age);

}  // namespace varnel::frontend
