/*
 * Exercises the display rules of the update, assumption, claim and path trace pages by feeding
 * them hand-built records and comparing the texts, classes and flags that come back. The
 * conversion tests reuse one record and overwrite its fields between checks, so a later
 * expectation can depend on values set earlier in the same test. Long sentences are often matched
 * by prefix and times by shape, because the rest of the text depends on wording or on the local
 * zone. The last test is the one that starts threads and really waits, as it lets a simulated peer
 * run into its time limit.
 */
#include "internal/frontend/update_views.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "api/rpc/manager.pb.h"

namespace varnel::frontend {
namespace {

namespace cu = ::varnel::colonyupdate;
using namespace std::chrono_literals;

// Builds an evidence row with just the fields the row rules are tested on. The defaults describe a
// reachable, healthy Comb that does not lead, so a call spells out only what differs.
clusterNodeView comb(const std::string& id, bool reachable, std::string health = "healthy", bool leader = false) {
  clusterNodeView e;
  e.NodeID = id;
  e.Reachable = reachable;
  e.HealthStatus = std::move(health);
  e.IsColonyLeader = leader;
  return e;
}

// A finished, observed reading with no target and no nominated Comb. Tests add those fields to
// steer the row rules; left as it is, it yields "no Comb is on offer right now".
cu::State observed(std::string phase = "confirmed-complete") {
  cu::State s;
  s.Observed = true;
  s.Phase = std::move(phase);
  s.Detail = "the last update finished";
  return s;
}

// Counts the rows whose control is enabled; each true CanUpdate adds 1.
int enabled(const std::vector<colonyUpdateCombView>& rows) {
  int n = 0;
  for (const auto& r : rows) n += r.CanUpdate;
  return n;
}

// The last two cases pin the fallback: matching is case-sensitive, so "Failed" is not "failed",
// and it and the empty word both read as "Unobserved" with class "stale".
TEST(ColonyUpdateViews, OutcomeTable) {
  struct Case {
    const char *word, *label, *cls;
  } cases[] = {{"in-progress", "In progress", "degraded"}, {"confirmed-complete", "Confirmed complete", "ready"},
               {"failed", "Failed", "error"},            {"blocked", "Blocked", "stopped"},
               {"unknown", "Unknown", "unknown"},        {"unobserved", "Unobserved", "stale"},
               {"Failed", "Unobserved", "stale"},        {"", "Unobserved", "stale"}};
  for (const auto& c : cases) {
    EXPECT_EQ(colonyUpdateOutcomeLabel(c.word), c.label) << c.word;
    EXPECT_EQ(colonyUpdateOutcomeClass(c.word), c.cls) << c.word;
  }
}

TEST(ColonyUpdateViews, StepDetailAndTime) {
  // The empty braces give the clock's zero time, which counts as "no time": the flag stays false
  // and the text stays empty instead of showing 1970. A failed step without a detail gets a stock
  // sentence pointing at the evidence.
  auto none = colonyUpdateStepViewFrom("drain", "failed", "", "exit 3", {});
  EXPECT_EQ(none.Detail, "no reason was recorded for this outcome; the evidence below is what the system reported");
  EXPECT_FALSE(none.HasObservedAt);
  EXPECT_EQ(none.ObservedAt, "");
  auto kept = colonyUpdateStepViewFrom("drain", "failed", "drain refused", "exit 3",
                                       std::chrono::system_clock::from_time_t(1800000000));
  EXPECT_EQ(kept.Detail, "drain refused");
  EXPECT_TRUE(kept.HasObservedAt);
  // Only the shape is checked, since hour and zone name depend on the zone of the machine running
  // the test.
  EXPECT_TRUE(std::regex_match(kept.ObservedAt, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \S+)")))
      << kept.ObservedAt;
  // The stock sentence is not given for just any outcome: with "ok", which is not in the outcome
  // table, an empty detail stays empty.
  EXPECT_EQ(colonyUpdateStepViewFrom("x", "ok", "", "", {}).Detail, "");
}

TEST(ColonyUpdateViews, StateViewHeadlinesAndContradiction) {
  cu::Inert inert;
  auto unobserved = colonyUpdateStateViewFrom(*inert.ColonyUpdateState(core::Context::Background()));
  EXPECT_EQ(unobserved.PhaseLabel, "Unobserved");
  EXPECT_EQ(unobserved.PhaseClass, "stale");
  EXPECT_EQ(unobserved.EnforcedHeadline,
            "No Colony update system is attached, so nothing here is enforced and nothing here can start an update.");
  // In progress but naming no target: this must read as a contradiction and not as in flight.
  // BackendEnforced is set as well, so the same reading also checks the enforced headline.
  cu::State s = observed("in-progress");
  s.BackendEnforced = true;
  auto noTarget = colonyUpdateStateViewFrom(s);
  EXPECT_FALSE(noTarget.InFlight);
  EXPECT_NE(noTarget.Contradiction.find("names no Comb"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // tail of the sentence is left free.
  EXPECT_EQ(noTarget.EnforcedHeadline.rfind("Colony-wide single-flight is enforced by the server", 0), 0u);
  // Naming a target is all it takes to turn the same reading from contradictory to in flight,
  // while clearing BackendEnforced switches the headline on its own.
  s.TargetNodeID = "c2";
  s.BackendEnforced = false;
  auto target = colonyUpdateStateViewFrom(s);
  EXPECT_TRUE(target.InFlight);
  EXPECT_TRUE(target.Contradiction.empty());
  EXPECT_EQ(target.EnforcedHeadline.rfind("This update system does not report", 0), 0u);
  auto unread = colonyUpdateUnreadableState("timed out");
  EXPECT_FALSE(unread.Observed);
  EXPECT_EQ(unread.Phase, "unobserved");
  EXPECT_EQ(unread.Detail,
            "the Colony update system could not be read: timed out. Nothing below describes a real update state");
}

// The eight rules in order over scripted readings: never two controls enabled.
TEST(ColonyUpdateViews, RowRulesFirstMatchAndNeverTwoEnabled) {
  // One leader, one follower and one unreachable Comb. The unreachable c3 shows which rule wins
  // when a row is both not on offer and not answering.
  const std::vector<clusterNodeView> combs = {comb("c1", true, "healthy", true), comb("c2", true),
                                              comb("c3", false, "unknown")};
  struct Case {
    const char* name;
    bool mayStart;
    cu::State state;
    std::vector<std::string> reasonStarts;  // per row; "" = enabled
  };
  cu::State offerC2 = observed();
  offerC2.NominatedNodeID = "c2";
  cu::State offerC3 = observed();
  offerC3.NominatedNodeID = "c3";
  // c2 is nominated here although c1 is being updated, and likewise in the contradictory reading
  // below. Both must still disable c2, which proves that these rules are checked before the offer.
  cu::State flight = observed("in-progress");
  flight.TargetNodeID = "c1";
  flight.NominatedNodeID = "c2";
  cu::State contradiction = observed("in-progress");
  contradiction.NominatedNodeID = "c2";
  cu::State noneOffered = observed();
  noneOffered.NominatedDetail = "every Comb is current";
  cu::State noneOfferedBare = observed();
  const std::string anotherOffered = "the update system is offering c2 right now. Which Comb goes first is derived";
  // The cases follow rule order. "viewer" uses the reading that would enable c2, so the role must
  // win over the offer. With c2 on offer, the unreachable c3 is told about the offer and not about
  // its silence; only when c3 itself is on offer does reachability decide, and then no row is
  // enabled.
  std::vector<Case> cases = {
      {"viewer", false, offerC2, {"your role does not permit", "your role does not permit", "your role does not permit"}},
      {"unobserved", true, colonyUpdateUnreadableState("x"),
       {"no Colony update system is attached, so this control would do nothing",
        "no Colony update system is attached, so this control would do nothing",
        "no Colony update system is attached, so this control would do nothing"}},
      {"contradiction", true, contradiction,
       {"the update system's own reading is inconsistent", "the update system's own reading is inconsistent",
        "the update system's own reading is inconsistent"}},
      {"in flight", true, flight,
       {"another Comb is being updated right now", "another Comb is being updated right now",
        "another Comb is being updated right now"}},
      {"none offered", true, noneOffered,
       {"no Comb is on offer right now: every Comb is current", "no Comb is on offer right now: every Comb is current",
        "no Comb is on offer right now: every Comb is current"}},
      {"none offered bare", true, noneOfferedBare,
       {"no Comb is on offer right now: the update system is offering no Comb to update right now",
        "no Comb is on offer right now: the update system", "no Comb is on offer right now: the update system"}},
      {"offer c2", true, offerC2, {anotherOffered, "", anotherOffered}},
      {"offer unreachable c3", true, offerC3,
       {"the update system is offering c3", "the update system is offering c3",
        "this Comb's keeperd did not answer a moment ago"}},
  };
  for (const auto& c : cases) {
    auto rows = colonyUpdateCombRows(combs, c.mayStart, c.state);
    ASSERT_EQ(rows.size(), 3u) << c.name;
    EXPECT_LE(enabled(rows), 1) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The empty entry needs its own branch: as a prefix it would match any reason, so the check
      // below would pass for a disabled row too.
      if (c.reasonStarts[i].empty()) {
        EXPECT_TRUE(rows[i].CanUpdate) << c.name << " " << i;
        EXPECT_EQ(rows[i].DisabledReason, "") << c.name;
      } else {
        EXPECT_FALSE(rows[i].CanUpdate) << c.name << " " << i;
        EXPECT_EQ(rows[i].DisabledReason.rfind(c.reasonStarts[i], 0), 0u) << c.name << " " << i << ": "
                                                                           << rows[i].DisabledReason;
      }
    }
  }
}

TEST(ColonyUpdateViews, RowLabelsAndUpdateState) {
  // c3 and c4 are both unreachable and differ in their health word, so the differing role labels
  // below show that the label follows HealthStatus: "stale" gives "Role unobserved", "degraded"
  // gives "Not observed as a voter".
  const std::vector<clusterNodeView> combs = {comb("c1", true, "healthy", true), comb("c2", true),
                                              comb("c3", false, "stale"), comb("c4", false, "degraded")};
  auto inert = colonyUpdateCombRows(combs, true, *cu::Inert().ColonyUpdateState(core::Context::Background()));
  EXPECT_EQ(inert[0].RoleLabel, "Leader");
  EXPECT_EQ(inert[1].RoleLabel, "Follower");
  EXPECT_EQ(inert[2].RoleLabel, "Role unobserved");
  EXPECT_EQ(inert[3].RoleLabel, "Not observed as a voter");
  for (const auto& r : inert) {
    EXPECT_EQ(r.UpdateLabel, "Unobserved");
    EXPECT_EQ(r.UpdateClass, "stale");
    EXPECT_EQ(r.UpdateDetail, "no Colony update system is attached, so this Comb's update state cannot be read");
    EXPECT_FALSE(r.IsTarget);
  }
  // Only the target's row takes over the phase and detail of the reading. c1 is not the target and
  // shows "No update recorded" even while c2 is in progress.
  cu::State flight = observed("in-progress");
  flight.TargetNodeID = "c2";
  flight.Detail = "restarting tallyd on c2";
  auto rows = colonyUpdateCombRows(combs, true, flight);
  EXPECT_TRUE(rows[1].IsTarget);
  EXPECT_EQ(rows[1].UpdateLabel, "In progress");
  EXPECT_EQ(rows[1].UpdateClass, "degraded");
  EXPECT_EQ(rows[1].UpdateDetail, "restarting tallyd on c2");
  EXPECT_FALSE(rows[1].CanUpdate);
  EXPECT_EQ(rows[0].UpdateLabel, "No update recorded");
  // A target named while the reading is unobserved marks no row.
  flight.Observed = false;
  for (const auto& r : colonyUpdateCombRows(combs, true, flight)) EXPECT_FALSE(r.IsTarget);
}

TEST(AssumptionViews, ConversionTables) {
  rpc::v1::AssumptionResult r;
  // Kinds 0 to 5 index the label list directly; 99 lies outside it and must fall back to
  // "unspecified", the same text as 0.
  for (int kind : {0, 1, 2, 3, 4, 5, 99}) {
    r.mutable_key()->set_kind(static_cast<rpc::v1::AssumptionKind>(kind));
    static const char* labels[] = {"unspecified", "peer manager RPC succeeded", "peer security path accepted",
                                   "NAT uplink owns default route", "replica has bhyve configured",
                                   "replica's network bridge is up"};
    EXPECT_EQ(fromRPCAssumptionResult(&r).Kind, kind < 6 ? labels[kind] : "unspecified") << kind;
  }
  // Unlike the kind, an unrecognized subject kind such as 7 reads as empty text, just as 0 does.
  for (auto [value, word] : {std::pair{0, ""}, {1, "node"}, {2, "vm"}, {3, "jail"}, {7, ""}}) {
    r.mutable_key()->set_subject_kind(static_cast<rpc::v1::AssumptionSubjectKind>(value));
    EXPECT_EQ(fromRPCAssumptionResult(&r).SubjectKind, word) << value;
  }
  // Values 0, 3 and 9 all read as "unknown", so an unrecognized number can never pass for "true".
  // Both status fields are set to the same value because they share one set of words.
  for (auto [value, word] : {std::pair{0, "unknown"}, {1, "true"}, {2, "false"}, {3, "unknown"}, {4, "not_applicable"},
                             {9, "unknown"}}) {
    r.set_status(static_cast<rpc::v1::AssumptionStatus>(value));
    r.set_observed_status(static_cast<rpc::v1::AssumptionStatus>(value));
    EXPECT_EQ(fromRPCAssumptionResult(&r).Status, word) << value;
    EXPECT_EQ(fromRPCAssumptionResult(&r).ObservedStatus, word) << value;
  }
  auto empty = fromRPCAssumptionResult(nullptr);
  EXPECT_EQ(empty.Kind, "unspecified");
  EXPECT_EQ(empty.Status, "unknown");
  EXPECT_FALSE(empty.LastObservedAt.empty());  // the epoch, written out
}

TEST(AssumptionViews, SplitSortAndAllGreen) {
  rpc::v1::ListAssumptionResultsResponse a;
  // Appends one result to the answer. The pointer from add_latest belongs to the message, so
  // nothing is freed here.
  auto add = [&](int kind, std::string subject, std::string dep, int status, bool stale) {
    auto* r = a.add_latest();
    r->mutable_key()->set_kind(static_cast<rpc::v1::AssumptionKind>(kind));
    r->mutable_key()->set_subject_id(subject);
    r->mutable_key()->set_dependency_id(dep);
    r->set_status(static_cast<rpc::v1::AssumptionStatus>(status));
    r->set_stale(stale);
  };
  // Added out of order on purpose. This row and the c2 row share kind and subject, so only the
  // dependency decides, and c2 must come out ahead of c3 though it was added later.
  add(1, "", "c3", 1, false);
  add(3, "", "em0", 4, false);  // "NAT ..." sorts before lower-case labels
  add(1, "", "c2", 1, false);
  // Stale and with status 3, which reads "unknown". As a current result it would spoil AllGreen;
  // as a stale one it must land in the other list and leave AllGreen true.
  add(1, "", "c9", 3, true);
  auto v = nodeAssumptionsFromAnswer("c1", a);
  ASSERT_EQ(v.Results.size(), 3u);
  EXPECT_EQ(v.Results[0].Kind, "NAT uplink owns default route");
  EXPECT_EQ(v.Results[1].DependencyID, "c2");
  EXPECT_EQ(v.Results[2].DependencyID, "c3");
  ASSERT_EQ(v.StaleResults.size(), 1u);
  EXPECT_EQ(v.StaleResults[0].Status, "unknown");
  EXPECT_TRUE(v.AllGreen());  // stale results play no part
  auto degraded = v;
  degraded.StorageDegraded = true;
  EXPECT_FALSE(degraded.AllGreen());
  // Without a current result there is nothing to vouch for the Comb, so an empty list must not
  // count as green.
  auto onlyStale = v;
  onlyStale.Results.clear();
  EXPECT_FALSE(onlyStale.AllGreen());
  // "unknown" is tested beside "false" because lack of evidence must block green just as a failed
  // check does.
  auto one = v;
  one.Results[1].Status = "false";
  EXPECT_FALSE(one.AllGreen());
  one.Results[1].Status = "unknown";
  EXPECT_FALSE(one.AllGreen());
  // An answer with both an error and a result: the error wins and the result is dropped, so a
  // refused Comb shows no rows.
  rpc::v1::ListAssumptionResultsResponse refused;
  refused.set_error("no assumptions store configured on this node");
  refused.add_latest();
  auto err = nodeAssumptionsFromAnswer("c2", refused);
  EXPECT_EQ(err.Error, "no assumptions store configured on this node");
  EXPECT_TRUE(err.Results.empty());
  EXPECT_FALSE(err.AllGreen());
}

TEST(ClaimViews, StatesLabelsAndTimes) {
  rpc::v1::AssumptionClaim c;
  c.set_id("uplink");
  // A state word outside the table is shown as "unknown", but with a different detail from a
  // literal "unknown", as the check further down shows. The other fields are still unset, which
  // covers the defaults for evidence status and verification time.
  c.set_state("weird");
  auto v = fromRPCAssumptionClaim(&c);
  EXPECT_EQ(v.State, "unknown");
  EXPECT_EQ(v.StateShort, "Unknown");
  EXPECT_EQ(v.StateDetail, "this claim has not been evaluated by any node, so there is no evidence either way");
  EXPECT_EQ(v.EvidenceStatus, "unobserved");
  EXPECT_EQ(v.EvidenceStatusLabel, "unobserved - nobody has checked this claim's evidence");
  EXPECT_EQ(v.LastVerified, "never verified");
  EXPECT_FALSE(v.Expired);
  c.set_state("unknown");
  EXPECT_EQ(fromRPCAssumptionClaim(&c).StateDetail, "Unknown - no evidence either way, which is not the same as true");
  // No expiry time is set in this test, so Expired turning true here comes from the state word
  // "stale" and not from comparing dates. The record's own detail replaces the stock sentence.
  c.set_state("stale");
  c.set_state_detail("expired 3 days ago");
  c.set_evidence_status("maybe");
  c.set_last_verified_unix(1800000000);
  v = fromRPCAssumptionClaim(&c);
  EXPECT_TRUE(v.Expired);
  EXPECT_EQ(v.StateBadge, "stale");
  EXPECT_EQ(v.StateDetail, "expired 3 days ago");
  EXPECT_EQ(v.EvidenceStatusLabel, "maybe - a token this build does not recognize");
  EXPECT_NE(v.LastVerified, "never verified");
  EXPECT_TRUE(std::regex_match(v.LastVerified, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2} \S+)"))) << v.LastVerified;
  for (auto [state, badge] : {std::pair{"supported", "ok"}, {"contradicted", "contradictory"},
                              {"not_applicable", "not-applicable"}}) {
    c.set_state(state);
    EXPECT_EQ(fromRPCAssumptionClaim(&c).StateBadge, badge);
  }
  auto none = fromRPCAssumptionClaim(nullptr);
  EXPECT_EQ(none.State, "unknown");
  // A zero expiry is written out as the epoch, whereas a zero verification time reads "never
  // verified".
  EXPECT_FALSE(none.ExpiresAt.empty());
  // The order of the options is part of what is checked, so reordering the table breaks this test.
  const auto& options = packageLabels().evidenceStatusOptions;
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].Value, "unobserved");
  EXPECT_EQ(options[3].Value, "not_applicable");
  EXPECT_EQ(options[1].Label, "supported - a check confirmed the evidence; requires a last-verified time");
}

// The refused rows cover what a lenient parser would let through: signs in place of digits ("+1",
// "+026"), 29 February in 2026, second 60, lower-case "t" and "z", an offset without its colon,
// and trailing text. A trailing space is refused as well, so callers must trim first.
TEST(ClaimViews, RFC3339Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-12-31T23:59:59Z", true},          {"2026-12-31T23:59:59.5+05:30", true},
      {"2026-12-31T23:59:59.123456789-08:00", true}, {"2024-02-29T00:00:00Z", true},
      {"2026-12-31 23:59:59", false},          {"2026-13-01T00:00:00Z", false},
      {"2026-02-29T00:00:00Z", false},         {"2026-04-31T00:00:00Z", false},
      {"2026-12-31T24:00:00Z", false},         {"2026-12-31T23:60:00Z", false},
      {"2026-12-31T23:59:60Z", false},         {"2026-12-31T23:59:59", false},
      {"2026-12-31t23:59:59Z", false},         {"2026-12-31T23:59:59z", false},
      {"2026-+1-01T00:00:00Z", false},         {"2026-1-01T00:00:00Z", false},
      {"2026-12-31T23:59:59.Z", false},        {"2026-12-31T23:59:59+5:30", false},
      {"2026-12-31T23:59:59+24:00", false},    {"2026-12-31T23:59:59+0530", false},
      {"2026-12-31T23:59:59Z ", false},        {"", false},
      {"2026-12-31T23:59:59Zjunk", false},     {"+026-12-31T23:59:59Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseClaimTime(c.text).has_value(), c.ok) << c.text;
  // The table above checks only acceptance; this checks the instant. 23:59:59.5 at +05:30 is
  // 18:29:59.5 UTC, so the offset is subtracted and the half second is kept.
  auto t = parseClaimTime("2026-12-31T23:59:59.5+05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, *parseClaimTime("2026-12-31T18:29:59.5Z"));
}

TEST(TraceViews, StatusWordsPortsAndConversion) {
  // The words and the class differ only for 4, where the class has a hyphen, since a space would
  // split it into two class names in HTML.
  for (auto [value, status, cls] :
       {std::tuple{1, "clear", "clear"}, {2, "blocked", "blocked"}, {4, "not applicable", "not-applicable"},
        {0, "unknown", "unknown"}, {3, "unknown", "unknown"}, {17, "unknown", "unknown"}}) {
    EXPECT_EQ(pathTraceStatusWords(value), std::pair(std::string(status), std::string(cls))) << value;
  }
  // Empty braces mean nullopt, a refusal, while 0u is a real answer meaning no port. So an empty
  // field is accepted as 0, but a typed "0" is refused. "99999999999" does not fit in 32 bits and
  // must be refused, not wrapped round to some other number.
  struct Port {
    const char* text;
    std::optional<uint32_t> want;
  } ports[] = {{"", 0u},        {" 22 ", 22u},   {"65535", 65535u}, {"1", 1u},  {"00022", 22u},
               {"0", {}},       {"65536", {}},   {"0x10", {}},      {"+1", {}}, {"-1", {}},
               {"2a", {}},      {"1 2", {}},     {"99999999999", {}}};
  for (const auto& p : ports) EXPECT_EQ(parseTracePort(p.text), p.want) << p.text;

  // The network is left unset on purpose: protobuf reads an unset message as its defaults, so the
  // view gets an empty ID. The step's status 9 is outside the table and must read "unknown".
  rpc::v1::TraceCellPathResponse a;
  a.mutable_cell()->set_id("vm-1");
  a.mutable_cell()->set_name("web");
  a.mutable_cell()->set_node_id("c2");
  a.set_status(rpc::v1::PATH_TRACE_STATUS_NOT_APPLICABLE);
  a.set_summary("icmp is not filtered");
  a.set_non_atomic(true);
  auto* s = a.add_steps();
  s->set_stage("pf");
  s->set_status(static_cast<rpc::v1::PathTraceStatus>(9));
  s->set_evidence("rule 3");
  auto v = fromRPCPathTrace(&a);
  EXPECT_EQ(v.Cell.Name, "web");
  EXPECT_EQ(v.Network.ID, "");
  EXPECT_EQ(v.Status, "not applicable");
  EXPECT_EQ(v.StatusClass, "not-applicable");
  EXPECT_TRUE(v.NonAtomic);
  ASSERT_EQ(v.Steps.size(), 1u);
  EXPECT_EQ(v.Steps[0].Status, "unknown");
  EXPECT_EQ(v.Steps[0].Evidence, "rule 3");
  EXPECT_EQ(fromRPCPathTrace(nullptr).Status, "unknown");
}

// The fan-out ends its slowest Comb at the per-Comb bound and asks each exactly once.
TEST(CombFanOut, EachCombBoundedAndAskedOnce) {
  // Raised from several threads at once, hence atomic. The strings need no lock, because each call
  // writes only its own slot and the results are read after the fan-out has returned.
  std::atomic<int> asked = 0;
  std::vector<std::string> got(4);
  const auto start = std::chrono::steady_clock::now();
  forEachCombBounded(core::Context::Background(), got.size(), [&](size_t i, const core::Context& ctx) {
    ++asked;
    // The background context carries no deadline of its own, so only the limits added by
    // forEachCombBounded can end this wait.
    if (i == 2) ctx.Wait();  // a peer that never answers
    got[i] = ctx.Err() ? ctx.Err().message() : "ok";
  });
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(got[0], "ok");
  EXPECT_EQ(got[2], core::ErrDeadlineExceeded().message());
  // A loose ceiling: it shows that the wait is bounded without tying the test to the exact
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  rpc::v1::StatusResponse st;
  EXPECT_TRUE(colonyCombIDs(st).empty());
  st.set_manager_node_id("solo");
  EXPECT_EQ(colonyCombIDs(st), std::vector<std::string>{"solo"});
  // Once known ids exist they are returned in the given order, unsorted, and the manager id "solo"
  // is no longer added.
  st.add_known_node_ids("b");
  st.add_known_node_ids("a");
  EXPECT_EQ(colonyCombIDs(st), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace varnel::frontend
