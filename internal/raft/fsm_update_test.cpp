/*
 * Drives the raft state machine through the life of a controlled colony update and checks both the
 * stored record and the wording of refusals. Small builders turn plain arguments into commands, a
 * Harness applies them, and FenceOf turns the record returned by one command into the fence the
 * next must present. Acquire and handover mint a new fence token, so a test has to take a fresh
 * fence after either, while advance leaves the token alone. State digests and lookups by id then
 * show what a refusal or a replay left untouched.
 */
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/raft/fsm_join_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// The defaults describe one coordinator, comb-1 with incarnation inc-1. Times are fixed offsets
// from kT0, so assertions can compare timestamps exactly.
v1::Command Acquire(const std::string& op, const std::string& holder = "comb-1",
                    const std::string& incarnation = "inc-1", bool takeover = false,
                    int64_t at = kT0) {
  return Cmd([&](v1::Command* c) {
    v1::AcquireColonyUpdate* a = c->mutable_acquire_colony_update();
    a->set_operation_id(op);
    a->set_holder_node_id(holder);
    a->set_holder_incarnation(incarnation);
    a->set_requested_at_unix(at);
    a->set_takeover(takeover);
  });
}

// Copies the four values that together identify the holder. The result is a snapshot: after a
// handover it still carries the old incarnation and token, which is how the tests get a stale
// fence.
v1::ColonyUpdateFence FenceOf(const v1::ColonyUpdate& u) {
  v1::ColonyUpdateFence f;
  f.set_operation_id(u.operation_id());
  f.set_holder_node_id(u.holder_node_id());
  f.set_holder_incarnation(u.holder_incarnation());
  f.set_fence_token(u.fence_token());
  return f;
}

// With its defaults and the next free position as index, this record is accepted, so a refusal
// case has to spoil just one thing. The default evidence is there because "confirmed" and "failed"
// are refused without it. The time 12345 is a marker that the state machine must replace.
v1::ColonyUpdateStepRecord Step(uint32_t index, const std::string& step,
                                const std::string& outcome = "confirmed",
                                std::vector<std::string> evidence = {"lease 9 confirmed"}) {
  v1::ColonyUpdateStepRecord s;
  s.set_index(index);
  s.set_step(step);
  s.set_outcome(outcome);
  s.set_detail("restarted " + step);
  for (const std::string& e : evidence) s.add_evidence(e);
  s.set_node_id("comb-2");
  s.set_recorded_at_unix(12345);
  return s;
}

// A null step leaves step_record unset, so the command touches only the step name, target and
// detail. Empty strings for those three leave the stored values as they are.
v1::Command Advance(const v1::ColonyUpdateFence& fence, const v1::ColonyUpdateStepRecord* step,
                    const std::string& name = "", const std::string& target = "",
                    const std::string& detail = "") {
  return Cmd([&](v1::Command* c) {
    v1::AdvanceColonyUpdate* a = c->mutable_advance_colony_update();
    *a->mutable_fence() = fence;
    if (step) *a->mutable_step_record() = *step;
    a->set_step(name);
    a->set_target_node_id(target);
    a->set_detail(detail);
  });
}

// The default time lies after the grant at kT0 and the handover at kT0 + 200, so a timestamp in
// the record tells which command wrote it.
v1::Command Release(const v1::ColonyUpdateFence& fence, const std::string& outcome,
                    const std::string& detail = "all Combs updated", int64_t at = kT0 + 500) {
  return Cmd([&](v1::Command* c) {
    v1::ReleaseColonyUpdate* r = c->mutable_release_colony_update();
    *r->mutable_fence() = fence;
    r->set_outcome(outcome);
    r->set_detail(detail);
    r->set_completed_at_unix(at);
  });
}

