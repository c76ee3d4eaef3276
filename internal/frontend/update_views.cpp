// The Colony update, assumption, claim register and path trace views.
#include "internal/frontend/update_views.h"

#include <algorithm>
#include <ctime>
#include <tuple>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;
namespace cu = ::varnel::colonyupdate;
using sysclock = std::chrono::system_clock;

// ---- Colony update

std::string colonyUpdateOutcomeLabel(std::string_view outcome) {
  // Anything not matched here, including an empty phase, reads as "Unobserved". "Unknown" is kept
  // for the system explicitly reporting that token, so the two must not be merged.
  if (outcome == cu::kInProgress) return "In progress";
  if (outcome == cu::kConfirmedComplete) return "Confirmed complete";
  if (outcome == cu::kFailed) return "Failed";
  if (outcome == cu::kBlocked) return "Blocked";
  if (outcome == cu::kUnknown) return "Unknown";
  return "Unobserved";
}

// Tests the same tokens as colonyUpdateOutcomeLabel and has to be extended together with it, or a
// new outcome would get a proper label but the "stale" class. An unrecognised token can never come
// out as "ready".
std::string colonyUpdateOutcomeClass(std::string_view outcome) {
  if (outcome == cu::kInProgress) return "degraded";
  if (outcome == cu::kConfirmedComplete) return "ready";
  if (outcome == cu::kFailed) return "error";
  if (outcome == cu::kBlocked) return "stopped";
  if (outcome == cu::kUnknown) return "unknown";
  return "stale";
}

std::string colonyUpdateTimeText(sysclock::time_point t) {
  // A default-constructed time point stands for "no time recorded". It becomes an empty string,
  // which the callers turn into HasStartedAt or HasObservedAt being false, instead of a date at
  // the clock's epoch.
  if (t == sysclock::time_point{}) return "";
  return evidenceTimeText(t);
}

colonyUpdateStepView colonyUpdateStepViewFrom(const std::string& name, const std::string& outcome,
                                              const std::string& detail, const std::string& evidence,
                                              sysclock::time_point observedAt) {
  colonyUpdateStepView v;
  v.Name = name;
  v.Outcome = outcome;
  v.OutcomeLabel = colonyUpdateOutcomeLabel(outcome);
  v.OutcomeClass = colonyUpdateOutcomeClass(outcome);
  v.Detail = detail;
  v.Evidence = evidence;
  // The filler sentence points at "the evidence below", so it is used only when there is evidence
  // to show. With both fields empty, Detail stays empty.
  if (v.Detail.empty() && !v.Evidence.empty())
    v.Detail = "no reason was recorded for this outcome; the evidence below is what the system reported";
  v.ObservedAt = colonyUpdateTimeText(observedAt);
  v.HasObservedAt = !v.ObservedAt.empty();
  return v;
}

std::string colonyUpdateEnforcedHeadline(const cu::State& state) {
  // Observed is tested before BackendEnforced, so an enforcement flag on a state that was never
  // read cannot produce the claim that the server enforces anything.
  if (!state.Observed)
    return "No Colony update system is attached, so nothing here is enforced and nothing here can start an update.";
  if (state.BackendEnforced)
    return "Colony-wide single-flight is enforced by the server, independently of this page. Greying out the other "
           "Combs is a courtesy to you, not the mechanism: a second tab, a stale page, or a direct request is refused "
           "by the backend.";
  return "This update system does not report that it enforces colony-wide single-flight. Treat the greyed-out "
         "controls as cosmetic and assume nothing is stopping a concurrent request.";
}

