// Why a Comb is in its state: one row per real observation, and one per thing that cannot be
// observed, each saying which it is.
#include <fmt/format.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/evidence.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;
using std::chrono::nanoseconds;

namespace {

// These words are compared as plain strings by the badge, summary and severity functions below. A
// state outside the four is treated as unknown, not as healthy.
constexpr const char* kHealthy = "observed_healthy";
constexpr const char* kFailed = "observed_failed";
constexpr const char* kNever = "never_observed";
constexpr const char* kNotApplicable = "not_applicable";

// Names a row by its Source, which gapCause builds as name plus "_gap". Renaming the
// "reconcile_phase" gap means changing this text too.
constexpr const char* kPhaseGapPointer =
    "no error text is recorded for this on the wire (see the reconcile_phase_gap row in this panel for the exact "
    "field that would carry it)";

// Zero becomes the 1970 epoch, so callers test for a positive value first or pass a known flag
// alongside.
evidenceTime fromUnix(int64_t s) { return evidenceTime(std::chrono::seconds(s)); }

// The freshness limit the health rule derived for this Comb (3x its reconcile interval), if any.
std::pair<nanoseconds, bool> freshnessLimit(const std::vector<health::Observation>& obs) {
  // Takes the first matching observation with a positive limit. A zero limit counts as not
  // derived, and the search goes on.
  for (const auto& o : obs) {
    if (o.Source == "reconciler_last_success" && o.FreshnessLimit > nanoseconds(0)) return {o.FreshnessLimit, true};
  }
  return {nanoseconds(0), false};
}

// Turns the reconciler's two timestamps into the row that describes its last tick.
// assessCombReconcileEvidence makes the judgement; this function only feeds it and words the
// result.
combCauseView reconcilerRow(const api::HostStatsResponse& own, nanoseconds limit, bool limitKnown, evidenceTime now) {
  // A timestamp of zero means the event was never seen. The epoch value is still passed along, but
  // the false flag keeps it from being read.
  const bool attemptKnown = own.last_reconcile_attempt_unix() > 0;
  const bool successKnown = own.last_reconcile_success_unix() > 0;
  combReconcileEvidence e = assessCombReconcileEvidence(
      own.reconcile_interval_seconds() != 0, attemptKnown, fromUnix(own.last_reconcile_attempt_unix()), successKnown,
      fromUnix(own.last_reconcile_success_unix()), limit, limitKnown, now);
  combCauseView row;
  row.Source = "reconciler_last_tick";
  row.State = e.State;
  row.Summary = reconcileTickSummary(e.State, e.Stale);
  row.Detail = e.Detail;
  // Stays empty when no tick supports the state, as with an unconfigured reconciler or one that
  // has never run.
  if (e.EvidenceKnown) row.ObservedAt = evidenceTimeText(e.EvidenceAt);
  row.ObservedAtKnown = e.EvidenceKnown;
  std::tie(row.Age, row.AgeSeconds) = ageFields(e.Age, e.Skewed);
  row.StaleNote = staleNote(e.Stale, e.Limit, e.LimitKnown);
  row.Stale = e.Stale;
  row.HasFreshness = limitKnown;
  std::tie(row.BadgeClass, row.BadgeLabel) = combCauseBadge(e.State, e.Stale);
  return row;
}

// One Cell as the resource rows see it.
struct cellRef {
  // combResourceCauses fills this by position, and all fields are strings, so a changed order
  // would still compile and put values in the wrong place. Kind is "vm" or "jail".
  std::string kind, id, name, phase, phaseError, image, network;
};

// A Cell without an id gets no link, as there is no page to point to.
void resourceFields(combCauseView& row, const cellRef& c) {
  row.ResourceKind = c.kind;
  row.ResourceID = c.id;
  row.ResourceName = c.name;
  if (!c.id.empty()) row.ResourceLink = (c.kind == "vm" ? "/vms/" : "/jails/") + pathSegment(c.id);
  row.RelatedRefs = relatedResourceRefs(c.image, c.network);
}

// Adds at most one row per Cell: a failure for phase=error, or a stalled transition when creating
// or deleting has outlived the freshness limit. Cells in other phases add nothing, so silence here
// means no recorded problem, not proof of health.
void appendCellRows(std::vector<combCauseView>& out, const cellRef& c, bool attemptKnown, evidenceTime attempt,
                    nanoseconds limit, bool limitKnown, evidenceTime now) {
  const std::string subject = summaryResource(c.kind, c.name, c.id);
  if (c.phase == "error") {
    // A blank stored error is replaced by a sentence saying so, so the failed row always has a
    // detail.
    std::string detail = core::TrimSpace(c.phaseError).empty()
                             ? std::string("the reconciler recorded phase=error for this resource but stored no error "
                                           "message: ") +
                                   kPhaseGapPointer
                             : c.phaseError;
    combCauseView row = newCombCause("reconcile_phase", kFailed, subject + " is in phase=error", detail, now);
    resourceFields(row, c);
    // Replaces the "just now" set by newCombCause: what is fresh is the read from raft, while the
    // error may have been written long before.
    row.Age = "read from raft just now";
    row.AgeSeconds = 0;
    row.HasFreshness = limitKnown;
    // The last attempt gives only an upper bound on when the error was written, and without any
    // attempt not even that is known.
    if (attemptKnown) {
      row.WrittenAtUnknown = "written during some reconcile tick at or before " + evidenceTimeText(attempt) +
                             "; the Raft field carries no per-error timestamp";
      if (limitKnown) {
        // Measured from the last attempt, not the last success, since a tick that failed still
        // shows the reconciler at work. With a limit of 90 seconds, an attempt 200 seconds ago
        // makes the error stale and one 60 seconds ago leaves it current.
        if (now - attempt > limit) {
          row.Stale = true;
          row.StaleNote = "this Comb has not been observed to reconcile since " + formatObservationAge(now - attempt) +
                          ", so this error may since have been resolved - no tick has confirmed or cleared it";
        } else {
          row.StaleNote =
              "the owning Comb reconciled within its own freshness limit, so this error is current as far as the "
              "evidence goes";
        }
      }
    } else {
      row.WrittenAtUnknown =
          "this Comb has never been observed to run a reconcile tick, so not even an upper bound on when this error "
          "was written is known";
    }
    out.push_back(std::move(row));
    return;
  }
  // A transition is normal while ticks continue, so all of these are needed: a transitional phase,
  // a known attempt, a known limit and an attempt older than that limit. Creating with a tick 20
  // seconds ago and a 90-second limit adds no row; with a tick 200 seconds ago it does.
  if ((c.phase == "creating" || c.phase == "deleting") && attemptKnown && limitKnown && now - attempt > limit) {
    const std::string age = formatObservationAge(now - attempt);
    combCauseView row = newCombCause(
        "reconcile_transition", kFailed,
        fmt::format("{} is still in phase={} with no recent reconcile tick", subject, c.phase),
        fmt::format("this resource is still in phase={} and this Comb has not been observed to reconcile for {}, so "
                    "nothing has advanced or failed it since - no error text has been recorded for it",
                    core::Quote(c.phase), age),
        now);
    resourceFields(row, c);
    row.WrittenAtUnknown =
        "this is not a recorded error: it is an absence of progress, derived from the phase and this Comb's last tick";
    // Always stale, because the row exists only when the last tick is already past the limit.
    row.Stale = true;
    row.StaleNote = "the backing observation is " + age + " old - there is no recent tick to confirm this resource is "
                    "still stuck";
    row.HasFreshness = true;
    out.push_back(std::move(row));
  }
}

// Orders rows for worstCombCause: failed 3, never observed 2, not applicable 1, healthy 0. An
// unfamiliar word ranks with never observed, so a new state cannot hide beneath a healthy row.
int severity(const combCauseState& s) {
  if (s == kFailed) return 3;
  if (s == kNotApplicable) return 1;
  if (s == kHealthy) return 0;
  return 2;  // never observed, and every word this front end does not know
}

}  // namespace