// The fence is the giver's. The receiver is named by node and incarnation, since an update may
// pass to a new process on the same node.
v1::Command Handover(const v1::ColonyUpdateFence& fence, const std::string& node,
                     const std::string& incarnation, const std::string& reason = "keeperd restart",
                     int64_t at = kT0 + 200) {
  return Cmd([&](v1::Command* c) {
    v1::HandoverColonyUpdate* h = c->mutable_handover_colony_update();
    *h->mutable_from_fence() = fence;
    h->set_to_node_id(node);
    h->set_to_holder_incarnation(incarnation);
    h->set_reason(reason);
    h->set_requested_at_unix(at);
  });
}

// Rebuilds the refusal for a fence that does not match. The caller supplies active with its quotes
// and holder description, because that part varies with progress: "nothing yet, no step recorded"
// before an advance, node and step afterwards.
std::string NotMatching(const std::string& action, const std::string& active,
                        const v1::ColonyUpdateFence& f) {
  return "refusing to " + action + ": the colony is running controlled update " + active +
         " - the fence presented (operation \"" + f.operation_id() + "\", holder \"" +
         f.holder_node_id() + "\", incarnation \"" + f.holder_incarnation() + "\", token " +
         std::to_string(f.fence_token()) + ") does not match it";
}

// Acquire, advance with steps, hand over, release.
TEST(ColonyUpdate, AcquireAdvanceHandOverRelease) {
  Harness h;
  FSMApplyResult r = h.Must(Acquire("upd-1"));
  const v1::ColonyUpdate granted = *r.ColonyUpdate;
  EXPECT_TRUE(granted.active());
  // The token is the log index of the granting command, so a later grant or handover gets a higher
  // one.
  EXPECT_EQ(granted.fence_token(), h.index);
  EXPECT_EQ(granted.granted_at_unix(), kT0);
  EXPECT_EQ(granted.updated_at_unix(), kT0);
  EXPECT_FALSE(granted.takeover());
  v1::ColonyUpdateFence fence = FenceOf(granted);

  const v1::ColonyUpdateStepRecord first = Step(0, "restart-keeperd");
  r = h.Must(Advance(fence, &first, "restart-keeperd", "comb-2", "restarting keeperd on comb-2"));
  ASSERT_EQ(r.ColonyUpdate->steps_size(), 1);
  EXPECT_EQ(r.ColonyUpdate->steps(0).recorded_at_unix(), kT0);  // the update's time, not 12345
  EXPECT_EQ(r.ColonyUpdate->step(), "restart-keeperd");
  EXPECT_EQ(r.ColonyUpdate->target_node_id(), "comb-2");
  // The advance carries no time of its own, so updated_at stays at the grant's kT0. Step records
  // take their time from the same value, which is why the second one below reads kT0 + 200, after
  // the handover has moved it.
  EXPECT_EQ(r.ColonyUpdate->updated_at_unix(), kT0);
  // A faithful replay changes nothing; an empty advance changes nothing either.
  const std::string digest = h.fsm.StateDigest();
  // Position 0 is already written, yet the same record is accepted again, so a holder can retry.
  // Name, target and detail are empty this time and must not erase the stored ones.
  h.Must(Advance(fence, &first));
  h.Must(Advance(fence, nullptr));
  EXPECT_EQ(h.fsm.StateDigest(), digest);

  r = h.Must(Handover(fence, "comb-1", "inc-2"));  // the same node, a new keeperd process
  // Saved now because later commands move h.index on, while the messages below keep quoting this
  // token.
  const uint64_t handover_index = h.index;
  EXPECT_EQ(r.ColonyUpdate->fence_token(), handover_index);
  EXPECT_EQ(r.ColonyUpdate->holder_incarnation(), "inc-2");
  EXPECT_EQ(r.ColonyUpdate->updated_at_unix(), kT0 + 200);
  ASSERT_EQ(r.ColonyUpdate->handovers_size(), 1);
  const v1::ColonyUpdateHandover& ho = r.ColonyUpdate->handovers(0);
  EXPECT_EQ(ho.from_incarnation(), "inc-1");
  EXPECT_EQ(ho.from_fence_token(), granted.fence_token());
  EXPECT_EQ(ho.to_fence_token(), handover_index);
  EXPECT_EQ(ho.reason(), "keeperd restart");

  // The old fence is out; the refusal shows the new holder and token.
  EXPECT_EQ(h.Refusal(Advance(fence, nullptr, "x")),
            NotMatching("advance the controlled update",
                        "\"upd-1\", held by \"comb-1\" (incarnation \"inc-2\") at fence token " +
                            std::to_string(handover_index) + ", on comb-2, at step restart-keeperd",
                        fence));
  fence = FenceOf(*r.ColonyUpdate);
  const v1::ColonyUpdateStepRecord second = Step(1, "restart-tallyd", "blocked", {});
  r = h.Must(Advance(fence, &second));
  EXPECT_EQ(r.ColonyUpdate->steps(1).recorded_at_unix(), kT0 + 200);

  r = h.Must(Release(fence, "confirmed"));
  EXPECT_FALSE(r.ColonyUpdate->active());
  EXPECT_EQ(r.ColonyUpdate->outcome(), "confirmed");
  EXPECT_EQ(r.ColonyUpdate->settled_at_unix(), kT0 + 500);
  EXPECT_EQ(r.ColonyUpdate->updated_at_unix(), kT0 + 500);
  ColonyUpdateStateAnswer state = h.fsm.ColonyUpdateState();
  EXPECT_FALSE(state.active);
  ASSERT_EQ(state.settled.size(), 1u);
  EXPECT_EQ(state.settled[0].operation_id(), "upd-1");
  // The fence that settled the update is now refused, with another message, since no active update
  // is left to compare it with. A repeated release is thus an error, unlike a repeated step
  // record.
  EXPECT_EQ(h.Refusal(Release(fence, "confirmed")),
            "refusing to settle the controlled update: no controlled update is currently in "
            "progress, so the fence presented (operation \"upd-1\", holder \"comb-1\", incarnation "
            "\"inc-2\", token " +
                std::to_string(handover_index) + ") names nothing that exists");
  // A settled record keeps its id reserved. The token quoted is the handover's, not the first
  // grant's, because the handover replaced it in the record.
  EXPECT_EQ(h.Refusal(Acquire("upd-1")),
            "AcquireColonyUpdate: operation id \"upd-1\" has already been used (granted at fence "
            "token " +
                std::to_string(handover_index) + ", already settled (\"confirmed\" at " +
                std::to_string(kT0 + 500) +
                ")); re-granting it would reset the fence and un-fence whatever its previous "
                "holder still holds, so resume it with AdvanceColonyUpdate/ReleaseColonyUpdate "
                "instead, or name a new operation id");
  EXPECT_TRUE(h.fsm.ColonyUpdateByID("upd-1").has_value());
  EXPECT_FALSE(h.fsm.ColonyUpdateByID("upd-2").has_value());
}

