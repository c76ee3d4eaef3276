/*
 * Runs fake sleeps on a second thread and ends them by moving the clock or ending the context.
 * Real time enters only through short context timeouts of 10 or 20 ms.
 */
#include "internal/core/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepEndsWhenAdvancedPastItsSpanOnly) {
  FakeClock clock;
  auto wall0 = clock.Now();
  auto steady0 = clock.Steady();
  Error result = Error::New("not returned");
  std::thread sleeper([&] { result = clock.Sleep(Context::Background(), 10s); });
  // Without this wait the clock could move before the sleep began; the sleep would then count its
  // 10 s from the later time and not end.
  ASSERT_TRUE(clock.WaitForSleepers(1, Context::Background()));
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1u);  // 1 s short: still asleep
  clock.Advance(1s);
  // After the join, result can be read without a lock.
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.Now() - wall0, 10s);
  EXPECT_EQ(clock.Steady() - steady0, 10s);
}

TEST(FakeClock, SleepReturnsTheContextsErrorWhenCanceledOrPastItsDeadline) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result;
  std::thread sleeper([&, ctx = ctx] { result = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1, Context::Background()));
  cancel();
  sleeper.join();
  EXPECT_TRUE(Is(result, ErrCanceled()));

  // A context whose (real) deadline passes wakes a fake sleep too, and an ended context returns at once.
  auto [short_ctx, c2] = WithTimeout(Context::Background(), 20ms);
  // The fake clock stands still here, so only the context's real deadline can end this hour.
  EXPECT_TRUE(Is(clock.Sleep(short_ctx, 1h), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(clock.Sleep(ctx, 1s), ErrCanceled()));
  EXPECT_FALSE(clock.Sleep(Context::Background(), 0s));
}

TEST(FakeClock, SetWallMovesWallTimeAlone) {
  FakeClock clock;
  auto steady = clock.Steady();
  clock.SetWall(Clock::WallTime(std::chrono::seconds(100)));
  EXPECT_EQ(clock.Now(), Clock::WallTime(std::chrono::seconds(100)));
  EXPECT_EQ(clock.Steady(), steady);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Nobody sleeps on this clock, so the wait can end only through its timeout, and gives false.
  EXPECT_FALSE(clock.WaitForSleepers(1, ctx));
}

TEST(SystemClock, SleepIsCutShortByItsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(Is(SystemClock().Sleep(ctx, 1h), ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace varnel::core
