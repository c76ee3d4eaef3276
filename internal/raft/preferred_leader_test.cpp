/*
 * Pins down when leadership is handed to the preferred member, and what the surrounding loop logs,
 * against a fake leadership control. A test gives the fake a leader, a configuration and sometimes
 * hooks, then compares the result, the returned error and the transfers the fake recorded. The
 * cool-down tests move a fake clock instead of waiting a minute. The loop tests run on the default
 * clock with intervals of a few milliseconds and end by cancelling the context from inside a hook.
 */
#include "internal/raft/preferred_leader.h"

#include "internal/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/raft/leadership_testing.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::FakeLeadership;

const std::vector<ServerInfo> kThree = {
    {"n1", "127.0.0.1:1", "Voter"}, {"n2", "127.0.0.1:2", "Voter"}, {"n3", "127.0.0.1:3", "Nonvoter"}};

// Ends the loop's context after `ticks` checks.
void StopAfterChecks(FakeLeadership& control, core::CancelFunc cancel, int ticks) {
  // The counter is shared because the hook that counts outlives this function's locals.
  auto seen = std::make_shared<std::atomic<int>>(0);
  control.on_is_leader = [seen, cancel, ticks] {
    // Equality rather than >= makes the cancel happen once, in the middle of a check; that check
    // still runs to its end.
    if (++*seen == ticks) cancel();
  };
}


// In these cases the check declines without returning an error, and only Detail tells them apart.
// The local node is n1 throughout, so the leader column decides whether it leads.
TEST(PreferredLeaderTest, DecisionsThatAttemptNothing) {
  struct Case {
    std::string name;
    std::string leader;  // who leads
    std::string preferred;
    std::vector<ServerInfo> servers;
    core::Error config_error;
    std::string detail;
  };
  // The last three cases share one wording: a missing id, an id that differs only in case (ids are
  // matched exactly) and a configuration that cannot be read. In the last one n2 is in the server
  // list, so it is the error that makes it count as unknown.
  std::vector<Case> cases = {
      {"follower", "n2", "n3", kThree, {}, "n1 is not the raft leader, so it cannot transfer leadership to n3"},
      {"self", "n1", "n1", kThree, {}, "n1 is both the leader and the configured preferred leader; nothing to do"},
      {"not a member", "n1", "n9", kThree, {},
       "n1 is the leader, but preferred leader n9 is not a known member of the current configuration; nothing to do"},
      {"case differs", "n1", "N2", kThree, {},
       "n1 is the leader, but preferred leader N2 is not a known member of the current configuration; nothing to do"},
      {"configuration unreadable", "n1", "n2", kThree, core::Error::New("boom"),
       "n1 is the leader, but preferred leader n2 is not a known member of the current configuration; nothing to do"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLeadership control("n1");
    control.SetLeader(c.leader);
    control.SetConfiguration(c.servers, c.config_error);
    PreferredLeader preferred(control, c.preferred);
    PreferredLeaderResult r;
    EXPECT_FALSE(preferred.PreferredLeaderTransfer(core::Context(), &r));
    EXPECT_FALSE(r.Attempted);
    EXPECT_FALSE(r.Transferred);
    EXPECT_EQ(r.Detail, c.detail);
    // Checked on the fake as well as on the result, so a transfer started but not reported would
    // still be caught.
    EXPECT_TRUE(control.transfers().empty());
  }
}

TEST(PreferredLeaderTest, NoPreferredLeaderIsAnError) {
  FakeLeadership control("n1");
  PreferredLeader preferred(control, "");
  PreferredLeaderResult r;
  auto err = preferred.PreferredLeaderTransfer(core::Context(), &r);
  EXPECT_EQ(err.message(), "raft: no preferred leader is configured");
  EXPECT_EQ(r.Detail, "");
}

// Reuses one result for two calls. The second call has to overwrite the Attempted flag that the
// first one left true, so a caller need not reset the struct.
TEST(PreferredLeaderTest, LeaderTransfersToThePreferredVoter) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  control.SetConfiguration(kThree);
  PreferredLeader preferred(control, "n2");
  PreferredLeaderResult r;
  EXPECT_FALSE(preferred.PreferredLeaderTransfer(core::Context(), &r));
  EXPECT_TRUE(r.Attempted);
  EXPECT_TRUE(r.Transferred);
  EXPECT_EQ(r.Detail, "n1 transferred leadership to preferred leader n2");
  EXPECT_EQ(control.transfers(), std::vector<std::string>{"n2"});
  // Now a follower: nothing more.
  EXPECT_FALSE(preferred.PreferredLeaderTransfer(core::Context(), &r));
  EXPECT_FALSE(r.Attempted);
  EXPECT_EQ(control.transfers().size(), 1u);
}