TEST(ColonyUpdate, SingleFlightAndTakeover) {
  Harness h;
  // In the request, takeover is permission to displace; in the record, it tells whether something
  // was displaced.
  FSMApplyResult r = h.Must(Acquire("upd-1", "comb-1", "inc-1", true));
  EXPECT_FALSE(r.ColonyUpdate->takeover());  // nothing was displaced
  const v1::ColonyUpdateFence old_fence = FenceOf(*r.ColonyUpdate);
  const uint64_t old_token = old_fence.fence_token();
  // upd-1 is both used and active here, and the answer concerns the used id, so that check comes
  // before the single flight. Token 1 follows from the grant being the first command in a new
  // harness.
  EXPECT_EQ(h.Refusal(Acquire("upd-1")),
            "AcquireColonyUpdate: operation id \"upd-1\" has already been used (granted at fence "
            "token 1, still in progress); re-granting it would reset the fence and un-fence "
            "whatever its previous holder still holds, so resume it with "
            "AdvanceColonyUpdate/ReleaseColonyUpdate instead, or name a new operation id");
  EXPECT_EQ(h.Refusal(Acquire("upd-2", "comb-2", "inc-9")),
            "AcquireColonyUpdate: controlled update \"upd-1\" is already in progress, held by node "
            "\"comb-1\" (incarnation \"inc-1\") at fence token 1, no step recorded; only one "
            "controlled update may exist in the Colony at a time - this request was refused, and "
            "a takeover must be an explicit, deliberate act by whoever takes responsibility");

  // One command settles upd-1 and grants upd-2, without upd-1's fence being presented. The settle
  // time of upd-1 is therefore the new request's kT0 + 50.
  r = h.Must(Acquire("upd-2", "comb-2", "inc-9", true, kT0 + 50));
  const uint64_t new_token = h.index;
  EXPECT_TRUE(r.ColonyUpdate->takeover());
  std::optional<v1::ColonyUpdate> displaced = h.fsm.ColonyUpdateByID("upd-1");
  ASSERT_TRUE(displaced);
  EXPECT_FALSE(displaced->active());
  EXPECT_EQ(displaced->outcome(), "unobserved");
  EXPECT_EQ(displaced->settled_at_unix(), kT0 + 50);
  EXPECT_EQ(displaced->detail(),
            "displaced by controlled update \"upd-2\", granted to \"comb-2\" (incarnation "
            "\"inc-9\") at fence token " +
                std::to_string(new_token) +
                "; this operation's fate is unobserved - its previous holder (\"comb-1\", "
                "incarnation \"inc-1\", fence token " +
                std::to_string(old_token) +
                ") is fenced out of both the update record and the restart-lease path, but nobody "
                "has looked at what it had already done, and it is not resumable");
  // The old fence is compared with the active upd-2, not with the settled record it once belonged
  // to, so a displaced holder can no longer change its own outcome.
  EXPECT_EQ(h.Refusal(Release(old_fence, "failed")),
            NotMatching("settle the controlled update",
                        "\"upd-2\", held by \"comb-2\" (incarnation \"inc-9\") at fence token " +
                            std::to_string(new_token) + ", nothing yet, no step recorded",
                        old_fence));
  EXPECT_EQ(h.fsm.ColonyUpdateState().active->operation_id(), "upd-2");
}