colonyUpdateStateView colonyUpdateStateViewFrom(const cu::State& state) {
  colonyUpdateStateView v;
  v.Observed = state.Observed;
  v.Phase = state.Phase;
  v.PhaseLabel = colonyUpdateOutcomeLabel(state.Phase);
  v.PhaseClass = colonyUpdateOutcomeClass(state.Phase);
  v.Detail = state.Detail;
  v.OperationID = state.OperationID;
  v.RequestedBy = state.RequestedBy;
  v.StartedAt = colonyUpdateTimeText(state.StartedAt);
  v.HasStartedAt = !v.StartedAt.empty();
  v.NominatedNodeID = state.NominatedNodeID;
  v.NominatedDetail = state.NominatedDetail;
  v.SingleFlightHolder = state.SingleFlightHolder;
  v.BackendEnforced = state.BackendEnforced;
  v.EnforcedDetail = state.EnforcedDetail;
  v.UnavailableReason = state.UnavailableReason;
  for (const auto& s : state.Steps)
    v.Steps.push_back(colonyUpdateStepViewFrom(s.Name, s.Outcome, s.Detail, s.Evidence, s.ObservedAt));
  v.EnforcedHeadline = colonyUpdateEnforcedHeadline(state);
  // Contradiction and InFlight are set only here and never together. For an unobserved state, or
  // any phase other than in progress, both keep their initial values.
  if (state.Observed && state.Phase == cu::kInProgress) {
    // InFlight is withheld when no target is named, because no row could then be marked as the one
    // being updated. The Contradiction text takes over, and updateControl refuses on it for each
    // row.
    if (state.TargetNodeID.empty()) {
      v.Contradiction =
          "the update system reports an operation in progress but names no Comb, so this page cannot say which one "
          "is being updated and no control is enabled";
    } else {
      v.InFlight = true;
    }
  }
  return v;
}

// Turns a failed read into an ordinary State, so the same view functions can render it. Observed
// being false is what makes colonyUpdateCombRows mark each row "Unobserved" and keeps
// updateControl from enabling anything, while the reason is carried both alone and inside Detail.
cu::State colonyUpdateUnreadableState(const std::string& reason) {
  cu::State s;
  s.Observed = false;
  s.UnavailableReason = reason;
  s.Phase = std::string(cu::kUnobserved);
  s.Detail = "the Colony update system could not be read: " + reason + ". Nothing below describes a real update state";
  s.NominatedDetail = "nothing was read, so no Comb can be offered";
  s.EnforcedDetail = "nothing was read, so whether the update path enforces colony-wide single-flight is unobserved";
  return s;
}

namespace {

std::string roleLabel(const clusterNodeView& e) {
  // The order matters: a leader keeps its label even when it is not reachable. An unreachable node
  // with health "unknown" or "stale" gets "Role unobserved", since that is missing evidence and
  // not evidence that it is no voter.
  if (e.IsColonyLeader) return "Leader";
  if (e.Reachable) return "Follower";
  if (e.HealthStatus == "unknown" || e.HealthStatus == "stale") return "Role unobserved";
  return "Not observed as a voter";
}

// Rules 1 to 8 of a row's control, first match wins: (enabled, reason).
std::pair<bool, std::string> updateControl(const clusterNodeView& e, bool mayStart, const cu::State& state,
                                           const colonyUpdateStateView& shown) {
  // Permission comes first, so a viewer who may not start updates gets that reason on each row,
  // whatever state the update system is in.
  if (!mayStart)
    return {false,
            "your role does not permit starting a Colony update; this page is read-only for you. The route itself "
            "refuses anyone below Admin, so this control is the page agreeing with the server rather than the page "
            "being polite"};
  if (!state.Observed) return {false, "no Colony update system is attached, so this control would do nothing"};
  // Must stay ahead of the nomination rules. With an operation in progress, no target named and a
  // Comb nominated, InFlight is false, so without this test the nominated row would be enabled.
  if (!shown.Contradiction.empty())
    return {false, "the update system's own reading is inconsistent, so this page enables nothing rather than guess"};
  if (shown.InFlight)
    return {false,
            "another Comb is being updated right now, so the rest of the Colony waits. This is a courtesy from this "
            "page, not the rule that stops it: the server refuses a concurrent request on its own"};
  // An empty nomination is handled before the comparison below, which would otherwise print a
  // sentence with a blank Comb name. The system's own NominatedDetail is preferred over the stock
  // wording.
  if (state.NominatedNodeID.empty())
    return {false, "no Comb is on offer right now: " +
                       (state.NominatedDetail.empty() ? std::string("the update system is offering no Comb to update "
                                                                    "right now")
                                                      : state.NominatedDetail)};
  // With comb-2 nominated, the row for comb-1 stops here and names comb-2 in its reason. Only a
  // row whose NodeID equals the nomination gets past this point.
  if (state.NominatedNodeID != e.NodeID)
    return {false, "the update system is offering " + state.NominatedNodeID +
                       " right now. Which Comb goes first is derived by the system at the moment of use, not chosen "
                       "here, and it can change before anything happens"};
  // Only the nominated row reaches this test, so an unreachable nominee leaves the page with no
  // enabled control; the offer does not pass to another Comb.
  if (!e.Reachable)
    return {false, "this Comb's keeperd did not answer a moment ago, so this page has no evidence it is reachable"};
  return {true, ""};
}

}  // namespace

