/*
 * Checks the Colony's identity, epoch and join window by applying commands to a fresh Harness in
 * each test and comparing results, refusals and the FSM's reads. The small builders at the top
 * fill in the commands, with times counted from kT0, so no test of a command depends on the clock.
 * Steps within a test build on each other: a refusal is followed by reads or commands that rely on
 * the state being unchanged, so their order matters. Refusal texts are mostly compared whole,
 * which means that rewording one in a handler needs the same change here. The last test calls
 * newColonyID directly, without an FSM.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "internal/raft/fsm_join_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

v1::Command SetIdentity(const std::string& id) {
  return Cmd([&](v1::Command* c) {
    c->mutable_set_colony_identity()->set_colony_id(id);
    c->mutable_set_colony_identity()->set_set_by("comb-1");
    c->mutable_set_colony_identity()->set_created_unix(kT0);
  });
}
v1::Command SetEpoch(uint64_t epoch) {
  return Cmd([&](v1::Command* c) {
    c->mutable_set_colony_epoch()->set_epoch(epoch);
    c->mutable_set_colony_epoch()->set_set_by("comb-1");
    c->mutable_set_colony_epoch()->set_set_at_unix(kT0);
  });
}
v1::Command AdvanceEpoch(uint64_t epoch) {
  return Cmd([&](v1::Command* c) {
    c->mutable_advance_colony_epoch()->set_epoch(epoch);
    c->mutable_advance_colony_epoch()->set_set_by("comb-2");
    c->mutable_advance_colony_epoch()->set_set_at_unix(kT0 + 10);
  });
}
// The default ceiling of 3600 lets a test reach the limit through duration alone; passing 0 stands
// for a leader without a configured ceiling.
v1::Command Open(int64_t now, int64_t duration, int64_t ceiling = 3600) {
  return Cmd([&](v1::Command* c) {
    v1::OpenColonyJoinWindow* o = c->mutable_open_colony_join_window();
    o->set_opened_by("comb-1");
    o->set_opened_by_key("key-a");
    o->set_duration_seconds(duration);
    o->set_max_duration_seconds(ceiling);
    o->set_now_unix(now);
  });
}
v1::Command Close(int64_t now) {
  return Cmd([&](v1::Command* c) {
    c->mutable_close_colony_join_window()->set_closed_by("comb-2");
    c->mutable_close_colony_join_window()->set_now_unix(now);
  });
}

TEST(ColonyIdentity, SetOnceAndNeverRewritten) {
  Harness h;
  // Before any entry, both reads have to report "none": an empty string and an empty optional.
  EXPECT_EQ(h.fsm.ColonyID(), "");
  EXPECT_FALSE(h.fsm.ColonyIdentityState());
  EXPECT_EQ(h.Refusal(SetIdentity("")),
            "SetColonyIdentity: refusing an empty colony_id; there is exactly one way to say \"no "
            "Colony identity recorded\" and it is the absence of any SetColonyIdentity in this "
            "Colony's log, so an empty ID is not an unset marker");
  FSMApplyResult r = h.Must(SetIdentity("c0ffee00-0000-4000-8000-000000000001"));
  ASSERT_NE(GetColonyIdentity(&r), nullptr);
  EXPECT_EQ(GetColonyIdentity(&r)->set_by(), "comb-1");
  EXPECT_EQ(h.fsm.ColonyID(), "c0ffee00-0000-4000-8000-000000000001");
  EXPECT_EQ(h.fsm.ColonyIdentityState()->created_unix(), kT0);
  // A copy: not the stored record.
  EXPECT_NE(r.ColonyIdentity, h.fsm.SnapshotState()->colony_identity);
  // The same id again is refused as well, so repeating the command is not treated as a harmless
  // no-op.
  EXPECT_EQ(h.Refusal(SetIdentity("c0ffee00-0000-4000-8000-000000000001")),
            "SetColonyIdentity: refusing to change this Colony's identity from "
            "\"c0ffee00-0000-4000-8000-000000000001\" to "
            "\"c0ffee00-0000-4000-8000-000000000001\" because a Colony identity is set exactly "
            "once and can never be rewritten; a node that wants a different identity is forming a "
            "new Colony, not joining this one");
}

TEST(ColonyEpoch, StartsAtOneAndAdvancesByOne) {
  Harness h;
  EXPECT_EQ(h.fsm.ColonyEpoch(), 0u);
  // Epoch 1 is the telling value here: it is one more than the 0 that ColonyEpoch reports for
  // "none", so only the explicit check for a recorded epoch refuses it.
  EXPECT_EQ(h.Refusal(AdvanceEpoch(1)),
            "AdvanceColonyEpoch: refusing to advance to epoch 1 because this Colony has no epoch "
            "recorded yet; \"advance from nothing\" has no defined answer, and the epoch must be "
            "established by SetColonyEpoch first");
  EXPECT_EQ(h.Refusal(SetEpoch(0)),
            "SetColonyEpoch: refusing an epoch of 0; there is exactly one way to say \"no Colony "
            "epoch recorded\" and it is the absence of any SetColonyEpoch in this Colony's log, so "
            "0 is not an unset marker");
  EXPECT_EQ(h.Refusal(SetEpoch(2)),
            "SetColonyEpoch: refusing to establish epoch 2 because a Colony's epoch is initialised "
            "to 1 (ADR-0156's Decision 3: there is nothing in the existing state from which a "
            "generation count could be recovered, so 1 is the only consistent starting value); use "
            "AdvanceColonyEpoch to move past it");
  FSMApplyResult r = h.Must(SetEpoch(1));
  EXPECT_EQ(GetColonyEpoch(&r)->epoch(), 1u);
  EXPECT_EQ(GetColonyEpoch(&r)->previous_epoch(), 0u);
  EXPECT_EQ(h.fsm.ColonyEpoch(), 1u);
  EXPECT_EQ(h.Refusal(SetEpoch(1)),
            "SetColonyEpoch: refusing to re-establish this Colony's epoch at 1 because it is "
            "already at 1, and an epoch is set exactly once and only ever advances from there; a "
            "Colony that wants a different generation is advancing, not re-establishing");
  EXPECT_EQ(h.Refusal(AdvanceEpoch(3)),
            "AdvanceColonyEpoch: refusing to advance this Colony's epoch from 1 to 3; an epoch "
            "advances by exactly one, so the only valid target is 2. A jump leaves a hole in the "
            "sequence, and the sequence in this log IS the sequence of generations that existed");
  // The current epoch is no valid target either: from 1 only 2 is accepted. This refusal and the
  // jump to 3 leave the epoch at 1, which the successful advance to 2 then relies on.
  EXPECT_NE(h.Refusal(AdvanceEpoch(1)), "");
  r = h.Must(AdvanceEpoch(2));
  EXPECT_EQ(r.ColonyEpoch->previous_epoch(), 1u);
  EXPECT_EQ(r.ColonyEpoch->set_by(), "comb-2");
  EXPECT_EQ(h.fsm.ColonyEpochState()->epoch(), 2u);
}

TEST(ColonyJoinWindow, BoundedAndNeverExtendedInPlace) {
  Harness h;
  // The duration of 60 is valid in itself, so the refusal comes from the missing ceiling alone.
  EXPECT_EQ(h.Refusal(Open(kT0, 60, 0)),
            "OpenColonyJoinWindow: refusing to open a window with no configured ceiling "
            "(max_duration_seconds is 0); the leader's colony_join_window_seconds is what bounds "
            "this, and a window with no bound is not a bounded window");
  EXPECT_EQ(h.Refusal(Open(kT0, -5)),
            "OpenColonyJoinWindow: duration_seconds must be positive, got -5");
  EXPECT_EQ(h.Refusal(Open(kT0, 3601)),
            "OpenColonyJoinWindow: refusing a 3601-second window because this Colony's configured "
            "ceiling is 3600 seconds (colony_join_window_seconds in keeperd.json on the leader); "
            "close the current window and open a new one if that is what you want");
  // Closing what was never opened is a success without a record.
  FSMApplyResult r = h.Must(Close(kT0));
  EXPECT_EQ(r.ColonyJoinWindow, nullptr);

  // Exactly the ceiling is accepted, one second less than the request refused above.
  r = h.Must(Open(kT0, 3600));
  EXPECT_TRUE(r.ColonyJoinWindow->enabled());
  EXPECT_EQ(r.ColonyJoinWindow->expires_at_unix(), kT0 + 3600);
  // The last second of the window: 3599 is still before the end at 3600, so the window counts as
  // open.
  EXPECT_EQ(h.Refusal(Open(kT0 + 3599, 60)),
            "OpenColonyJoinWindow: a join window is already open on this Colony until " +
                std::to_string(kT0 + 3600) +
                " (1 seconds from now); close it first if you want a different one, because "
                "extending a window in place is exactly what a join window must not do");
  r = h.Must(Open(kT0 + 3600, 60));  // at its end it is simply replaced
  EXPECT_EQ(r.ColonyJoinWindow->opened_at_unix(), kT0 + 3600);

  // Closes 50 seconds early: the window opened at kT0 + 3600 would have ended at kT0 + 3660. The
  // end moves to the time of the close, while the opener, the key and the opening time stay.
  r = h.Must(Close(kT0 + 3610));
  EXPECT_FALSE(r.ColonyJoinWindow->enabled());
  EXPECT_EQ(r.ColonyJoinWindow->expires_at_unix(), kT0 + 3610);
  EXPECT_EQ(r.ColonyJoinWindow->opened_by(), "comb-1");
  EXPECT_EQ(r.ColonyJoinWindow->opened_by_key(), "key-a");
  EXPECT_EQ(r.ColonyJoinWindow->opened_at_unix(), kT0 + 3600);
  // A second close answers without a record and leaves the stored end at kT0 + 3610; it does not
  // move it to kT0 + 3620.
  EXPECT_EQ(h.Must(Close(kT0 + 3620)).ColonyJoinWindow, nullptr);
  EXPECT_EQ(h.fsm.ColonyJoinWindowState()->expires_at_unix(), kT0 + 3610);
  h.Must(Open(kT0 + 3620, 60));  // a closed window is replaced
}

TEST(ColonyJoinWindow, ExtremeTimesWrapAlike) {
  Harness h;
  const int64_t max = std::numeric_limits<int64_t>::max();
  FSMApplyResult r = h.Must(Open(max - 10, 60));
  // The end wraps to the far past, so the window is over at once, on every node alike.
  EXPECT_LT(r.ColonyJoinWindow->expires_at_unix(), 0);
  // Opens without a close in between, because the wrapped end is negative and so lies before any
  // command time used here. This end wraps too: max - 5 + 60 is 55 past the maximum.
  h.Must(Open(max - 5, 60));
}

TEST(NewColonyID, VersionFourUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    core::Result<std::string> id = newColonyID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, so it is the first digit of byte
    // 6, which holds the version. Index 19 is likewise the first digit of byte 8, which holds the
    // variant.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    for (size_t j : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[j], '-');
    for (char c : *id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 200 means that no id came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace varnel::raft