bool knownColonyMember(const std::string& nodeID, const api::StatusResponse& status) {
  // Rejected first because manager_node_id can itself be empty, and the next test would then
  // accept an empty id as a member.
  if (nodeID.empty()) return false;
  // The answering manager counts as a member even if the known list leaves it out.
  if (nodeID == status.manager_node_id()) return true;
  for (const auto& id : status.known_node_ids()) {
    if (id == nodeID) return true;
  }
  return false;
}

// Returns the CSS class and the label. Staleness changes the class only for healthy evidence,
// which drops from "ready" to "stale"; an old failure keeps the "error" class and says stale in
// its label alone.
std::pair<std::string, std::string> combCauseBadge(const combCauseState& state, bool stale) {
  if (state == kHealthy) {
    return stale ? std::pair<std::string, std::string>{"stale", "observed healthy (stale)"}
                 : std::pair<std::string, std::string>{"ready", "observed healthy"};
  }
  if (state == kFailed) return {"error", stale ? "observed failed (stale)" : "observed failed"};
  if (state == kNotApplicable) return {"not-applicable", "not applicable"};
  return {"unknown", "not observed"};
}

// The stronger wording needs three agreeing facts: the worst row is healthy, it is not stale, and
// the separate health rule also says healthy. The class is left as it was.
std::pair<std::string, std::string> combOverallBadge(const combCauseState& worst, bool stale,
                                                     const std::string& healthStatus) {
  auto badge = combCauseBadge(worst, stale);
  if (worst == kHealthy && !stale && healthStatus == health::kHealthy) badge.second = "evidence current";
  return badge;
}

