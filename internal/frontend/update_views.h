// The view records and plain rules of the Colony update page, the assumption results page, the
// claim register page and the Cell path trace page. Values in, values out: no I/O, no clock (the
// times come from the records), and the label tables are built once and only read afterwards, so
// any number of request threads may call these at once. The Server's handlers and gatherers of
// these pages are declared in server.h under the heading "Colony update, assumptions, claims and
// path trace".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/colonyupdate/colonyupdate.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/labels.h"
#include "internal/frontend/views.h"

namespace varnel::rpc::v1 {
class AssumptionClaim;
class AssumptionResult;
class ListAssumptionResultsResponse;
class PurgeStaleAssumptionResultsResponse;
class StatusResponse;
class TraceCellPathResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// ---- The per-Comb fan-out

// The Combs a page lists: known_node_ids of the local Status, or this Comb alone when that list
// is empty and manager_node_id is set.
std::vector<std::string> colonyCombIDs(const rpc::v1::StatusResponse& status);
// Runs one(i, ctx) for i in [0, n), all at once (one thread each, with no cap) and returns when
// every one has. The whole gathering ends within evidenceGatherTimeout of its start and each
// Comb's calls within evidenceCallTimeout of theirs, both under parent, so a Comb that never
// answers costs the page seconds, not a thread for as long as the browser keeps polling. Each
// call writes only its own slot of what the caller sized beforehand.
void forEachCombBounded(const core::Context& parent, size_t n,
                        const std::function<void(size_t, const core::Context&)>& one);

// ---- Colony update

struct colonyUpdateStepView {
  std::string Name;
  std::string Outcome;  // the raw word
  std::string OutcomeLabel;
  std::string OutcomeClass;
  std::string Detail;
  std::string Evidence;
  std::string ObservedAt;
  bool HasObservedAt = false;
};

struct colonyUpdateStateView {
  bool Observed = false;
  std::string Phase;  // the raw word
  std::string PhaseLabel;
  std::string PhaseClass;
  std::string Detail;
  std::string OperationID;
  std::string RequestedBy;
  std::string StartedAt;
  bool HasStartedAt = false;
  std::string NominatedNodeID;
  std::string NominatedDetail;
  std::string SingleFlightHolder;
  bool BackendEnforced = false;
  std::string EnforcedDetail;
  std::string EnforcedHeadline;
  std::string Contradiction;
  std::string UnavailableReason;
  std::vector<colonyUpdateStepView> Steps;
  bool InFlight = false;
};

struct colonyUpdateCombView {
  std::string NodeID;
  bool Reachable = false;
  std::string HealthStatus;
  std::string HealthExplanation;
  bool IsColonyLeader = false;
  std::string DigestBadgeClass;
  std::string DigestBadgeLabel;
  std::string DigestDetail;
  std::string RoleLabel;
  std::string UpdateLabel;
  std::string UpdateClass;
  std::string UpdateDetail;
  bool IsTarget = false;
  bool CanUpdate = false;
  std::string DisabledReason;
};

// What the Colony update page shows, beyond the shell. The four after-action fields are set only
// in the page answering a request.
struct colonyUpdatePageView {
  std::string Error;
  stateDigestColony StateDigestColony;
  colonyUpdateStateView ColonyUpdate;
  std::vector<colonyUpdateCombView> ColonyUpdateCombs;
  int ColonyUpdateEnabledControls = 0;
  std::string ColonyUpdateRequested;
  bool ColonyUpdateRefused = false;
  std::string ColonyUpdateRefusal;
  std::string ColonyUpdateRefusalHolder;
  std::string ColonyUpdateActionError;
};

// The outcome table: "in-progress" "In progress"/"degraded", "confirmed-complete" "Confirmed
// complete"/"ready", "failed" "Failed"/"error", "blocked" "Blocked"/"stopped", "unknown"
// "Unknown"/"unknown", and "Unobserved"/"stale" for "unobserved" and every other word.
std::string colonyUpdateOutcomeLabel(std::string_view outcome);
std::string colonyUpdateOutcomeClass(std::string_view outcome);
// "YYYY-MM-DD HH:MM:SS ZONE"; "" for the zero time.
std::string colonyUpdateTimeText(std::chrono::system_clock::time_point t);
colonyUpdateStepView colonyUpdateStepViewFrom(const std::string& name, const std::string& outcome,
                                              const std::string& detail, const std::string& evidence,
                                              std::chrono::system_clock::time_point observedAt);
std::string colonyUpdateEnforcedHeadline(const colonyupdate::State& state);
// The reading as shown; an in-progress reading without a target is a contradiction, with one it
// is in flight. The target itself is not copied.
colonyUpdateStateView colonyUpdateStateViewFrom(const colonyupdate::State& state);
// The state that stands for a reading that could not be made.
colonyupdate::State colonyUpdateUnreadableState(const std::string& reason);
// One row per evidence record in the given order. The control of a row is decided by the first of
// eight rules that applies, so at most one row, the Comb on offer, is ever enabled. contradiction
// and inFlight come from colonyUpdateStateViewFrom of the same state.
std::vector<colonyUpdateCombView> colonyUpdateCombRows(const std::vector<clusterNodeView>& evidence, bool mayStart,
                                                       const colonyupdate::State& state);

// ---- Assumption results

struct assumptionResultView {
  std::string Kind;         // the check's label
  std::string SubjectKind;  // "node", "vm", "jail" or ""
  std::string SubjectID;
  std::string DependencyID;
  std::string Qualifier;
  std::string ObservedStatus;  // "true", "false", "not_applicable", "unknown"
  std::string Status;
  std::string ReasonCode;
  std::string Detail;
  std::string LastObservedAt;  // always written; no time reads as the Unix epoch
  bool Stale = false;
};

struct nodeAssumptionsView {
  std::string NodeID;
  std::string Error;  // set when the Comb's results could not be read; no results then
  bool StorageDegraded = false;
  std::string StorageDegradedDetail;
  std::vector<assumptionResultView> Results;       // not stale
  std::vector<assumptionResultView> StaleResults;  // stale, kept for history
  // No error, storage healthy, at least one current result and every current one "true" or
  // "not_applicable". Stale results play no part.
  bool AllGreen() const;
};

// Null reads as all zeros.
assumptionResultView fromRPCAssumptionResult(const rpc::v1::AssumptionResult* result);
// By Kind, then SubjectID, then DependencyID, each in byte order.
void sortAssumptionResults(std::vector<assumptionResultView>& results);
// One Comb's view from its keeperd's answer: the in-band error, or the latest results split by
// their stale flag and sorted, with the storage fields. The history is not used.
nodeAssumptionsView nodeAssumptionsFromAnswer(const std::string& nodeID,
                                              const rpc::v1::ListAssumptionResultsResponse& answer);
// The error of another Comb that this front end has no peer client to reach:
// "peer forwarding is not configured, so <id>'s assumption results cannot be reached from here".
std::string assumptionPeerUnreachableText(const std::string& nodeID);

// Another Comb's assumption results and their purge, asked of the keeperd at address (peerAddr),
// one connection per call. A peer client that offers these implements this beside
// peerHostStatsClient; the pages find it there. Safe for any number of calls at once.
class peerAssumptionsClient {
 public:
  virtual ~peerAssumptionsClient() = default;
  // ListAssumptionResults with no filter.
  virtual core::Result<rpc::v1::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context& ctx,
                                                                                     const std::string& address) = 0;
  virtual core::Result<rpc::v1::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(
      const core::Context& ctx, const std::string& address) = 0;
};