TEST(ColonyUpdate, FencesMatchOnlyWhenComplete) {
  Harness h;
  FSMApplyResult r = h.Must(Acquire("upd-1"));
  const v1::ColonyUpdateFence good = FenceOf(*r.ColonyUpdate);
  // Each round spoils one of the four values and leaves the others right, so a comparison that
  // skipped a field would let one round through. A blank value is a mismatch, not a wildcard.
  for (int field = 0; field < 4; ++field) {
    v1::ColonyUpdateFence f = good;
    if (field == 0) f.clear_operation_id();
    if (field == 1) f.clear_holder_node_id();
    if (field == 2) f.clear_holder_incarnation();
    if (field == 3) f.set_fence_token(0);
    EXPECT_TRUE(core::StartsWith(h.Refusal(Advance(f, nullptr, "x")),
                                 "refusing to advance the controlled update: the colony is "
                                 "running controlled update \"upd-1\""))
        << field;
  }
  // A token one above the current one is refused too, so the match is equality and not "at least
  // as new".
  v1::ColonyUpdateFence other = good;
  other.set_fence_token(good.fence_token() + 1);
  EXPECT_NE(h.Refusal(Handover(other, "comb-2", "inc-2")), "");
  h.Must(Advance(good, nullptr, "x"));
}

