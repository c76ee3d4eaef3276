/*
 * Tests the loop schedule, the logging of single passes and the order in which tasks are started.
 * The RunLoop tests use a fake clock, so pass times are exact and no interval is really waited
 * out. A Recorder notes when each pass ran while the loop has its own thread, and Tick moves the
 * clock from the test thread once the loop is asleep. The logging tests call a pass function
 * directly and compare the captured lines.
 */
#include "cmd/keeperd/loops.h"

#include "internal/core/atomic_file.h"
#include "internal/core/log_testing.h"
#include "internal/core/testutil.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/cluster/reconciler.h"
#include "internal/core/log.h"

namespace varnel::keeperd {
namespace {

using namespace std::chrono_literals;

// Passes record the fake clock's time (seconds since the loop began); pass `long_pass` takes 75 s.
struct Recorder {
  core::FakeClock clock;
  // Initialised from `clock`, so it must stay declared after it.
  core::Clock::SteadyTime begin = clock.Steady();
  // Guards `at`, which the loop thread appends to and the test thread reads.
  std::mutex mu;
  std::vector<long> at;
  std::atomic<int> passes{0};
  // Zero-based index of the slow pass; -1 matches none. Set it before the loop thread starts, as
  // it has no lock.
  int long_pass = -1;

  void Pass(const core::Context&) {
    const int n = passes.load();
    {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Steady() - begin).count());
    }
    if (n == long_pass) clock.Advance(75s);
    // Counted last, so a count of n means that n passes have fully ended, with their times
    // recorded and any 75 s jump made.
    passes.fetch_add(1);
  }
  std::vector<long> Times() {
    std::lock_guard lock(mu);
    return at;
  }
};

// Drives the loop: once `passes` passes have ended and the loop sleeps again, moves the clock on.
// (A woken sleeper is counted until its thread runs, so the pass count comes first.)
void Tick(Recorder& r, const core::Context& ctx, int passes, std::chrono::seconds d) {
  while (r.passes.load() < passes) std::this_thread::yield();
  // The pass count rises before RunLoop reads its origin. Advancing 30 s in that gap would put the
  // origin at 30 and the next tick at 60, and the pass expected at 30 would not run.
  ASSERT_TRUE(r.clock.WaitForSleepers(1, ctx));
  r.clock.Advance(d);
}

TEST(RunLoop, FirstPassAtOnceThenOnSchedule) {
  Recorder r;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread loop([&, ctx = ctx] { RunLoop(ctx, r.clock, 30s, [&](const core::Context& c) { r.Pass(c); }); });
  Tick(r, ctx, 1, 30s);
  Tick(r, ctx, 2, 30s);
  while (r.passes.load() < 3) std::this_thread::yield();
  // Must come before join, since the loop returns only when its context has ended.
  cancel();
  loop.join();
  EXPECT_EQ(r.Times(), (std::vector<long>{0, 30, 60}));
}

TEST(RunLoop, LongPassIsFollowedByExactlyOneMore) {
  Recorder r;
  r.long_pass = 1;  // the pass at 30 s ends at 105 s, past the ticks at 60 and 90
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread loop([&, ctx = ctx] { RunLoop(ctx, r.clock, 30s, [&](const core::Context& c) { r.Pass(c); }); });
  Tick(r, ctx, 1, 30s);  // to 30: the long pass, then one more at once at 105
  // Waits for three passes because the one at 105 s runs without a sleep before it: the tick due
  // at 60 s is already past. Then 105 / 30 gives 3 whole intervals, so the next tick is at 120 s,
  // 15 s away.
  Tick(r, ctx, 3, 15s);  // to 120: back on the schedule
  while (r.passes.load() < 4) std::this_thread::yield();
  cancel();
  loop.join();
  EXPECT_EQ(r.Times(), (std::vector<long>{0, 30, 105, 120}));
}

TEST(RunLoop, EndsWhenTheRootEndsDuringAPassOrAWait) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  int passes = 0;
  // Runs on the test's own thread: the pass cancels its own context, so RunLoop returns without
  // the clock being moved.
  RunLoop(ctx, clock, 1s, [&, c = cancel](const core::Context&) mutable {
    ++passes;
    c();
  });
  EXPECT_EQ(passes, 1);

  auto [ctx2, cancel2] = core::WithCancel(core::Context::Background());
  // The clock is not advanced during this one-hour wait, so join can return only if cancelling
  // wakes the sleeper.
  std::thread loop([&, ctx2 = ctx2] { RunLoop(ctx2, clock, 1h, [](const core::Context&) {}); });
  ASSERT_TRUE(clock.WaitForSleepers(1, core::Context::Background()));
  cancel2();
  loop.join();
}