// ---- The claim register

struct assumptionClaimView {
  std::string ID;
  std::string Statement;
  std::string Owner;
  std::string Scope;
  std::string Evidence;
  std::string VerificationMethod;
  std::string ConsequenceIfFalse;
  std::string ExpiresAt;
  bool Expired = false;
  std::string EvidenceStatus;
  std::string EvidenceStatusLabel;
  std::string LastVerified;
  std::string State;
  std::string StateShort;
  std::string StateLabel;
  std::string StateBadge;
  std::string StateDetail;
};


// A claim as shown; null reads as all zeros and empty texts. Also what the failure simulation
// page shows of the claims keeperd found relevant.
assumptionClaimView fromRPCAssumptionClaim(const rpc::v1::AssumptionClaim* claim);
// "YYYY-MM-DD HH:MM ZONE" in the front end's local zone.
std::string assumptionClaimTimeText(int64_t unixSeconds);
// An RFC 3339 time as the form takes it: "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or a
// numeric offset "+HH:MM"; every field a digit where a digit belongs and a real calendar day.
std::optional<std::chrono::system_clock::time_point> parseClaimTime(std::string_view text);

// What the operator typed into the claim form, trimmed; shown again after a refusal.
struct assumptionClaimForm {
  std::string ID, Statement, Owner, Scope, Evidence, VerificationMethod, ConsequenceIfFalse, EvidenceStatus,
      ExpiresAt, LastVerified;
};

// What the register page shows beyond the shell.
struct assumptionRegisterView {
  std::vector<std::string> Nodes;
  std::vector<assumptionEvidenceStatusOption> AssumptionEvidenceStatuses;
  std::vector<assumptionClaimView> AssumptionClaims;
  std::string AssumptionRegisterErr;
  std::string AssumptionRegisterOK;
  assumptionClaimForm Form;  // empty but for a refused save
};

// ---- Cell path trace

struct pathTraceStepView {
  std::string Stage;
  std::string Status;
  std::string StatusClass;
  std::string Summary;
  std::string Evidence;
  std::string Explanation;
};

struct pathTraceView {
  VMView Cell;
  NetworkView Network;
  std::string Status;
  std::string StatusClass;
  std::string Summary;
  std::vector<pathTraceStepView> Steps;
  bool NonAtomic = false;
  bool ActiveProbe = false;
};

// (Status, StatusClass) of a PathTraceStatus number: "clear", "blocked", "not applicable" /
// "not-applicable", and "unknown" for 0, 3 and any other value.
std::pair<std::string, std::string> pathTraceStatusWords(int status);
// Null reads as empty fields with status "unknown".
pathTraceView fromRPCPathTrace(const rpc::v1::TraceCellPathResponse* answer);
// The port field as typed, trimmed: empty gives 0 (none); otherwise only decimal digits naming 1
// to 65535, anything else (a sign, "0x", 0, 65536) nullopt.
std::optional<uint32_t> parseTracePort(std::string_view text);

}  // namespace varnel::frontend
