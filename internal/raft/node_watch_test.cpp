#include "internal/raft/node_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;

// A scripted node: Wait hands out the script's notifications (none = the wait ran out); once the
// script is used up the node shuts down.
class FakeWatch : public LeadershipWatch {
 public:
  std::deque<std::optional<bool>> script;
  // What IsLeader reports, kept apart from the script so that a notification and the current role
  // can disagree.
  bool leader = true;
  // Failure texts of the next calls; past the end, the identity is "c1" and the epoch 1.
  std::deque<std::string> identity_failures;
  std::deque<std::string> epoch_failures;
  core::Error sidecar_error;
  std::function<void()> on_identity;  // runs inside EnsureColonyIdentity

  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> lines;
  std::vector<std::string> sidecars;
  bool stopped = false;

  std::optional<bool> Wait(std::chrono::milliseconds timeout) override {
    // Recorded before the script is looked at, so the final wait counts too: a script of two
    // entries gives three waits unless the run stops early.
    waits.push_back(timeout);
    if (script.empty()) {
      stopped = true;
      return std::nullopt;
    }
    auto next = script.front();
    script.pop_front();
    return next;
  }
  bool Stopped() override { return stopped; }
  bool IsLeader() override { return leader; }
  core::Result<std::string> EnsureColonyIdentity() override {
    // Runs before the failure is picked, so a test can change the role or stop the node in the
    // middle of a commit.
    if (on_identity) on_identity();
    if (std::string f = Next(identity_failures); !f.empty()) return core::Error::New(f);
    return std::string("c1");
  }
  core::Result<std::uint64_t> EnsureColonyEpoch() override {
    if (std::string f = Next(epoch_failures); !f.empty()) return core::Error::New(f);
    return std::uint64_t{1};
  }
  core::Error WriteSidecar(const std::string& colony_id) override {
    sidecars.push_back(colony_id);
    return sidecar_error;
  }
  void Log(const std::string& line) override { lines.push_back(line); }

 private:
  // Takes the next failure text. An empty string means success, so a scripted failure needs a
  // text.
  static std::string Next(std::deque<std::string>& q) {
    if (q.empty()) return "";
    std::string v = q.front();
    q.pop_front();
    return v;
  }
};

// First retry, retry limit and idle wait. Doubling from 10 gives 20 and then 40, which the limit
// cuts to 35; idle is far larger, so the recorded waits show whether a retry was pending.
const WatchTiming kTiming{10ms, 35ms, 1000ms};
using Lines = std::vector<std::string>;
using Waits = std::vector<std::chrono::milliseconds>;

TEST(WatchLeadershipTest, GainOfLeadershipRecordsTheColonyAndWritesTheSidecar) {
  FakeWatch w;
  w.script = {true};
  watchLeadership(w, kTiming);
  EXPECT_EQ(w.lines, (Lines{"Colony identity is c1", "Colony epoch is 1"}));
  EXPECT_EQ(w.sidecars, (Lines{"c1"}));
}

TEST(WatchLeadershipTest, LossAndStaleGainAreIgnored) {
  FakeWatch w;
  // Three ways to do nothing: a loss, a wait that ran out with no retry pending, and a gain that
  // IsLeader no longer confirms.
  w.script = {false, std::nullopt, true};
  w.leader = false;  // the gain is already stale when it is read
  watchLeadership(w, kTiming);
  EXPECT_TRUE(w.lines.empty());
  EXPECT_TRUE(w.sidecars.empty());
}

TEST(WatchLeadershipTest, FailedIdentityIsRetriedWithBackoffWhileLeading) {
  FakeWatch w;
  std::string refused = "committing the Colony identity: raft: this node is not the leader";
  // Four failures, so the fifth try succeeds: one for the gain and one for each of the four waits
  // that run out.
  w.identity_failures = {refused, refused, refused, refused};
  w.script = {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  watchLeadership(w, kTiming);
  Lines want(4, "could not establish the Colony identity: " + refused);
  want.push_back("Colony identity is c1");
  want.push_back("Colony epoch is 1");
  EXPECT_EQ(w.lines, want);
  EXPECT_EQ(w.sidecars, (Lines{"c1"}));
  // Idle, then 10, 20, 35 (capped), 35 ms between the tries, and idle again once it succeeded.
  EXPECT_EQ(w.waits, (Waits{1000ms, 10ms, 20ms, 35ms, 35ms, 1000ms}));
}

TEST(WatchLeadershipTest, RetryEndsWithLeadership) {
  FakeWatch w;
  w.identity_failures = {"x"};
  w.script = {true, std::nullopt};
  bool* leader = &w.leader;
  w.on_identity = [leader] { *leader = false; };  // leadership is lost during the first commit
  watchLeadership(w, kTiming);
  EXPECT_EQ(w.lines, (Lines{"could not establish the Colony identity: x"}));
  // The 10 ms wait belongs to the pending retry. When it runs out the node no longer leads, so the
  // retry is dropped without another try and the loop idles.
  EXPECT_EQ(w.waits, (Waits{1000ms, 10ms, 1000ms}));
}

TEST(WatchLeadershipTest, NewNotificationRestartsTheBackoff) {
  FakeWatch w;
  w.identity_failures = {"x", "x"};
  // The second gain arrives during the 20 ms wait and is acted on at once. Both failures are used
  // up by then, so the try succeeds and the next wait is idle.
  w.script = {true, std::nullopt, true};
  watchLeadership(w, kTiming);
  EXPECT_EQ(w.waits, (Waits{1000ms, 10ms, 20ms, 1000ms}));
}

TEST(WatchLeadershipTest, FailedEpochStillWritesTheSidecarAndIsRetried) {
  FakeWatch w;
  w.epoch_failures = {"committing the Colony epoch: boom"};
  w.script = {true, std::nullopt};
  watchLeadership(w, kTiming);
  // A retry goes through both steps again, which is why the identity is logged and the sidecar
  // written twice.
  EXPECT_EQ(w.lines, (Lines{"Colony identity is c1", "could not establish the Colony epoch: committing the Colony epoch: boom",
                            "Colony identity is c1", "Colony epoch is 1"}));
  EXPECT_EQ(w.sidecars, (Lines{"c1", "c1"}));
}

TEST(WatchLeadershipTest, SidecarFailureIsOnlyAWarning) {
  FakeWatch w;
  w.sidecar_error = core::Error::New("writing the Colony sidecar to /d/colony-identity.json: read-only file system");
  w.script = {true, std::nullopt};
  watchLeadership(w, kTiming);
  EXPECT_EQ(w.lines, (Lines{"Colony identity is c1", "Colony epoch is 1",
                            "WARNING: could not record the Colony identity sidecar: writing the Colony sidecar to "
                            "/d/colony-identity.json: read-only file system"}));
  // Idle waits throughout: a failed sidecar write does not schedule a retry.
  EXPECT_EQ(w.waits, (Waits{1000ms, 1000ms, 1000ms}));
}

TEST(WatchLeadershipTest, ShutdownDuringACommitEndsWithoutAFailureLine) {
  FakeWatch w;
  w.identity_failures = {"raft is shut down"};
  bool* stopped = &w.stopped;
  w.on_identity = [stopped] { *stopped = true; };
  // The second gain is never read, because the loop returns from the first commit once the node
  // has stopped.
  w.script = {true, true};
  watchLeadership(w, kTiming);
  EXPECT_TRUE(w.lines.empty());
  EXPECT_EQ(w.waits.size(), 1u);
}

}  // namespace
}  // namespace varnel::raft