std::string reconcileTickSummary(const combCauseState& state, bool stale) {
  if (state == kNever) return "no reconcile tick observed";
  if (state == kNotApplicable) return "no Reconciler configured";
  if (state == kFailed) return stale ? "last reconcile tick failed, and stale" : "last reconcile tick failed";
  if (state == kHealthy) return stale ? "last reconcile tick OK, but stale" : "last reconcile tick OK";
  return "reconcile state unknown";
}

// Works down a ladder where the first match wins: not configured, fresh success, fresh attempt,
// old success, old attempt, nothing seen. With a 90-second limit, a success 60 seconds ago and an
// attempt 20 seconds ago give healthy, because the fresh success is tested first. Move that
// success back to 200 seconds and the same attempt gives failed.
combReconcileEvidence assessCombReconcileEvidence(bool configured, bool attemptKnown, evidenceTime attempt,
                                                  bool successKnown, evidenceTime success, nanoseconds limit,
                                                  bool limitKnown, evidenceTime now) {
  combReconcileEvidence e;
  e.Limit = limit;
  e.LimitKnown = limitKnown;
  // A time in the future counts as fresh, as does any time when no limit is known, so nothing is
  // called stale without a limit to measure it by. An age exactly equal to the limit is still
  // fresh.
  auto fresh = [&](evidenceTime t) {
    const nanoseconds age = now - t;
    return age < nanoseconds(0) || !limitKnown || age <= limit;
  };
  // Records which timestamp the state rests on. It has to run before the stale details are worded,
  // since they quote the age it sets. A negative age means the clocks disagree and is flagged as
  // skewed.
  auto rest = [&](evidenceTime t) {
    e.EvidenceAt = t;
    e.EvidenceKnown = true;
    e.Age = now - t;
    e.Skewed = e.Age < nanoseconds(0);
  };
  if (!configured) {
    e.State = kNotApplicable;
    e.Detail =
        "this Comb's keeperd reports no Reconciler configured (reconcile_interval_seconds is 0), so no "
        "reconciliation was ever expected here - this is not a statement about the Comb's health";
    return e;
  }
  if (successKnown && fresh(success)) {
    e.State = kHealthy;
    rest(success);
    e.Detail = "this Comb's own reconciler completed a full tick with no error at this time";
    return e;
  }
  // Reaching this point means no fresh success exists, so a recent attempt shows a reconciler that
  // runs without finishing cleanly.
  if (attemptKnown && fresh(attempt)) {
    e.State = kFailed;
    rest(attempt);
    e.Detail =
        "this Comb's reconciler is ticking, but its most recent tick did not complete cleanly, and no later tick has "
        "succeeded - the tick's own error text is not carried on the wire (see the tick_reconcile_error_gap row in "
        "this panel for the exact field that would carry it)";
    return e;
  }
  // Both timestamps are now old or missing, and the later one decides. A success 300 seconds ago
  // with an attempt at the same second is a stale success; a success 500 seconds ago with an
  // attempt 300 seconds ago falls through to the stale failure below.
  if (successKnown && !(attemptKnown && attempt > success)) {
    e.State = kHealthy;
    rest(success);
    e.Stale = true;
    e.Detail = "the last successful reconcile tick this Comb reported was " + formatObservationAge(e.Age) +
               ", past its own freshness limit - this is a stale success, not a current one, and no tick has been "
               "observed since to update it";
    return e;
  }
  // Only attempts newer than the last success, or with no success at all, are left here.
  if (attemptKnown) {
    e.State = kFailed;
    rest(attempt);
    e.Stale = true;
    e.Detail = "the last reconcile attempt this Comb reported was " + formatObservationAge(e.Age) +
               ", past its own freshness limit - it has never completed cleanly since, and no tick has been observed "
               "since either, so whether it is still failing is genuinely unknown";
    return e;
  }
  // Neither timestamp is known, since a known one would have matched a branch above.
  e.State = kNever;
  e.Detail =
      "this Comb has a Reconciler configured but has never been observed to run a tick - no reconciliation evidence "
      "exists yet, which is not the same as healthy";
  return e;
}

