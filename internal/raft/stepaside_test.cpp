/*
 * Runs the step-aside against a fake leadership control, with no node or network. SetLeader sets
 * the starting point, and on_transfer, where a test sets it, decides when and how the hand-over
 * reports back. Most tests check the returned error together with the result's flags and the exact
 * Detail text, so a change of wording in the code must be made here too. The last test calls
 * awaitAnotherLeader directly.
 */
#include "internal/raft/stepaside.h"

#include <gtest/gtest.h>

#include "internal/raft/leadership_testing.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::FakeLeadership;

// The empty transfer list is the proof that a follower's step-aside asks nothing of the library.
TEST(StepAsideTest, FollowerIsSafeAtOnceAndNothingIsCalled) {
  FakeLeadership control("n1");
  control.SetLeader("n2");
  StepAsideResult r;
  EXPECT_FALSE(StepAsideForRestart(core::Context(), control, 0ns, &r));
  EXPECT_FALSE(r.WasLeader);
  EXPECT_FALSE(r.Transferred);
  EXPECT_TRUE(r.SafeToRestart);
  EXPECT_EQ(r.NewLeaderID, "");
  EXPECT_EQ(r.Detail, "n1 is not the raft leader, so there is no leadership to move; nothing on this node was changed");
  EXPECT_TRUE(control.transfers().empty());
}

// With no on_transfer hook the fake completes the hand-over itself and then names n2 as leader.
// The timeout of 0 selects the default deadline, which a successful run does not wait out.
TEST(StepAsideTest, LeaderHandsOverAndSeesTheNewLeader) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  StepAsideResult r;
  EXPECT_FALSE(StepAsideForRestart(core::Context(), control, 0ns, &r));
  EXPECT_TRUE(r.WasLeader);
  EXPECT_TRUE(r.Transferred);
  EXPECT_EQ(r.NewLeaderID, "n2");
  EXPECT_TRUE(r.SafeToRestart);
  EXPECT_EQ(r.Detail,
            "n1 was the raft leader; leadership has moved to n2 and this node is a follower, so it is now safe to restart");
  EXPECT_EQ(control.transfers(), std::vector<std::string>{""});  // the library picks the voter
}

TEST(StepAsideTest, TransferThatFailsLeavesTheLeaderNotSafe) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  // Reports failure from inside the transfer call itself, so the callback has already run when the
  // wait for it begins. The error must come back with its message unchanged.
  control.on_transfer = [](const std::string&, std::function<void(core::Error)> done) {
    done(core::Error::New("no suitable voter"));
  };
  StepAsideResult r;
  auto err = StepAsideForRestart(core::Context(), control, 0ns, &r);
  EXPECT_EQ(err.message(), "no suitable voter");
  EXPECT_TRUE(r.WasLeader);
  EXPECT_FALSE(r.Transferred);
  EXPECT_FALSE(r.SafeToRestart);
  EXPECT_EQ(r.Detail,
            "n1 is the raft leader and the leadership transfer did not complete (no suitable voter); this node is still "
            "leading, so it is NOT safe to restart yet");
}

TEST(StepAsideTest, CancelledCallerEndsTheTransferWait) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::function<void(core::Error)> late;
  // The hook keeps the callback and cancels the caller's context, so the wait can end only through
  // the context. cancel is copied by an init-capture because C++17 does not let a lambda capture a
  // structured binding directly.
  control.on_transfer = [&, cancel = cancel](const std::string&, std::function<void(core::Error)> done) {
    late = std::move(done);
    cancel();
  };
  StepAsideResult r;
  auto err = StepAsideForRestart(ctx, control, 0ns, &r);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled()));
  EXPECT_FALSE(r.Transferred);
  EXPECT_EQ(r.Detail,
            "n1 is the raft leader and the leadership transfer did not complete (context canceled); this node is still "
            "leading, so it is NOT safe to restart yet");
  // Delivers the transfer's outcome after StepAsideForRestart has returned: the callback must not
  // depend on anything that ended with that call.
  late(core::Error());
}

TEST(StepAsideTest, NoOtherLeaderBeforeTheSharedDeadline) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  // The hand-over completes but the Colony is still electing: no leader known.
  control.on_transfer = [&](const std::string&, std::function<void(core::Error)> done) {
    control.SetLeader("");
    done(core::Error());
  };
  StepAsideResult r;
  // The transfer finishes at once, so nearly all of the 60 ms goes to polling: looks at about 0,
  // 25 and 50 ms, then a sleep that the deadline cuts short.
  auto err = StepAsideForRestart(core::Context(), control, 60ms, &r);
  EXPECT_TRUE(core::Is(err, ErrNoOtherLeader()));
  EXPECT_EQ(err.message(), "raft: leadership did not reach another voter before the step-aside deadline: state=Follower");
  EXPECT_TRUE(r.WasLeader);
  EXPECT_TRUE(r.Transferred);
  EXPECT_FALSE(r.SafeToRestart);
  EXPECT_EQ(r.Detail,
            "n1 handed over leadership but no other voter was observed leading before the deadline (raft: leadership did "
            "not reach another voter before the step-aside deadline: state=Follower); it is NOT safe to restart yet");
}

TEST(StepAsideTest, OwnIdAsLeaderIsNotAnotherLeader) {
  FakeLeadership control("n1");
  // The library still names this node while it is no longer leader: keep waiting.
  control.SetLeader("n1");
  // As a candidate the node does not lead and the leader's name is not empty, so only the
  // comparison with its own id keeps the wait going until the 40 ms are up.
  control.SetState("Candidate");
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 40ms);
  auto leader = awaitAnotherLeader(ctx, control, "n1");
  ASSERT_FALSE(leader.ok());
  EXPECT_EQ(leader.error().message(),
            "raft: leadership did not reach another voter before the step-aside deadline: state=Candidate");
}

}  // namespace
}  // namespace varnel::raft