TEST(RunLoop, NonPositiveIntervalRunsNothing) {
  core::FakeClock clock;
  int passes = 0;
  RunLoop(core::Context::Background(), clock, 0s, [&](const core::Context&) { ++passes; });
  EXPECT_EQ(passes, 0);
}

TEST(PruneJoinAuthorizations, LogsAFailureAndTheRemovedEntriesOnly) {
  const std::string dir = core::testutil::TempDir("prune");
  const std::string store = dir + "/join-authorizations.json";
  // Declared before the server that is given its address, so it is destroyed after it.
  manager::testing::FakeRaftClient raft;
  manager::ServerDeps deps;
  deps.raft = &raft;
  auto server = manager::NewServer(std::move(deps));
  server->SetJoinAuthorizationsPath(store);
  core::testing::LogCapture log;

  pruneJoinAuthorizationsOnce(core::Context::Background(), *server);  // no store: silent
  ASSERT_FALSE(core::WriteFileAtomic(store,
                                     R"({"authorizations":[{"id":"auth-2","node_id":"n","fingerprint":"f",)"
                                     R"("expires_at_unix":1},{"id":"auth-1","node_id":"m","fingerprint":"f",)"
                                     R"("expires_at_unix":1}]})",
                                     0600));
  // With this answer the pass fails and must remove nothing: the later pass still finds both
  // entries.
  raft.authorizationUse = [](const std::string&) {
    return core::Result<manager::AuthorizationUse>(core::Error::New("raft: this node is not the leader"));
  };
  pruneJoinAuthorizationsOnce(core::Context::Background(), *server);
  raft.authorizationUse = [](const std::string& id) {
    manager::AuthorizationUse use;
    use.found = true;
    use.request_id = "jr-" + id;
    return core::Result<manager::AuthorizationUse>(use);
  };
  pruneJoinAuthorizationsOnce(core::Context::Background(), *server);
  pruneJoinAuthorizationsOnce(core::Context::Background(), *server);  // nothing left: silent
  std::system(("rm -rf " + dir).c_str());
  // Compares the full log, so four passes must give exactly two lines. The ids appear in the order
  // of the store file, auth-2 first, not sorted.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                       "keeperd: pruning spent join authorizations: checking whether authorization entry \"auth-2\" "
                       "was spent: raft: this node is not the leader",
                       "keeperd: removed 2 spent join authorization entries: [auth-2 auth-1]",
                   }));
}

TEST(ReconcileLoop, AFailedPassIsLoggedWithTheLoopsName) {
  std::vector<std::string> lines;
  core::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  cluster::Reconciler r;  // no node id: the pass refuses before it asks anything
  reconcileOnce(core::Context(), r);
  // Reset before the assertions, because a failing ASSERT_EQ returns at once and would leave a
  // sink that refers to the destroyed `lines`.
  core::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("keeperd: reconcile: cluster: this Comb's node id is empty"), std::string::npos) << lines[0];
  // The refused pass still counts as an attempt, but not as a success.
  EXPECT_TRUE(r.LastReconcileAttempt().has_value());
  EXPECT_FALSE(r.LastReconcileSuccess().has_value());
}

// The tasks are handed over in the order they start; the heartbeat only when it is enabled.
TEST(BackgroundTasks, StartInTheirOrderWithTheHeartbeatOnlyWhenEnabled) {
  for (bool heartbeat : {false, true}) {
    nodeconfig::Config cfg;
    cfg.PulsekiteEnabled = heartbeat;
    std::vector<std::string> started;
    // Records the name and drops the function, so no task runs and the pointers left null in
    // BackgroundTasks are not followed. cfg is set because the heartbeat switch is read during the
    // call.
    startBackgroundTasks([&](const std::string& name, std::function<void(const core::Context&)>) {
      started.push_back(name);
    }, core::SystemClock(), BackgroundTasks{.cfg = &cfg});
    std::vector<std::string> want = {"reconcile", "assumption check", "origin-ca renewal", "peer TLS hostname refresh",
                                     "peer allowlist refresh", "peer CA write", "join-authorization prune"};
    if (heartbeat) want.push_back("heartbeat");
    want.insert(want.end(), {"pending restart confirmation", "controlled-update handoff confirmation"});
    EXPECT_EQ(started, want) << "heartbeat " << heartbeat;
  }
}

}  // namespace
}  // namespace varnel::keeperd