// The seconds are truncated, so 90.7 seconds gives 90, and a skewed age gives 0 instead of a
// negative number. The text is still formatted from the original age, so the skew is not lost
// there.
std::pair<std::string, int64_t> ageFields(nanoseconds age, bool skewed) {
  int64_t seconds = 0;
  if (!skewed && age >= nanoseconds(0)) seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  return {formatObservationAge(age), seconds};
}

// Empty unless the evidence is stale and the limit is known. The limit is rounded to the nearest
// whole second for display only; comparisons use the exact value.
std::string staleNote(bool stale, nanoseconds limit, bool limitKnown) {
  if (!stale || !limitKnown) return "";
  const auto rounded = std::chrono::round<std::chrono::seconds>(limit);
  return "past this Comb's own " + core::FormatDuration(rounded) +
         " freshness limit (3x its own reconcile interval) - treat this as history, not as a current reading";
}

// Builds a row observed at this instant. Callers whose evidence is older overwrite the age and add
// stale or written-at notes afterwards.
combCauseView newCombCause(std::string source, combCauseState state, std::string summary, std::string detail,
                           evidenceTime now) {
  combCauseView row;
  row.Source = std::move(source);
  // The badge has to be computed before the state is moved into the row on the next line.
  std::tie(row.BadgeClass, row.BadgeLabel) = combCauseBadge(state, false);
  row.State = std::move(state);
  row.Summary = std::move(summary);
  row.Detail = std::move(detail);
  row.ObservedAt = evidenceTimeText(now);
  row.ObservedAtKnown = true;
  row.Age = "just now";
  return row;
}

// A gap is stored as never observed, which outranks healthy in severity. One gap is therefore
// enough to keep a Comb with a healthy tick from getting a healthy headline.
combCauseView gapCause(const std::string& name, evidenceTime now, std::string detail) {
  combCauseView row;
  row.Source = name + "_gap";
  row.State = kNever;
  row.BadgeClass = "unknown";
  row.BadgeLabel = "not observed";
  row.Summary = name + " gap: Varnel cannot currently observe this";
  row.Detail = std::move(detail);
  row.ObservedAt = evidenceTimeText(now);
  row.ObservedAtKnown = true;
  row.WrittenAtUnknown =
      "this row describes what Varnel cannot currently observe, not an observation of a fault - so there is no "
      "evidence age to quote for it";
  row.Age = "just now";
  return row;
}

// Only the first letter is raised, and only for ASCII: kind "vm", name "web" and id "42" give "Vm
// web (42)", or "Vm 42" without a name.
std::string summaryResource(const std::string& kind, const std::string& name, const std::string& id) {
  std::string k = kind;
  if (!k.empty() && k[0] >= 'a' && k[0] <= 'z') k[0] = static_cast<char>(k[0] - 'a' + 'A');
  return name.empty() ? fmt::format("{} {}", k, id) : fmt::format("{} {} ({})", k, name, id);
}

// Empty names are skipped. Jails pass both as empty and so have no references.
std::vector<std::string> relatedResourceRefs(const std::string& imageName, const std::string& networkID) {
  std::vector<std::string> refs;
  if (!imageName.empty())
    refs.push_back("image " + core::Quote(imageName) + " (no per-image page exists yet, so this is text, not a link)");
  if (!networkID.empty())
    refs.push_back("network " + core::Quote(networkID) +
                   " (no per-network page exists yet, so this is text, not a link)");
  return refs;
}

