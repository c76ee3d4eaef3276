/*
 * Checks the lockout rules against a fake clock, so the edges of a window, a lock or a sweep can
 * be hit to the nanosecond without waiting. Failures reach the tracker directly through
 * RecordFailure, or through Begin and the Attempt it hands out, and the effect is read back with
 * Locked, Failures and Entries. The fixture builds a new clock and tracker for each test, so times
 * in the comments count from the start of that test.
 */
#include "internal/pam/lockout.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::pam {
namespace {

using namespace std::chrono_literals;

class LockoutTrackerTest : public ::testing::Test {
 protected:
  void Fail(const std::string& user, int times = 1) {
    for (int i = 0; i < times; ++i) tracker.RecordFailure(user);
  }

  // Declared before the tracker, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives its user.
  core::FakeClock clock;
  LockoutTracker tracker{clock};
};

TEST_F(LockoutTrackerTest, FifthFailureLocksForFifteenMinutes) {
  Fail("alice", 4);
  EXPECT_FALSE(tracker.Locked("alice").locked);
  Fail("alice");
  LockoutTracker::LockState state = tracker.Locked("alice");
  EXPECT_TRUE(state.locked);
  EXPECT_EQ(state.remaining, 15min);
  EXPECT_FALSE(tracker.Locked("bob").locked);

  clock.Advance(15min - 1ns);
  EXPECT_EQ(tracker.Locked("alice").remaining, 1ns);
  clock.Advance(1ns);
  EXPECT_FALSE(tracker.Locked("alice").locked);
  EXPECT_EQ(tracker.Locked("alice").remaining, 0ns);
  // At exactly 15 minutes the window still counts as current and the entry still holds five
  // failures; the attempt is granted because an ended lock makes them count as zero. The temporary
  // Attempt gives its place back unrecorded.
  EXPECT_TRUE(tracker.Begin("alice").attempt);
  // Once the window is over too, the next failure opens a fresh one.
  clock.Advance(1ns);
  Fail("alice");
  EXPECT_EQ(tracker.Failures("alice"), 1);
}

TEST_F(LockoutTrackerTest, FailuresWhileLockedMoveTheEndOfTheLock) {
  Fail("alice", 5);  // locked until 15 min
  clock.Advance(4min);
  Fail("alice");  // a guess that passed the lock test before it closed
  EXPECT_EQ(tracker.Locked("alice").remaining, 15min);
  clock.Advance(10min);
  Fail("alice");  // still within the window that opened at 0: the lock now ends at 29 min
  EXPECT_EQ(tracker.Locked("alice").remaining, 15min);
  clock.Advance(15min - 1ns);
  EXPECT_TRUE(tracker.Locked("alice").locked);
  clock.Advance(1ns);
  EXPECT_FALSE(tracker.Locked("alice").locked);
  EXPECT_FALSE(tracker.Locked("bob").locked);
}

TEST_F(LockoutTrackerTest, FailureAfterTheWindowOpensANewOne) {
  Fail("alice", 4);
  clock.Advance(15min + 1s);
  Fail("alice");
  EXPECT_EQ(tracker.Failures("alice"), 1);
  EXPECT_FALSE(tracker.Locked("alice").locked);
}

TEST_F(LockoutTrackerTest, SuccessForgetsFailures) {
  Fail("alice", 4);
  tracker.RecordSuccess("alice");
  EXPECT_EQ(tracker.Failures("alice"), 0);
  EXPECT_EQ(tracker.Entries(), 0u);
}

TEST_F(LockoutTrackerTest, UserKeyIsTheFirst256Bytes) {
  std::string prefix(256, 'u');
  // The five names differ only in byte 257, so all of them are cut to one key and their single
  // failures add up to a lock.
  for (char c : std::string("abcde")) tracker.RecordFailure(prefix + c);
  EXPECT_TRUE(tracker.Locked(prefix).locked);
  EXPECT_TRUE(tracker.Locked(prefix + "zzz").locked);
  EXPECT_FALSE(tracker.Locked(prefix.substr(1)).locked);
}

TEST_F(LockoutTrackerTest, AttemptsInFlightCountAgainstTheWindow) {
  Fail("alice", 3);
  LockoutTracker::Start a = tracker.Begin("alice");
  LockoutTracker::Start b = tracker.Begin("alice");
  ASSERT_TRUE(a.attempt);
  ASSERT_TRUE(b.attempt);
  // Three failures plus two attempts in flight make five, so this one is refused although the key
  // is not locked.
  LockoutTracker::Start c = tracker.Begin("alice");
  EXPECT_FALSE(c.attempt);
  EXPECT_FALSE(c.lock.locked);
  EXPECT_TRUE(tracker.Begin("bob").attempt);  // other users keep their own places

  // An attempt that ends unrecorded gives its place back and counts nothing.
  b = LockoutTracker::Start{};
  EXPECT_EQ(tracker.Failures("alice"), 3);
  // Three failures plus the attempt still held by a make four, which leaves one place.
  LockoutTracker::Start d = tracker.Begin("alice");
  ASSERT_TRUE(d.attempt);
  a.attempt.Failed();
  d.attempt.Failed();
  EXPECT_TRUE(tracker.Locked("alice").locked);
  LockoutTracker::Start e = tracker.Begin("alice");
  EXPECT_TRUE(e.lock.locked);
  EXPECT_FALSE(e.attempt);
}

TEST_F(LockoutTrackerTest, ASuccessInFlightFreesTheOtherPlaces) {
  Fail("alice", 4);
  LockoutTracker::Start a = tracker.Begin("alice");
  ASSERT_TRUE(a.attempt);
  EXPECT_FALSE(tracker.Begin("alice").attempt);
  a.attempt.Succeeded();
  // The first outcome cleared the attempt's tracker pointer, so a second one returns before it
  // touches the count.
  a.attempt.Failed();  // already finished: records nothing more
  EXPECT_EQ(tracker.Failures("alice"), 0);
  for (int i = 0; i < LockoutTracker::kMaxAttempts; ++i) {
    LockoutTracker::Start s = tracker.Begin("alice");
    ASSERT_TRUE(s.attempt) << i;
    s.attempt.Failed();
  }
  EXPECT_TRUE(tracker.Locked("alice").locked);
}

TEST_F(LockoutTrackerTest, AnExpiredWindowLeavesAllPlacesFree) {
  Fail("alice", 4);
  clock.Advance(15min + 1s);
  // Keeps the attempts in flight: dropped inside the loop, each would give its place back and the
  // sixth Begin would succeed. The vector ends with the test body, before the fixture's tracker.
  std::vector<LockoutTracker::Start> starts;
  for (int i = 0; i < LockoutTracker::kMaxAttempts; ++i) {
    starts.push_back(tracker.Begin("alice"));
    EXPECT_TRUE(starts.back().attempt) << i;
  }
  EXPECT_FALSE(tracker.Begin("alice").attempt);
}

TEST_F(LockoutTrackerTest, SweepDeletesOnlyEntriesWhoseWindowAndLockAreOver) {
  Fail("locked");
  Fail("counting");
  clock.Advance(1min);
  Fail("locked", 4);  // locked until 16 min
  clock.Advance(14min + 30s);
  Fail("late");  // at 15.5 min: both windows over, the lock not
  EXPECT_EQ(tracker.Failures("locked"), 5);
  EXPECT_EQ(tracker.Failures("counting"), 0);
  EXPECT_EQ(tracker.Entries(), 2u);
  // Four minutes also exceeds the 3m45s between sweeps; with a shorter step the ended lock would
  // stay in the map.
  clock.Advance(4min);
  Fail("later");  // at 19.5 min the lock is over too
  EXPECT_EQ(tracker.Failures("locked"), 0);
  EXPECT_EQ(tracker.Entries(), 2u);
}

TEST_F(LockoutTrackerTest, SweepsAtMostOnceAQuarterWindow) {
  Fail("old");          // sweeps at 0
  clock.Advance(12min);
  Fail("a");            // sweeps at 12 min
  clock.Advance(3min + 1s);
  Fail("b");            // 3m1s after the last sweep: none, though "old" is over
  // Failures reads the stored count without testing the window, which is how an expired but
  // unswept entry shows.
  EXPECT_EQ(tracker.Failures("old"), 1);
  clock.Advance(45s);
  Fail("c");            // 3m46s after it: sweeps
  EXPECT_EQ(tracker.Failures("old"), 0);
  EXPECT_EQ(tracker.Entries(), 3u);
}

TEST_F(LockoutTrackerTest, BoundEvictsTheOldestWindowButNotTheOneJustRecorded) {
  // Runs once past the bound, 10001 users in about 10 seconds, so no window has expired and only
  // eviction can remove an entry. The 1ms steps make user0 the oldest.
  for (size_t i = 0; i <= LockoutTracker::kMaxEntries; ++i) {
    Fail("user" + std::to_string(i));
    clock.Advance(1ms);
  }
  EXPECT_EQ(tracker.Entries(), LockoutTracker::kMaxEntries);
  EXPECT_EQ(tracker.Failures("user0"), 0);
  EXPECT_EQ(tracker.Failures("user1"), 1);
  EXPECT_EQ(tracker.Failures("user" + std::to_string(LockoutTracker::kMaxEntries)), 1);
}

TEST_F(LockoutTrackerTest, LockedEntriesOutliveTheBound) {
  for (size_t i = 0; i < LockoutTracker::kMaxEntries; ++i) Fail("locked" + std::to_string(i), 5);
  clock.Advance(1ms);
  Fail("first");
  EXPECT_EQ(tracker.Entries(), LockoutTracker::kMaxEntries + 1);
  clock.Advance(1ms);
  // With 10002 entries the excess is two, but the candidates exclude locked keys and the one just
  // recorded, so one entry goes and 10001 remain.
  Fail("second");  // evicts "first", the only unlocked entry it may take
  EXPECT_EQ(tracker.Entries(), LockoutTracker::kMaxEntries + 1);
  EXPECT_EQ(tracker.Failures("first"), 0);
  EXPECT_EQ(tracker.Failures("second"), 1);
  EXPECT_TRUE(tracker.Locked("locked0").locked);
  EXPECT_TRUE(tracker.Locked("locked" + std::to_string(LockoutTracker::kMaxEntries - 1)).locked);
}

}  // namespace
}  // namespace varnel::pam