TEST(ColonyUpdate, StepRefusals) {
  Harness h;
  FSMApplyResult r = h.Must(Acquire("upd-1"));
  const v1::ColonyUpdateFence fence = FenceOf(*r.ColonyUpdate);
  // Fills position 0, which makes 1 the next free position; the cases below rely on both.
  const v1::ColonyUpdateStepRecord zero = Step(0, "drain");
  h.Must(Advance(fence, &zero));

  const std::string prefix = "refusing to advance controlled update \"upd-1\": ";
  v1::ColonyUpdateStepRecord no_detail = Step(1, "s");
  no_detail.clear_detail();
  struct Case {
    v1::ColonyUpdateStepRecord step;
    std::string want;
  };
  // Each case breaks one rule and is otherwise acceptable, so the expected message cannot come
  // from another check. Position 1 is free, 2 leaves a gap, and 0 is accepted only as a repeat of
  // what is stored. The last case differs in evidence alone, so its message describes both records
  // in the same words.
  const Case cases[] = {
      {Step(1, ""), "step record names no step, so its outcome cannot be attributed to anything"},
      {Step(1, "s", ""),
       "step record for \"s\" carries outcome \"\", which is not one of the recognised outcomes "
       "(\"confirmed\", \"failed\", \"blocked\", \"unobserved\", \"unverified\")"},
      {Step(1, "s", "Confirmed"),
       "step record for \"s\" carries outcome \"Confirmed\", which is not one of the recognised "
       "outcomes (\"confirmed\", \"failed\", \"blocked\", \"unobserved\", \"unverified\")"},
      {no_detail,
       "step record for \"s\" carries outcome \"confirmed\" but no detail - an unbacked verdict is "
       "not a record"},
      {Step(1, "s", "confirmed", {}),
       "step record for \"s\" claims \"confirmed\" with no evidence - a \"confirmed\" must cite "
       "what confirms it"},
      {Step(1, "s", "failed", {}),
       "step record for \"s\" claims \"failed\" with no evidence - a \"failed\" must cite what "
       "proves it"},
      {Step(2, "s"),
       "step position 2 skips ahead of the 1 step record(s) already written; steps are recorded "
       "in order so a reader can never be shown a gap it cannot explain"},
      {Step(0, "drain", "failed"),
       "step position 0 is already recorded as \"drain\" (\"confirmed\" on \"comb-2\") and this "
       "request says \"drain\" (\"failed\" on \"comb-2\"); a step record is immutable once "
       "written, so a holder that has been superseded cannot rewrite one"},
      {Step(0, "drain", "confirmed", {"other evidence"}),
       "step position 0 is already recorded as \"drain\" (\"confirmed\" on \"comb-2\") and this "
       "request says \"drain\" (\"confirmed\" on \"comb-2\"); a step record is immutable once "
       "written, so a holder that has been superseded cannot rewrite one"},
  };
  // One comparison after the loop covers the whole table. Each command also carries the step name
  // "ignored", which a refused record must keep out of the state as well.
  const std::string digest = h.fsm.StateDigest();
  for (const Case& c : cases)
    EXPECT_EQ(h.Refusal(Advance(fence, &c.step, "ignored")), prefix + c.want);
  EXPECT_EQ(h.fsm.StateDigest(), digest);
  // These three outcomes pass without evidence, unlike "confirmed" and "failed". The position
  // comes from the stored step count, giving 1, 2 and 3.
  for (const char* outcome : {"blocked", "unobserved", "unverified"}) {
    const v1::ColonyUpdateStepRecord s =
        Step(h.fsm.ColonyUpdateByID("upd-1")->steps_size(), outcome, outcome, {});
    h.Must(Advance(fence, &s));
  }
}