// Phases come from the index, not from the Comb's own stats, so failed Cells are listed even when
// own is null; only the timing notes are then lost. A null index yields no rows.
std::vector<combCauseView> combResourceCauses(const std::string& nodeID, const api::HostStatsResponse* own,
                                              const combCauseIndex* index, nanoseconds limit, bool limitKnown,
                                              evidenceTime now) {
  std::vector<combCauseView> out;
  if (index == nullptr) return out;
  const bool attemptKnown = own != nullptr && own->last_reconcile_attempt_unix() > 0;
  // The default time is a filler that appendCellRows never reads while attemptKnown is false.
  const evidenceTime attempt = attemptKnown ? fromUnix(own->last_reconcile_attempt_unix()) : evidenceTime{};
  for (const auto& vm : index->VMs) {
    // The index can hold Cells of other Combs, so each is matched by its node id.
    if (vm.NodeID != nodeID) continue;
    // A VM booted from a base image has no ISO; its image is then the base image.
    const std::string& image = vm.ISOName.empty() ? vm.BaseImageName : vm.ISOName;
    appendCellRows(out, {"vm", vm.ID, vm.Name, vm.Phase, vm.PhaseError, image, vm.NetworkID}, attemptKnown, attempt,
                   limit, limitKnown, now);
  }
  for (const auto& j : index->Jails) {
    if (j.NodeID != nodeID) continue;
    appendCellRows(out, {"jail", j.ID, j.Name, j.Phase, j.PhaseError, "", ""}, attemptKnown, attempt, limit,
                   limitKnown, now);
  }
  return out;
}

// Lists what could not be seen, so that missing rows are not taken for good news. Up to three of
// these gaps can share the reconcile_phase_gap source: VM list unread, jail list unread and no
// freshness limit. The source is therefore not a unique key.
std::vector<combCauseView> combEvidenceGaps(const api::HostStatsResponse* /*own*/, bool reconcilerFailed,
                                            const combCauseIndex* index,
                                            const std::vector<health::Observation>& healthObservations,
                                            evidenceTime now) {
  std::vector<combCauseView> out;
  if (reconcilerFailed) {
    out.push_back(gapCause(
        "tick_reconcile_error", now,
        "the reconciler's own tick-level error text (internal/cluster.Reconciler.RunOnce's firstErr, e.g. "
        "\"cluster: reconciling VM <id>: ...\") is returned to cmd/keeperd and discarded - no field on "
        "HostStatsResponse carries it, so this Comb's exact failing tick cannot be named here. It would require a "
        "new field on HostStatsResponse (last_reconcile_error / last_reconcile_error_unix) written from RunOnce in "
        "cmd/keeperd, or a new node-local GetLocalReconcileStatus RPC."));
  }
  // Without this row, an unreadable VM list would look the same as a list with no failed VMs.
  if (index != nullptr && !index->VMError.empty()) {
    out.push_back(gapCause("reconcile_phase", now,
                           "the VM list could not be read, so no VM on this Comb could be shown as failed or stuck: " +
                               index->VMError));
  }
  if (index != nullptr && !index->JailError.empty()) {
    out.push_back(gapCause(
        "reconcile_phase", now,
        "the jail list could not be read, so no jail on this Comb could be shown as failed or stuck: " +
            index->JailError));
  }
  // Repeats the lookup combCauses made, over the same observations, so this gap appears exactly
  // when the other rows were built without a limit.
  if (!freshnessLimit(healthObservations).second) {
    out.push_back(gapCause(
        "reconcile_phase", now,
        "no staleness threshold could be derived for this Comb: internal/health never computed a reconcile "
        "freshness limit (it stops at the first raft problem), so nothing here can be marked fresh or stale against "
        "one. Raft's VMDefinition.phase_error / JailDefinition.phase_error additionally carry no write timestamp of "
        "their own, so the only honest bound available is the owning Comb's last tick."));
  }
  return out;
}