// Produces one row per evidence entry, in the order given. Labels describe what the system reports
// about the Comb, while the control is decided separately, so a row can say "On offer" and still
// be disabled.
std::vector<colonyUpdateCombView> colonyUpdateCombRows(const std::vector<clusterNodeView>& evidence, bool mayStart,
                                                       const cu::State& state) {
  // Derived once, before the loop, so that all rows are judged against the same InFlight and
  // Contradiction values.
  const colonyUpdateStateView shown = colonyUpdateStateViewFrom(state);
  std::vector<colonyUpdateCombView> rows;
  rows.reserve(evidence.size());
  for (const auto& e : evidence) {
    colonyUpdateCombView row;
    row.NodeID = e.NodeID;
    row.Reachable = e.Reachable;
    row.HealthStatus = e.HealthStatus;
    row.HealthExplanation = e.HealthExplanation;
    row.IsColonyLeader = e.IsColonyLeader;
    row.DigestBadgeClass = e.DigestBadgeClass;
    row.DigestBadgeLabel = e.DigestBadgeLabel;
    row.DigestDetail = e.DigestDetail;
    row.RoleLabel = roleLabel(e);
    // The emptiness test stops a node with an empty ID from matching a state that names no target.
    // The phase is not considered, so the target of a failed or completed update still shows that
    // outcome on its row.
    row.IsTarget = state.Observed && !state.TargetNodeID.empty() && state.TargetNodeID == e.NodeID;
    if (!state.Observed) {
      row.UpdateLabel = "Unobserved";
      row.UpdateClass = "stale";
      row.UpdateDetail = "no Colony update system is attached, so this Comb's update state cannot be read";
    } else if (row.IsTarget) {
      row.UpdateLabel = shown.PhaseLabel;
      row.UpdateClass = shown.PhaseClass;
      row.UpdateDetail = state.Detail;
    } else if (!state.NominatedNodeID.empty() && state.NominatedNodeID == e.NodeID) {
      // Reached only when the Comb is not the target. A Comb that is both target and nominee shows
      // its phase instead, because "nothing has started on it" would be untrue.
      row.UpdateLabel = "On offer";
      row.UpdateClass = "pending";
      row.UpdateDetail = "the update system offers this Comb as the next one to update; nothing has started on it";
    } else {
      row.UpdateLabel = "No update recorded";
      row.UpdateClass = "stale";
      row.UpdateDetail =
          "the update system reports no update for this Comb: it is not the Comb currently being updated, and it is "
          "not the Comb on offer";
    }
    // Both fields are assigned from one returned pair, so DisabledReason is empty exactly when
    // CanUpdate is true.
    std::tie(row.CanUpdate, row.DisabledReason) = updateControl(e, mayStart, state, shown);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Assumption results

namespace {

std::string kindLabel(int kind) {
  switch (kind) {
    case api::ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED:
      return "peer manager RPC succeeded";
    case api::ASSUMPTION_KIND_PEER_SECURITY_PATH_ACCEPTED:
      return "peer security path accepted";
    case api::ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE:
      return "NAT uplink owns default route";
    case api::ASSUMPTION_KIND_REPLICA_BHYVE_CONFIGURED:
      return "replica has bhyve configured";
    case api::ASSUMPTION_KIND_REPLICA_NETWORK_BRIDGE_UP:
      return "replica's network bridge is up";
    default:
      // Also catches kind numbers this build has no case for, which a newer peer could send.
      return "unspecified";
  }
}

std::string subjectKindWord(int kind) {
  switch (kind) {
    case api::ASSUMPTION_SUBJECT_KIND_NODE:
      return "node";
    case api::ASSUMPTION_SUBJECT_KIND_VM:
      return "vm";
    case api::ASSUMPTION_SUBJECT_KIND_JAIL:
      return "jail";
    default:
      return "";
  }
}

std::string statusWord(int status) {
  switch (status) {
    case api::ASSUMPTION_STATUS_TRUE:
      return "true";
    case api::ASSUMPTION_STATUS_FALSE:
      return "false";
    case api::ASSUMPTION_STATUS_NOT_APPLICABLE:
      return "not_applicable";
    default:
      // An unspecified or unrecognised status becomes "unknown", which AllGreen does not accept,
      // so a value this build cannot read never counts as a pass.
      return "unknown";
  }
}

}  // namespace

bool nodeAssumptionsView::AllGreen() const {
  // The empty check is needed because std::all_of returns true for an empty range, and a node with
  // no results would otherwise show as green. An error or degraded storage also rules out green,
  // whatever the results say.
  if (!Error.empty() || StorageDegraded || Results.empty()) return false;
  return std::all_of(Results.begin(), Results.end(), [](const assumptionResultView& r) {
    return !r.Stale && (r.Status == "true" || r.Status == "not_applicable");
  });
}

assumptionResultView fromRPCAssumptionResult(const api::AssumptionResult* result) {
  // A null pointer is read as an empty message. The default instance lives for the whole program,
  // so binding a reference to it is valid.
  const api::AssumptionResult& r = result ? *result : api::AssumptionResult::default_instance();
  const api::AssumptionKey& k = r.key();
  assumptionResultView v;
  v.Kind = kindLabel(k.kind());
  v.SubjectKind = subjectKindWord(k.subject_kind());
  v.SubjectID = k.subject_id();
  v.DependencyID = k.dependency_id();
  v.Qualifier = k.qualifier();
  // The observed status and the effective status are kept apart because they may differ; AllGreen
  // judges by Status.
  v.ObservedStatus = statusWord(r.observed_status());
  v.Status = statusWord(r.status());
  v.ReasonCode = r.reason_code();
  v.Detail = r.detail();
  v.LastObservedAt = evidenceTimeText(sysclock::from_time_t(static_cast<std::time_t>(r.last_observed_at_unix())));
  v.Stale = r.stale();
  return v;
}

void sortAssumptionResults(std::vector<assumptionResultView>& results) {
  // Kind is compared as its display label, byte by byte, so "NAT uplink owns default route" sorts
  // before "peer manager RPC succeeded" because capitals come first. Qualifier is not part of the
  // key; results that differ only there keep the order in which they arrived.
  std::stable_sort(results.begin(), results.end(), [](const assumptionResultView& a, const assumptionResultView& b) {
    return std::tie(a.Kind, a.SubjectID, a.DependencyID) < std::tie(b.Kind, b.SubjectID, b.DependencyID);
  });
}

nodeAssumptionsView nodeAssumptionsFromAnswer(const std::string& nodeID, const api::ListAssumptionResultsResponse& answer) {
  nodeAssumptionsView v;
  v.NodeID = nodeID;
  // An error ends the conversion here: both result lists stay empty and the storage fields are not
  // copied, even if the answer carried them.
  if (!answer.error().empty()) {
    v.Error = answer.error();
    return v;
  }
  for (const auto& r : answer.latest()) {
    // Each result goes to exactly one list, chosen by its own Stale flag, so the fresh and stale
    // lists can be sorted and shown separately.
    auto view = fromRPCAssumptionResult(&r);
    (view.Stale ? v.StaleResults : v.Results).push_back(std::move(view));
  }
  sortAssumptionResults(v.Results);
  sortAssumptionResults(v.StaleResults);
  v.StorageDegraded = answer.storage_degraded();
  v.StorageDegradedDetail = answer.storage_degraded_detail();
  return v;
}

std::string assumptionPeerUnreachableText(const std::string& nodeID) {
  return "peer forwarding is not configured, so " + nodeID + "'s assumption results cannot be reached from here";
}

// ---- The claim register

std::string assumptionClaimTimeText(int64_t unixSeconds) {
  // The time is rendered in the server's local zone, with the zone name appended. On a host set to
  // UTC, 0 gives "1970-01-01 00:00 UTC".
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[80];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return buf;
}

assumptionClaimView fromRPCAssumptionClaim(const api::AssumptionClaim* claim) {
  const api::AssumptionClaim& c = claim ? *claim : api::AssumptionClaim::default_instance();
  const labelTables& labels = packageLabels();
  assumptionClaimView v;
  // Membership in claimStateShort decides whether a state is recognised. Any other state is
  // replaced by "unknown" first, so the three label lookups below use the same key. A new state
  // therefore has to be added to that table as well as to the other two.
  const bool known = labels.claimStateShort.find(c.state()) != labels.claimStateShort.end();
  v.State = known ? c.state() : "unknown";
  v.StateShort = labelOf(labels.claimStateShort, v.State);
  v.StateLabel = labelOf(labels.claimStateLong, v.State);
  v.StateBadge = labelOf(labels.claimStateBadge, v.State);
  // A recorded detail wins. Without one, an unrecognised state gets the sentence about missing
  // evidence, and a recognised one repeats its long label.
  if (!c.state_detail().empty()) {
    v.StateDetail = c.state_detail();
  } else if (!known) {
    v.StateDetail = "this claim has not been evaluated by any node, so there is no evidence either way";
  } else {
    v.StateDetail = v.StateLabel;
  }
  if (c.evidence_status().empty()) {
    v.EvidenceStatus = "unobserved";
    v.EvidenceStatusLabel = labelOf(labels.evidenceStatusLabels, "unobserved");
  } else if (auto it = labels.evidenceStatusLabels.find(c.evidence_status()); it != labels.evidenceStatusLabels.end()) {
    v.EvidenceStatus = it->first;
    v.EvidenceStatusLabel = it->second;
  } else {
    // An unrecognised token is kept as sent and not folded into "unobserved", because evidence was
    // reported even if this build cannot name it. A token "foo" is labelled "foo - a token this
    // build does not recognize".
    v.EvidenceStatus = c.evidence_status();
    v.EvidenceStatusLabel = c.evidence_status() + " - a token this build does not recognize";
  }
  // Zero means no verification has happened. It is tested before formatting, since the formatter
  // would print it as a date in 1970.
  v.LastVerified = c.last_verified_unix() == 0 ? "never verified" : assumptionClaimTimeText(c.last_verified_unix());
  v.ExpiresAt = assumptionClaimTimeText(c.expires_at_unix());
  // Expiry follows the reported state; the expiry time is not compared with the local clock here.
  v.Expired = v.State == "stale";
  v.ID = c.id();
  v.Statement = c.statement();
  v.Owner = c.owner();
  v.Scope = c.scope();
  v.Evidence = c.evidence();
  v.VerificationMethod = c.verification_method();
  v.ConsequenceIfFalse = c.consequence_if_false();
  return v;
}

namespace {

bool digitsAt(std::string_view s, size_t from, size_t n) {
  // A range running past the end counts as a mismatch, so after a true result the caller may index
  // those characters.
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number(std::string_view s, size_t from, size_t n) {
  int v = 0;
  // Expects digitsAt to have accepted the same range; it checks nothing itself. For "2024" the
  // value goes 2, 20, 202, 2024.
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has 29 days in February, 1900 has 28.
  // The month must already be 1 to 12, as it indexes the table.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<sysclock::time_point> parseClaimTime(std::string_view s) {
  // The shape first, digit by digit, so that nothing the shared parser would read leniently
  // (a sign, a blank, a short field) passes as a time.
  if (!digitsAt(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
      !digitsAt(s, 8, 2) || s[10] != 'T' || !digitsAt(s, 11, 2) || s[13] != ':' || !digitsAt(s, 14, 2) ||
      s[16] != ':' || !digitsAt(s, 17, 2))
    return std::nullopt;
  // Index 19 is the first character after the seconds. It exists because the shape check demands
  // at least 20 characters: 19 for date and time and one or more for the zone.
  size_t i = 19;
  if (s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // A dot needs at least one digit after it, so "12:00:00.Z" is refused while "12:00:00.5Z"
    // passes.
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  // The zone is everything left over, so trailing text makes it fail. It is empty when a fraction
  // runs to the end of the string, and that is refused too.
  std::string_view zone = s.substr(i);
  if (zone != "Z") {
    // The length is tested first, which makes the fixed indexes valid. "+02:00" passes; "+0200",
    // "+24:00" and a lowercase "z" do not.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2) || zone[3] != ':' ||
        !digitsAt(zone, 4, 2) || number(zone, 1, 2) > 23 || number(zone, 4, 2) > 59)
      return std::nullopt;
  }
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  // The month range is tested before daysIn is called, which keeps its table index within bounds.
  // This refuses February 30, and also second 60, so leap seconds are not accepted.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || number(s, 11, 2) > 23 ||
      number(s, 14, 2) > 59 || number(s, 17, 2) > 59)
    return std::nullopt;
  auto t = core::ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// ---- Cell path trace

std::pair<std::string, std::string> pathTraceStatusWords(int status) {
  switch (status) {
    case api::PATH_TRACE_STATUS_CLEAR:
      return {"clear", "clear"};
    case api::PATH_TRACE_STATUS_BLOCKED:
      return {"blocked", "blocked"};
    case api::PATH_TRACE_STATUS_NOT_APPLICABLE:
      // The first word is display text and the second a class name. They differ only here, where
      // the class needs a hyphen because a space would split it in two.
      return {"not applicable", "not-applicable"};
    default:
      return {"unknown", "unknown"};
  }
}

pathTraceView fromRPCPathTrace(const api::TraceCellPathResponse* answer) {
  const api::TraceCellPathResponse& a = answer ? *answer : api::TraceCellPathResponse::default_instance();
  pathTraceView v;
  // An absent cell or network is passed on as null, so the converter can tell it from one that was
  // sent but is empty.
  v.Cell = fromRPCVM(a.has_cell() ? &a.cell() : nullptr);
  v.Network = fromRPCNetwork(a.has_network() ? &a.network() : nullptr);
  // The overall status is the one the answer states; it is not worked out from the steps below.
  std::tie(v.Status, v.StatusClass) = pathTraceStatusWords(a.status());
  v.Summary = a.summary();
  v.NonAtomic = a.non_atomic();
  v.ActiveProbe = a.active_probe();
  for (const auto& s : a.steps()) {
    pathTraceStepView step;
    step.Stage = s.stage();
    std::tie(step.Status, step.StatusClass) = pathTraceStatusWords(s.status());
    step.Summary = s.summary();
    step.Evidence = s.evidence();
    step.Explanation = s.explanation();
    v.Steps.push_back(std::move(step));
  }
  return v;
}

std::optional<uint32_t> parseTracePort(std::string_view text) {
  text = core::TrimSpace(text);
  // Blank input is valid and returns 0, meaning no port was given. Callers must tell that apart
  // from nullopt, which means the text was refused.
  if (text.empty()) return 0u;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit also prevents overflow: port is at most 65535 before the next
    // multiplication, so it cannot exceed 655359. "70000" is refused at its fifth digit, while
    // "00080" gives 80.
    if (port > 65535) return std::nullopt;
  }
  // A typed "0" or "000" is refused here, so a result of 0 can only come from blank input.
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace varnel::frontend