// Walks the fake clock past one failed attempt at time 0: checks at 12.4 s and 52.4 s are held
// back, and the one at 60.4 s attempts again.
TEST(PreferredLeaderTest, FailedAttemptStartsTheCooldownWhichNeverResets) {
  core::FakeClock clock;
  FakeLeadership control("n1");
  control.SetLeader("n1");
  control.SetConfiguration(kThree);
  // The outcome is reported from inside the call that starts the transfer, so the code under test
  // must cope with done running before that call returns.
  control.on_transfer = [](const std::string&, std::function<void(core::Error)> done) {
    done(core::Error::New("leadership transfer did not complete"));
  };
  PreferredLeader preferred(control, "n2", clock);
  PreferredLeaderResult r;
  auto err = preferred.PreferredLeaderTransfer(core::Context(), &r);
  EXPECT_EQ(err.message(), "leadership transfer did not complete");
  EXPECT_TRUE(r.Attempted);
  EXPECT_FALSE(r.Transferred);
  EXPECT_EQ(r.Detail,
            "n1 attempted to transfer leadership to preferred leader n2 but it did not complete (leadership transfer did "
            "not complete); n1 remains leader");

  // The elapsed time is logged in whole seconds: 12.4 s appears as 12s.
  clock.Advance(12400ms);
  EXPECT_FALSE(preferred.PreferredLeaderTransfer(core::Context(), &r));
  EXPECT_FALSE(r.Attempted);
  EXPECT_EQ(r.Detail,
            "n1 is the leader and n2 is preferred, but the last transfer attempt was 12s ago (cooldown is 1m0s); "
            "skipping to avoid thrashing");

  // Leadership going away and coming back does not reset the cool-down.
  control.SetLeader("n2");
  EXPECT_FALSE(preferred.PreferredLeaderTransfer(core::Context(), &r));
  control.SetLeader("n1");
  // 12.4 s + 40 s = 52.4 s, still inside the 60 s window. n1 leads again here, so only the
  // cool-down can hold the transfer back.
  clock.Advance(40s);
  EXPECT_FALSE(preferred.PreferredLeaderTransfer(core::Context(), &r));
  EXPECT_FALSE(r.Attempted);
  EXPECT_EQ(control.transfers().size(), 1u);

  clock.Advance(8s);  // 60.4 s after the attempt
  (void)preferred.PreferredLeaderTransfer(core::Context(), &r);
  EXPECT_TRUE(r.Attempted);
  EXPECT_EQ(control.transfers().size(), 2u);
}

// The clock is not moved between the two calls, so the second can transfer only if the first,
// which found no n2 in the configuration, recorded no attempt time.
TEST(PreferredLeaderTest, AnUnknownMemberStartsNoCooldown) {
  core::FakeClock clock;
  FakeLeadership control("n1");
  control.SetLeader("n1");
  control.SetConfiguration({kThree[0]});
  PreferredLeader preferred(control, "n2", clock);
  PreferredLeaderResult r;
  (void)preferred.PreferredLeaderTransfer(core::Context(), &r);
  EXPECT_FALSE(r.Attempted);
  control.SetConfiguration(kThree);
  (void)preferred.PreferredLeaderTransfer(core::Context(), &r);
  EXPECT_TRUE(r.Transferred);
}