TEST(ColonyUpdate, ReleaseAndHandoverRefusals) {
  Harness h;
  FSMApplyResult r = h.Must(Acquire("upd-1"));
  const v1::ColonyUpdateFence fence = FenceOf(*r.ColonyUpdate);
  EXPECT_EQ(h.Refusal(Release(fence, "Confirmed")),
            "refusing to settle controlled update \"upd-1\" with outcome \"Confirmed\", which is "
            "not one of the recognised outcomes (\"confirmed\", \"failed\", \"blocked\", "
            "\"unobserved\", \"unverified\"); \"the update finished\" is a claim like any other "
            "and is not the absence of one");
  EXPECT_EQ(h.Refusal(Release(fence, "blocked", "")),
            "refusing to settle controlled update \"upd-1\" as \"blocked\" with no detail - an "
            "unbacked verdict is not a record");
  const std::string prefix = "refusing to hand over controlled update \"upd-1\": ";
  EXPECT_EQ(h.Refusal(Handover(fence, "", "inc-2")),
            prefix +
                "no receiving node was named, so there is no coordinator to hand the "
                "operation to");
  EXPECT_EQ(h.Refusal(Handover(fence, "comb-2", "")),
            prefix +
                "no receiving incarnation was named, so the incoming coordinator could not be "
                "told apart from the process it replaces");
  EXPECT_EQ(h.Refusal(Handover(fence, "comb-2", "inc-2", "")),
            prefix +
                "no reason was given - \"who gave this away, and why\" is the first question "
                "an operator asks when a sweep stops near its end, and the record has to "
                "answer it");
  // Node and incarnation both equal the holder's here. A new incarnation alone is enough for a
  // real handover, as the first test shows.
  EXPECT_EQ(h.Refusal(Handover(fence, "comb-1", "inc-1")),
            "refusing to hand over controlled update \"upd-1\" to node \"comb-1\" (incarnation "
            "\"inc-1\"): that is the coordinator that already holds it, so the handover would "
            "change nothing while still minting a higher fence token and recording a change of "
            "holder that did not happen");
  // upd-1 is still active, yet these three answers concern missing fields, so an acquire is
  // checked for completeness before the single flight.
  EXPECT_EQ(h.Refusal(Acquire("")),
            "AcquireColonyUpdate: no operation id was given, so there is no operation to run and "
            "nothing a later reader could name");
  EXPECT_EQ(h.Refusal(Acquire("u", "")),
            "AcquireColonyUpdate: no holder node id was given, so the single-flight could not "
            "record who holds it");
  EXPECT_EQ(h.Refusal(Acquire("u", "comb-1", "")),
            "AcquireColonyUpdate: no holder incarnation was given, so a replacement keeperd could "
            "not be told apart from the process it replaced");
  // The original fence still settles the update, so the refusals above neither settled it nor
  // minted a token.
  r = h.Must(Release(fence, "blocked", "comb-3 unreachable"));  // no evidence needed
  EXPECT_EQ(r.ColonyUpdate->outcome(), "blocked");
}

// With 32 settled records, settling a 33rd evicts the one with the lowest fence token; the active
// update is never evicted, and an evicted id can be granted again.
TEST(ColonyUpdate, EvictionToThirtyTwoSettled) {
  Harness h;
  // Each round settles before the next acquire, as only one update may be active. Tokens rise with
  // i, so upd-0 has the lowest and is first in line for eviction.
  for (int i = 0; i < 32; ++i) {
    FSMApplyResult r = h.Must(Acquire("upd-" + std::to_string(i)));
    h.Must(Release(FenceOf(*r.ColonyUpdate), "confirmed", "done", kT0 + i));
  }
  // This makes 33 records, 32 settled and one active, which is within the limit because the active
  // one is not counted.
  FSMApplyResult r = h.Must(Acquire("upd-32"));
  EXPECT_EQ(h.fsm.ColonyUpdateState().settled.size(), 32u);
  EXPECT_TRUE(h.fsm.ColonyUpdateByID("upd-0"));  // the grant evicts only beyond 32 settled
  h.Must(Release(FenceOf(*r.ColonyUpdate), "failed", "comb-2 did not come back"));
  ColonyUpdateStateAnswer state = h.fsm.ColonyUpdateState();
  EXPECT_EQ(state.settled.size(), 32u);
  EXPECT_FALSE(h.fsm.ColonyUpdateByID("upd-0"));
  EXPECT_EQ(state.settled.front().operation_id(), "upd-32");  // highest fence token first
  EXPECT_EQ(state.settled.back().operation_id(), "upd-1");

  // The reuse check sees stored records only, so eviction frees the id. The 32 settled records
  // plus this active one give the 33 in the snapshot.
  r = h.Must(Acquire("upd-0"));  // evicted, so nothing remembers it
  EXPECT_EQ(h.fsm.ColonyUpdateState().settled.size(), 32u);
  EXPECT_EQ(h.fsm.ColonyUpdateState().active->operation_id(), "upd-0");
  EXPECT_EQ(h.fsm.SnapshotState()->colony_updates.size(), 33u);
}

