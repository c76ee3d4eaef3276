/*
 * Checks that a cancel call, a passed deadline and a stop request each end a context, and that the
 * first two reach a child's sleeps and callbacks.
 */
#include "internal/core/context.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<int> fired = 0;
  // The handle has to stay held, because dropping it would end the registration before cancel()
  // runs.
  auto reg = child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  cancel();
  EXPECT_EQ(fired.load(), 1);
  auto late = child.OnDone([&] { ++fired; });  // an ended context runs the callback at once
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsSleepAndIsInheritedByChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, child_cancel] = WithCancel(ctx);
  // The child has no deadline of its own, so only the parent's 20ms limit can cut this hour-long
  // sleep short.
  Error slept = child.Sleep(1h);
  EXPECT_TRUE(Is(slept, ErrDeadlineExceeded())) << slept.message();
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), 0ns);
  EXPECT_FALSE(Context::Background().Remaining());
}

TEST(Context, StopTokenCancels) {
  std::stop_source src;
  Context ctx = WithStopToken(Context::Background(), src.get_token());
  std::thread t([&] { src.request_stop(); });
  // The stop request may come before or after this wait begins.
  ctx.Wait();
  t.join();
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
}

}  // namespace
}  // namespace varnel::core
