/*
 * Checks how evidence about one Comb's reconcile ticks, raft membership, host subsystems and
 * resources becomes rows of causes and a single worst state. The tests go from the reconcile
 * assessment alone, through the combined combCauses list, to the resource rows, the gap rows, the
 * severity pick and the badge and time wording. Times are given as seconds before one fixed
 * instant, which is passed in as the current time, so no result depends on the real clock. Row
 * order is part of what is checked, since many tests index into the list and headlines depend on
 * which row comes first.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence.h"

namespace varnel::frontend {
namespace {

using std::chrono::seconds;
// The zone test spells this instant out as 2026-07-01 10:00:00 UTC, and ownStats repeats the same
// number, so changing it means changing all three.
const evidenceTime kNow = evidenceTime(seconds(1782900000));
// Equals three times the 30 second interval most tests give ownStats, which is why the expected
// stale note can say both "1m30s" and "3x its own reconcile interval".
constexpr seconds kLimit{90};

const char* kFreshSuccess = "this Comb's own reconciler completed a full tick with no error at this time";

// The health rule's observation that carries the freshness limit, as it cites it.
std::vector<health::Observation> withLimit(std::chrono::nanoseconds limit = kLimit) {
  // Only the reconciler_last_success entry carries a limit. The membership entry leaves its own
  // empty, so a list holding just that entry yields no staleness threshold, as NoFreshnessLimit
  // relies on.
  return {{"raft_membership", kNow, {}, "voter", "raft member, suffrage=voter"},
          {"reconciler_last_success", kNow, limit, "succeeded", "last reconcile tick fully succeeded"}};
}

// Small negative offsets are real inputs here, meaning times in the future, so the "leave this
// field out" marker has to be a value no test would use as an offset.
constexpr int64_t kUnset = INT64_MIN;

// Offsets are seconds before the fixed instant: ownStats(30, 200, 500) means an attempt 200
// seconds ago and a success 500 seconds ago. The kUnset checks also keep INT64_MIN out of the
// subtraction, which would overflow.
rpc::v1::HostStatsResponse ownStats(uint32_t interval, int64_t attemptAgo, int64_t successAgo) {
  rpc::v1::HostStatsResponse s;
  s.set_reconcile_interval_seconds(interval);
  const int64_t now = 1782900000;
  if (attemptAgo != kUnset) s.set_last_reconcile_attempt_unix(now - attemptAgo);
  if (successAgo != kUnset) s.set_last_reconcile_success_unix(now - successAgo);
  return s;
}

// The rows pin the order of precedence under a 90 second limit. A success 60 seconds old wins over
// a newer failed attempt, and a fresh attempt wins over a stale success. When both are stale the
// later one decides: attempt 600 and success 500 give a stale healthy, attempt 200 and success 500
// give a stale failure dated by the attempt.
TEST(AssessReconcile, FirstMatchingCase) {
  struct Case {
    const char* name;
    bool configured, attemptKnown;
    int64_t attemptAgo;
    bool successKnown;
    int64_t successAgo;
    bool limitKnown;
    std::string state;
    bool stale;
    // Because -1 is taken as the marker, a future time in this column must be -2 or lower; the
    // last row uses -30.
    int64_t evidenceAgo;  // -1: no evidence time
  } cases[] = {
      {"no reconciler", false, true, 1, true, 1, true, "not_applicable", false, -1},
      {"fresh success beats a later failed attempt", true, true, 1, true, 60, true, "observed_healthy", false, 60},
      {"fresh attempt", true, true, 10, true, 500, true, "observed_failed", false, 10},
      {"stale success, no later attempt", true, true, 600, true, 500, true, "observed_healthy", true, 500},
      {"stale success and a later stale attempt", true, true, 200, true, 500, true, "observed_failed", true, 200},
      {"stale attempt only", true, true, 300, false, 0, true, "observed_failed", true, 300},
      {"nothing observed", true, false, 0, false, 0, true, "never_observed", false, -1},
      {"no limit: everything fresh", true, true, 100000, true, 90000, false, "observed_healthy", false, 90000},
      {"future success", true, false, 0, true, -30, true, "observed_healthy", false, -30},
  };
  for (const auto& c : cases) {
    // A row whose known flag is false still passes a real time, equal to the current instant when
    // its offset is 0. The "nothing observed" row therefore shows that the flag decides, not the
    // time.
    auto e = assessCombReconcileEvidence(c.configured, c.attemptKnown, kNow - seconds(c.attemptAgo), c.successKnown,
                                         kNow - seconds(c.successAgo), kLimit, c.limitKnown, kNow);
    EXPECT_EQ(e.State, c.state) << c.name;
    EXPECT_EQ(e.Stale, c.stale) << c.name;
    EXPECT_EQ(e.EvidenceKnown, c.evidenceAgo != -1) << c.name;
    // The raw age keeps its sign, so the future row expects -30 seconds here, whereas the cause
    // row built by combCauses shows 0 for such a time.
    if (c.evidenceAgo != -1) { EXPECT_EQ(e.Age, seconds(c.evidenceAgo)) << c.name; }
    EXPECT_EQ(e.Skewed, c.evidenceAgo < -1) << c.name;
    EXPECT_EQ(e.LimitKnown, c.limitKnown) << c.name;
  }
  // 500 seconds is 8 minutes 20 seconds and reads as "8m ago": the text drops the odd seconds.
  auto stale = assessCombReconcileEvidence(true, false, {}, true, kNow - seconds(500), kLimit, true, kNow);
  EXPECT_EQ(stale.Detail,
            "the last successful reconcile tick this Comb reported was 8m ago, past its own freshness limit - this is a "
            "stale success, not a current one, and no tick has been observed since to update it");
}

// Both times are past the limit and the attempt is the later one, so the row takes its state and
// its age of 200 seconds from the attempt, not from the success.
TEST(CombCauses, StaleFailureAfterAStaleSuccess) {
  auto own = ownStats(30, 200, 500);
  auto r = combCauses("c2", "c1", nullptr, &own, core::Error(), nullptr, withLimit(), kNow);
  ASSERT_FALSE(r.Causes.empty());
  const auto& tick = r.Causes[0];
  EXPECT_EQ(tick.Source, "reconciler_last_tick");
  EXPECT_EQ(tick.State, "observed_failed");
  EXPECT_TRUE(tick.Stale);
  EXPECT_EQ(tick.Summary, "last reconcile tick failed, and stale");
  EXPECT_EQ(tick.BadgeLabel, "observed failed (stale)");
  EXPECT_EQ(tick.StaleNote,
            "past this Comb's own 1m30s freshness limit (3x its own reconcile interval) - treat this as history, not "
            "as a current reading");
  EXPECT_EQ(tick.AgeSeconds, 200);
  EXPECT_EQ(tick.Age, "3m ago");
  EXPECT_TRUE(tick.HasFreshness);
  // A failed tick brings the tick-error gap.
  EXPECT_EQ(r.Causes.back().Source, "tick_reconcile_error_gap");
  // The gap row at the end of the list is never_observed, yet the failed tick still supplies the
  // worst state and headline, so severity counts before position.
  EXPECT_EQ(r.Worst, "observed_failed");
  EXPECT_EQ(r.Headline, "last reconcile tick failed, and stale");
  EXPECT_TRUE(r.WorstStale);
}

TEST(CombCauses, FreshSuccessWithALaterFailedAttempt) {
  auto own = ownStats(30, 5, 60);
  auto r = combCauses("c2", "c1", nullptr, &own, core::Error(), nullptr, withLimit(), kNow);
  // A list of exactly one shows that the attempt 5 seconds ago adds neither a failure row nor a
  // tick-error gap while the success, 60 seconds old, is within the limit.
  ASSERT_EQ(r.Causes.size(), 1u);
  EXPECT_EQ(r.Causes[0].State, "observed_healthy");
  EXPECT_FALSE(r.Causes[0].Stale);
  EXPECT_EQ(r.Causes[0].Detail, kFreshSuccess);
  EXPECT_EQ(r.Causes[0].BadgeClass, "ready");
  EXPECT_EQ(r.Worst, "observed_healthy");
}

TEST(CombCauses, FutureTimeCountsAsFresh) {
  // The success lies 40 seconds ahead of the current time. It stays healthy, its age in seconds is
  // held at 0, and the text explains the clock difference instead of giving a negative age.
  auto own = ownStats(30, kUnset, -40);
  auto r = combCauses("c2", "c1", nullptr, &own, core::Error(), nullptr, withLimit(), kNow);
  EXPECT_EQ(r.Causes[0].State, "observed_healthy");
  EXPECT_EQ(r.Causes[0].AgeSeconds, 0);
  EXPECT_EQ(r.Causes[0].Age, "unknown (this Comb's clock is ahead of this frontend's)");
  EXPECT_FALSE(r.Causes[0].ClockSkewed);
}

TEST(CombCauses, NoFreshnessLimit) {
  auto own = ownStats(30, 100000, 100000);
  // Without a reconciler_last_success entry there is no limit to compare with, so even a success
  // 100000 seconds old, more than a day, is not called stale. The missing threshold is reported as
  // a gap row of its own.
  std::vector<health::Observation> early = {{"raft_membership", kNow, {}, "unobserved", "x"}};
  auto r = combCauses("c2", "c1", nullptr, &own, core::Error(), nullptr, early, kNow);
  ASSERT_EQ(r.Causes.size(), 2u);
  EXPECT_EQ(r.Causes[0].State, "observed_healthy");
  EXPECT_FALSE(r.Causes[0].Stale);
  EXPECT_FALSE(r.Causes[0].HasFreshness);
  EXPECT_EQ(r.Causes[0].StaleNote, "");
  EXPECT_EQ(r.Causes[1].Source, "reconcile_phase_gap");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is left free.
  EXPECT_EQ(r.Causes[1].Detail.rfind("no staleness threshold could be derived for this Comb: ", 0), 0u);
}

TEST(CombCauses, NoReconcilerConfigured) {
  auto own = ownStats(0, kUnset, kUnset);
  // The entry is present but its limit is zero, which still leads to the threshold gap, as a
  // wholly absent entry does.
  std::vector<health::Observation> obs = {
      {"reconciler_last_success", {}, {}, "not_applicable", "this node has no Reconciler configured"}};
  auto r = combCauses("c2", "c1", nullptr, &own, core::Error(), nullptr, obs, kNow);
  ASSERT_EQ(r.Causes.size(), 2u);
  EXPECT_EQ(r.Causes[0].State, "not_applicable");
  EXPECT_EQ(r.Causes[0].BadgeClass, "not-applicable");
  EXPECT_EQ(r.Causes[0].Summary, "no Reconciler configured");
  EXPECT_FALSE(r.Causes[0].ObservedAtKnown);
  EXPECT_EQ(r.Causes[1].Source, "reconcile_phase_gap");  // no tick-error gap, only the threshold one
  // A gap outranks not_applicable, so the headline comes from the second row.
  EXPECT_EQ(r.Worst, "never_observed");
  EXPECT_EQ(r.Headline, "reconcile_phase gap: Varnel cannot currently observe this");
}

TEST(CombCauses, ManagerReachabilityRows) {
  auto failed = combCauses("c3", "c1", nullptr, nullptr, core::Error::New("connection refused"), nullptr, withLimit(),
                           kNow);
  // An assertion that stops the test is needed before the rows are indexed, since reading past the
  // end of the vector would be undefined.
  ASSERT_GE(failed.Causes.size(), 2u);
  EXPECT_EQ(failed.Causes[0].Source, "manager_reachability");
  EXPECT_EQ(failed.Causes[0].State, "never_observed");
  EXPECT_EQ(failed.Causes[0].Summary, "this Comb's keeperd could not be read");
  EXPECT_EQ(failed.Causes[0].Detail,
            "this Comb's own keeperd could not be reached, so nothing about it could be observed: connection refused");
  EXPECT_EQ(failed.Causes[1].Source, "tick_reconcile_error_gap");

  // With null stats and no error, the two ids choose the explanation: equal ids give the general
  // "no error text" wording, and different ids give the one about peer forwarding.
  auto self = combCauses("c1", "c1", nullptr, nullptr, core::Error(), nullptr, withLimit(), kNow);
  EXPECT_EQ(self.Causes[0].Detail,
            "no error text is recorded for this on the wire (see the reconcile_phase_gap row in this panel for the "
            "exact field that would carry it)");
  auto noPeers = combCauses("c2", "c1", nullptr, nullptr, core::Error(), nullptr, withLimit(), kNow);
  EXPECT_EQ(noPeers.Causes[0].Detail.rfind("this frontend has no peer forwarding configured", 0), 0u);
}

// The known ids hold only c1, so c9 counts as removed or never joined and fails although its ticks
// are fresh. Once raft is marked unreachable the same list proves nothing, and the first row is
// the tick again.
TEST(CombCauses, NotAMember) {
  rpc::v1::StatusResponse status;
  status.set_raft_reachable(true);
  status.set_manager_node_id("c1");
  status.add_known_node_ids("c1");
  auto own = ownStats(30, 5, 5);
  auto r = combCauses("c9", "c1", &status, &own, core::Error(), nullptr, withLimit(), kNow);
  EXPECT_EQ(r.Causes[0].Source, "raft_membership");
  EXPECT_EQ(r.Causes[0].State, "observed_failed");
  EXPECT_EQ(r.Worst, "observed_failed");
  status.set_raft_reachable(false);
  EXPECT_EQ(combCauses("c9", "c1", &status, &own, core::Error(), nullptr, withLimit(), kNow).Causes[0].Source,
            "reconciler_last_tick");
}

TEST(CombCauses, HostSubsystemRows) {
  auto own = ownStats(30, 5, 5);
  // The word before the first colon names the subsystem. Text with no colon, or with only blanks
  // before it, falls back to the general summary, while the full message is kept as the detail.
  own.add_errors("zfs: zpool list: exit status 1");
  own.add_errors("no colon here");
  own.add_errors(" : empty before the colon");
  auto r = combCauses("c2", "c1", nullptr, &own, core::Error(), nullptr, withLimit(), kNow);
  ASSERT_EQ(r.Causes.size(), 4u);
  EXPECT_EQ(r.Causes[1].Summary, "the zfs subsystem failed to report");
  EXPECT_EQ(r.Causes[1].Detail, "zfs: zpool list: exit status 1");
  EXPECT_EQ(r.Causes[1].RelatedRefs.size(), 1u);
  EXPECT_EQ(r.Causes[2].Summary, "a host subsystem failed to report");
  EXPECT_EQ(r.Causes[3].Summary, "a host subsystem failed to report");
  // Three rows have failed equally, and the first of them gives the headline.
  EXPECT_EQ(r.Headline, "the zfs subsystem failed to report");
}

// Holds one resource for each outcome on c2: a VM in error, a jail being deleted and a ready jail,
// plus the same failed VM on c3 that must be filtered out. The copies are taken after the shared
// fields are set, so the order of these lines matters.
combCauseIndex cells() {
  combCauseIndex idx;
  VMView blank;
  blank.ID = "v/1";
  blank.Name = "web";
  blank.NodeID = "c2";
  blank.Phase = "error";
  // Blanks alone must count as no message, so the row falls back to the explanatory detail.
  blank.PhaseError = "  \t ";
  blank.ISOName = "freebsd.iso";
  blank.NetworkID = "lan";
  VMView elsewhere = blank;
  elsewhere.ID = "v2";
  elsewhere.NodeID = "c3";
  JailView deleting;
  deleting.ID = "j1";
  deleting.NodeID = "c2";
  deleting.Phase = "deleting";
  JailView ready = deleting;
  ready.ID = "j2";
  ready.Phase = "ready";
  idx.VMs = {blank, elsewhere};
  idx.Jails = {deleting, ready};
  return idx;
}

TEST(CombResourceCauses, PhaseErrorAndStuckTransition) {
  auto idx = cells();
  // A last tick 600 seconds ago is beyond the 90 second limit, which is what turns the deleting
  // jail into a stuck transition. The VM in error gets a row either way, and the tick age only
  // changes its stale flag and note.
  auto old = ownStats(30, 600, 600);
  auto rows = combResourceCauses("c2", &old, &idx, kLimit, true, kNow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Source, "reconcile_phase");
  EXPECT_EQ(rows[0].Summary, "Vm web (v/1) is in phase=error");
  EXPECT_EQ(rows[0].Detail,
            "the reconciler recorded phase=error for this resource but stored no error message: no error text is "
            "recorded for this on the wire (see the reconcile_phase_gap row in this panel for the exact field that "
            "would carry it)");
  // The slash in the id is escaped; left as it is, it would split the id into two path segments.
  EXPECT_EQ(rows[0].ResourceLink, "/vms/v%2F1");
  EXPECT_EQ(rows[0].RelatedRefs,
            (std::vector<std::string>{"image \"freebsd.iso\" (no per-image page exists yet, so this is text, not a link)",
                                      "network \"lan\" (no per-network page exists yet, so this is text, not a link)"}));
  EXPECT_EQ(rows[0].Age, "read from raft just now");
  EXPECT_TRUE(rows[0].Stale);
  EXPECT_EQ(rows[0].BadgeClass, "error");
  EXPECT_EQ(rows[0].BadgeLabel, "observed failed");
  EXPECT_EQ(rows[0].StaleNote.rfind("this Comb has not been observed to reconcile since 10m ago", 0), 0u);
  EXPECT_EQ(rows[1].Source, "reconcile_transition");
  EXPECT_EQ(rows[1].Summary, "Jail j1 is still in phase=deleting with no recent reconcile tick");
  EXPECT_EQ(rows[1].Detail,
            "this resource is still in phase=\"deleting\" and this Comb has not been observed to reconcile for 10m "
            "ago, so nothing has advanced or failed it since - no error text has been recorded for it");
  EXPECT_TRUE(rows[1].Stale);
  EXPECT_EQ(rows[1].ResourceLink, "/jails/j1");

  auto recent = ownStats(30, 10, 10);
  rows = combResourceCauses("c2", &recent, &idx, kLimit, true, kNow);
  ASSERT_EQ(rows.size(), 1u);  // the deleting jail within the limit: no row
  EXPECT_FALSE(rows[0].Stale);
  EXPECT_EQ(rows[0].StaleNote,
            "the owning Comb reconciled within its own freshness limit, so this error is current as far as the "
            "evidence goes");
  // Without stats there is no tick time to measure a stuck transition against, so the deleting
  // jail gets no row, and the error row says that its time of writing has no known bound.
  rows = combResourceCauses("c2", nullptr, &idx, kLimit, true, kNow);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].WrittenAtUnknown,
            "this Comb has never been observed to run a reconcile tick, so not even an upper bound on when this error "
            "was written is known");
  EXPECT_TRUE(combResourceCauses("c2", &recent, nullptr, kLimit, true, kNow).empty());
}

TEST(CombEvidenceGaps, FailedListsEachShow) {
  combCauseIndex idx;
  idx.VMError = "rpc error: code = Unavailable";
  idx.JailError = "raft: no leader";
  // The limit is present, so no threshold gap appears; the three rows are the tick-error gap
  // followed by one for each list that failed to load, VMs before jails.
  auto gaps = combEvidenceGaps(nullptr, true, &idx, withLimit(), kNow);
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].Source, "tick_reconcile_error_gap");
  EXPECT_EQ(gaps[1].Detail,
            "the VM list could not be read, so no VM on this Comb could be shown as failed or stuck: rpc error: code = "
            "Unavailable");
  EXPECT_EQ(gaps[2].Detail,
            "the jail list could not be read, so no jail on this Comb could be shown as failed or stuck: raft: no "
            "leader");
  for (const auto& g : gaps) {
    EXPECT_EQ(g.State, "never_observed");
    EXPECT_EQ(g.BadgeClass, "unknown");
    EXPECT_EQ(g.BadgeLabel, "not observed");
    EXPECT_EQ(g.Age, "just now");
  }
}

TEST(WorstCombCause, SeverityAndOrder) {
  auto now = kNow;
  std::vector<combCauseView> rows = {gapCause("reconcile_phase", now, "a"), gapCause("tick_reconcile_error", now, "b"),
                                     newCombCause("reconcile_phase", "observed_failed", "Vm x is in phase=error", "e", now)};
  auto w = worstCombCause(rows);
  EXPECT_EQ(w.State, "observed_failed");
  EXPECT_EQ(w.Headline, "Vm x is in phase=error");
  // With the failure gone, two rows of equal severity remain and the earlier one wins.
  rows.pop_back();
  EXPECT_EQ(worstCombCause(rows).Headline, "reconcile_phase gap: Varnel cannot currently observe this");
  // A state word outside the known set still ranks above not_applicable, so it is not hidden
  // behind a harmless row, and it gets the "unknown" badge class.
  auto odd = newCombCause("s", "weird", "odd word", "", now);
  auto na = newCombCause("s", "not_applicable", "na", "", now);
  EXPECT_EQ(worstCombCause({na, odd}).Headline, "odd word");
  EXPECT_EQ(odd.BadgeClass, "unknown");
  // An empty list must not read as healthy, so it yields never_observed with its own headline.
  auto empty = worstCombCause({});
  EXPECT_EQ(empty.State, "never_observed");
  EXPECT_FALSE(empty.Stale);
  EXPECT_EQ(empty.Headline,
            "no cause was observed for this Comb, and no gap was reported either - read the observed signals above "
            "before treating that as healthy");
}

// Staleness alters only the observed states. A healthy badge changes both class and label, a
// failed one keeps the "error" class and changes just its label, and the other two ignore the
// flag.
TEST(CombCauseBadge, Words) {
  EXPECT_EQ(combCauseBadge("observed_healthy", false), (std::pair<std::string, std::string>{"ready", "observed healthy"}));
  EXPECT_EQ(combCauseBadge("observed_healthy", true),
            (std::pair<std::string, std::string>{"stale", "observed healthy (stale)"}));
  EXPECT_EQ(combCauseBadge("observed_failed", true),
            (std::pair<std::string, std::string>{"error", "observed failed (stale)"}));
  EXPECT_EQ(combCauseBadge("not_applicable", true),
            (std::pair<std::string, std::string>{"not-applicable", "not applicable"}));
  EXPECT_EQ(combCauseBadge("never_observed", true), (std::pair<std::string, std::string>{"unknown", "not observed"}));
  // 90.4 seconds prints as 1m30s, so fractions of a second do not reach the note. The note is
  // empty unless the evidence is stale and the limit is known.
  EXPECT_NE(staleNote(true, std::chrono::milliseconds(90400), true).find("own 1m30s freshness"), std::string::npos);
  EXPECT_EQ(staleNote(true, kLimit, false), "");
  EXPECT_EQ(staleNote(false, kLimit, true), "");
  // With no name the id stands alone, without the parentheses seen in "Vm web (v/1)".
  EXPECT_EQ(summaryResource("jail", "", "j1"), "Jail j1");
  EXPECT_EQ(relatedResourceRefs("", ""), std::vector<std::string>{});
}

// Times read in the front end's zone, with the zone's abbreviation, in a zone with summer time too.
TEST(EvidenceTime, LocalZone) {
  // TZ belongs to the whole process, so it has to be put back for later tests. The value is copied
  // because setenv may invalidate the pointer from getenv; afterwards the pointer is only compared
  // with null.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(evidenceTimeText(kNow), "2026-07-01 10:00:00 UTC");
  EXPECT_EQ(newCombCause("s", "observed_failed", "", "", kNow).ObservedAt, "2026-07-01 10:00:00 UTC");
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // In this POSIX zone string the sign is reversed, so "CET-1" is one hour ahead of UTC, and
  // summer time adds another: 10:00 UTC becomes 12:00. Going back 180 days lands on 2 January,
  // outside summer time, hence 11:00 CET.
  EXPECT_EQ(evidenceTimeText(kNow), "2026-07-01 12:00:00 CEST");
  EXPECT_EQ(evidenceTimeText(kNow - std::chrono::hours(24 * 180)), "2026-01-02 11:00:00 CET");
  // An unset TZ is removed again rather than set to an empty string, which is a different setting.
  // The checks above are EXPECT and not ASSERT, so a mismatch does not return before this line.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace varnel::frontend
