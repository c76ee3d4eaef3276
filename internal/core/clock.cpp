/*
 * Provides the real clock and one that tests move by hand. In the latter a single mutex guards
 * both times and the number of sleepers, and a single condition serves sleepers, those waiting for
 * sleepers and ending contexts alike, which is why it wakes all waiters.
 */
#include "internal/core/clock.h"

#include <memory>

namespace varnel::core {

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1))) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::Steady() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

Error FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return ctx.Err();
  // The context's end must wake this sleeper, which waits on the clock's own condition. The flag is
  // shared: the callback may still run on the ending thread after this call has returned.
  auto ended = std::make_shared<bool>(false);
  // Must be registered before mu_ is locked: if ctx has already ended, OnDone runs the callback
  // right here, and it takes mu_ itself.
  auto wake = ctx.OnDone([this, ended] {
    std::lock_guard<std::mutex> lock(mu_);
    *ended = true;
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // The end is fixed under the same lock that counts the sleeper, so an Advance made after
  // WaitForSleepers has seen it counts in full.
  SteadyTime until = steady_ + d;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return steady_ >= until || *ended; });
  --sleepers_;
  // If the span has passed as well, the sleep counts as complete even though the context ended.
  bool cut = *ended && steady_ < until;
  lock.unlock();
  cv_.notify_all();
  return cut ? ctx.Err() : Error();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (d.count() > 0) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    }
  }
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  // No wake-up is needed, as sleeps are measured in steady time.
  wall_ = t;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, const Context& ctx) const {
  auto ended = std::make_shared<bool>(false);
  auto wake = ctx.OnDone([this, ended] {
    std::lock_guard<std::mutex> lock(mu_);
    *ended = true;
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n || *ended; });
  // Judged by the count, so enough sleepers mean true even when ctx has ended too.
  return sleepers_ >= n;
}

}  // namespace varnel::core