// The strict comparison keeps the earliest row among equals, so the order in which combCauses adds
// rows decides the headline. A failed tick followed by a failed host subsystem gives the tick's
// summary.
worstCause worstCombCause(const std::vector<combCauseView>& rows) {
  // No rows at all is reported as never observed, because an empty list proves nothing about
  // health.
  if (rows.empty()) {
    return {kNever, false,
            "no cause was observed for this Comb, and no gap was reported either - read the observed signals above "
            "before treating that as healthy"};
  }
  const combCauseView* worst = &rows.front();
  for (const auto& r : rows) {
    if (severity(r.State) > severity(worst->State)) worst = &r;
  }
  return {worst->State, worst->Stale, worst->Summary};
}

// Takes the trimmed text before the first colon as the subsystem, so "disk: timed out" gives "the
// disk subsystem failed to report". With no colon, or nothing before it, the general sentence is
// used.
std::string hostSubsystemSummary(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view part = core::TrimSpace(text.substr(0, colon));
    if (!part.empty()) return "the " + std::string(part) + " subsystem failed to report";
  }
  return "a host subsystem failed to report";
}

// Collects rows in a fixed order: reachability, membership, the tick, host subsystems, Cells and
// then gaps. Gaps come last, so on equal severity an earlier row supplies the headline. The
// overall verdict is taken only once all rows are in.
combCausesResult combCauses(const std::string& nodeID, const std::string& localNodeID,
                            const api::StatusResponse* localStatus, const api::HostStatsResponse* own,
                            const core::Error& hostStatsErr, const combCauseIndex* index,
                            const std::vector<health::Observation>& healthObservations, evidenceTime now) {
  combCausesResult out;
  auto& rows = out.Causes;
  const auto [limit, limitKnown] = freshnessLimit(healthObservations);

  // A null own has several possible reasons, and the detail picks the most specific: a call error
  // first, then this being the local Comb, and otherwise the lack of peer forwarding.
  if (own == nullptr) {
    std::string detail;
    if (hostStatsErr) {
      detail = "this Comb's own keeperd could not be reached, so nothing about it could be observed: " +
               hostStatsErr.message();
    } else if (nodeID == localNodeID) {
      detail = kPhaseGapPointer;
    } else {
      detail =
          "this frontend has no peer forwarding configured, so it cannot observe any Comb other than the one it is "
          "colocated with - nothing about this Comb was actually read";
    }
    rows.push_back(newCombCause("manager_reachability", kNever, "this Comb's keeperd could not be read", detail, now));
  }
  // Absence from the list counts as a failure only while raft is reachable; otherwise the list
  // cannot show that the Comb was removed.
  if (localStatus != nullptr && localStatus->raft_reachable() && !knownColonyMember(nodeID, *localStatus)) {
    rows.push_back(newCombCause("raft_membership", kFailed, "this Comb is not in the current raft membership",
                                "the current raft membership does not contain this Comb, so it is not part of this "
                                "Colony - it cannot be holding any of the Colony's state",
                                now));
  }
  // An unread Comb also counts as failed here, but only to bring in the tick_reconcile_error gap;
  // it does not add a failed row.
  bool reconcilerFailed = own == nullptr;
  if (own != nullptr) {
    combCauseView tick = reconcilerRow(*own, limit, limitKnown, now);
    // Read before the row is moved into the list on the next line.
    reconcilerFailed = tick.State == kFailed;
    rows.push_back(std::move(tick));
    // Each reported error gets its own row, with a short summary and the full text as detail.
    for (const auto& e : own->errors()) {
      combCauseView row = newCombCause("host_subsystem", kFailed, hostSubsystemSummary(e), e, now);
      row.RelatedRefs = {
          "node-scoped: hoststats records which subsystem failed to report, not which resource it concerns, and not "
          "when it started"};
      rows.push_back(std::move(row));
    }
  }
  for (auto& r : combResourceCauses(nodeID, own, index, limit, limitKnown, now)) rows.push_back(std::move(r));
  for (auto& r : combEvidenceGaps(own, reconcilerFailed, index, healthObservations, now)) rows.push_back(std::move(r));
  worstCause w = worstCombCause(rows);
  out.Worst = w.State;
  out.Headline = w.Headline;
  out.WorstStale = w.Stale;
  return out;
}

}  // namespace varnel::frontend