// The fake keeps the completion callback without running it, so only the caller's 30 ms deadline
// can end the wait, well before the 10 s transfer limit.
TEST(PreferredLeaderTest, TransferEndsAtTheCallersContextAndDropsTheLateOutcome) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  control.SetConfiguration(kThree);
  std::function<void(core::Error)> late;
  control.on_transfer = [&](const std::string&, std::function<void(core::Error)> done) { late = std::move(done); };
  PreferredLeader preferred(control, "n2");
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 30ms);
  PreferredLeaderResult r;
  auto err = preferred.PreferredLeaderTransfer(ctx, &r);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded()));
  EXPECT_EQ(r.Detail,
            "n1 attempted to transfer leadership to preferred leader n2 but it did not complete (context deadline "
            "exceeded); n1 remains leader");
  ASSERT_TRUE(late);
  // The callback runs after PreferredLeaderTransfer has returned, so it must not rely on anything
  // that lived on that call's stack.
  late(core::Error());  // reported after the wait ended: nobody blocks, nothing happens
}

// Runs the loop with a 1 ms tick over `checks` checks of a node n1 that prefers n2, and gives
// the lines it logged.
std::vector<std::string> LoopLines(FakeLeadership& control, int checks) {
  PreferredLeader preferred(control, "n2");
  std::vector<std::string> lines;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  StopAfterChecks(control, cancel, checks);
  // Returns only once the hook has cancelled ctx, so the lines are complete when they are read.
  runPreferredLeaderLoop(ctx, preferred, [&](const std::string& l) { lines.push_back(l); }, 1ms);
  return lines;
}

void MakeLeaderOfThree(FakeLeadership& control) {
  control.SetLeader("n1");
  control.SetConfiguration(kThree);
}

TEST(PreferredLeaderLoopTest, FollowerLogsOnlyTheStartLine) {
  FakeLeadership control("n1");
  control.SetLeader("n2");
  control.SetConfiguration(kThree);
  auto lines = LoopLines(control, 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tallyd: preferred-leader biasing enabled toward \"n2\" (check every 1ms, cooldown 1m0s)");
  EXPECT_TRUE(control.transfers().empty());
}

// The first of the five checks transfers; the later ones find n1 a follower, and checks that
// attempt nothing are not logged.
TEST(PreferredLeaderLoopTest, LeaderTransfersOnceThenStaysSilent) {
  FakeLeadership control("n1");
  MakeLeaderOfThree(control);
  auto lines = LoopLines(control, 5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "tallyd: preferred-leader transfer: n1 transferred leadership to preferred leader n2");
}

// The error text appears twice in the line: once inside Detail and once appended by the loop. The
// remaining checks come milliseconds later, far inside the 60 s cool-down, so one transfer is
// recorded.
TEST(PreferredLeaderLoopTest, FailureIsLoggedWithItsErrorThenTheCooldownKeepsQuiet) {
  FakeLeadership control("n1");
  MakeLeaderOfThree(control);
  control.on_transfer = [](const std::string&, std::function<void(core::Error)> done) {
    done(core::Error::New("refused"));
  };
  auto lines = LoopLines(control, 5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "tallyd: preferred-leader transfer: n1 attempted to transfer leadership to preferred leader n2 but it did "
            "not complete (refused); n1 remains leader (refused)");
  EXPECT_EQ(control.transfers().size(), 1u);
}

// Cancelling while a transfer is pending must end the loop even though the completion callback is
// never run. The attempt is still logged, but without the appended error that an ordinary failure
// gets.
TEST(PreferredLeaderLoopTest, ShutdownDuringATransferLogsTheOneArgumentFormAndEnds) {
  FakeLeadership control("n1");
  control.SetLeader("n1");
  control.SetConfiguration(kThree);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::function<void(core::Error)> late;
  // The init-capture copies cancel, since a C++17 lambda cannot capture a structured binding by
  // name.
  control.on_transfer = [&, cancel = cancel](const std::string&, std::function<void(core::Error)> done) {
    late = std::move(done);
    cancel();
  };
  PreferredLeader preferred(control, "n2");
  std::vector<std::string> lines;
  runPreferredLeaderLoop(ctx, preferred, [&](const std::string& l) { lines.push_back(l); }, 5ms);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "tallyd: preferred-leader transfer: n1 attempted to transfer leadership to preferred leader n2 but it did "
            "not complete (context canceled); n1 remains leader");
}

}  // namespace
}  // namespace varnel::raft