// A restored state whose keys differ from the records' operation ids: every change replaces the
// record under its own key, and eviction removes the record it judged.
TEST(ColonyUpdate, ChangesAndEvictionGoByKey) {
  v1::FSMSnapshotState state;
  // Keys run from s101 to s132 with tokens 1 to 32, so the limit is already reached and s101 is
  // the next to go.
  for (int i = 1; i <= 32; ++i) {
    v1::ColonyUpdate& u = (*state.mutable_colony_updates())["s" + std::to_string(100 + i)];
    u.set_operation_id("old-" + std::to_string(i));
    u.set_fence_token(i);
    u.set_outcome("confirmed");
  }
  // The oldest settled record names the newest one's key as its operation id.
  (*state.mutable_colony_updates())["s101"].set_operation_id("s132");
  // This record belongs to the local message, not to the state machine, so it keeps token 40 and
  // its first holder whatever the commands below do.
  v1::ColonyUpdate& live = (*state.mutable_colony_updates())["live"];
  live.set_operation_id("op-1");
  live.set_holder_node_id("comb-1");
  live.set_holder_incarnation("inc-1");
  live.set_fence_token(40);
  live.set_active(true);
  Harness h;
  // Starts the log past token 40, because a handover takes its token from the index and would
  // otherwise get one below those restored.
  h.index = 50;
  std::string body;
  ASSERT_TRUE(state.SerializeToString(&body));
  ASSERT_FALSE(h.fsm.Restore(body));

  // The fence names op-1 while the record sits under "live". A write by operation id would leave
  // "live" unchanged and add a second record, which the next two checks would catch.
  h.Must(Advance(FenceOf(live), nullptr, "drain", "comb-2"));
  EXPECT_EQ(h.fsm.ColonyUpdateByID("live")->step(), "drain");
  EXPECT_FALSE(h.fsm.ColonyUpdateByID("op-1"));

  // The advance minted no token, so the fence built from live still matches; the release needs the
  // one from this answer.
  FSMApplyResult r = h.Must(Handover(FenceOf(live), "comb-2", "inc-2"));
  EXPECT_EQ(h.fsm.ColonyUpdateByID("live")->holder_node_id(), "comb-2");
  h.Must(Release(FenceOf(*r.ColonyUpdate), "confirmed", "done"));
  EXPECT_FALSE(h.fsm.ColonyUpdateByID("live")->active());
  EXPECT_FALSE(h.fsm.ColonyUpdateByID("op-1"));
  // 33 settled: the one with the lowest token goes, not the record its operation id names.
  EXPECT_FALSE(h.fsm.ColonyUpdateByID("s101"));
  // The operation id of s101 is "s132", so eviction by operation id would have removed this record
  // and kept s101.
  EXPECT_TRUE(h.fsm.ColonyUpdateByID("s132"));
  EXPECT_EQ(h.fsm.SnapshotState()->colony_updates.size(), 32u);
}

}  // namespace
}  // namespace varnel::raft
