// Time as the system's loops, leases, lockouts, renewals and expiries see it: wall time, steady
// time and a sleep that ends early with its context. Production code takes a Clock& (normally
// SystemClock()); tests give a FakeClock and move it by hand, so no test waits for real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::core {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The wall-clock time, for what is stored or shown (record times, expiry stamps).
  virtual WallTime Now() const = 0;
  // A monotonic time, for spans and timeouts within this process.
  virtual SteadyTime Steady() const = 0;
  // Waits for d or until ctx ends, whichever is first. Returns ctx's error in the second case and
  // the empty error when the whole span passed; d <= 0 returns ctx's current error at once.
  virtual Error Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// Whole seconds since the Unix epoch, as the records and answers carry times.
inline int64_t UnixSeconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The process's real clock. Safe from any thread.
Clock& SystemClock();

// A clock that moves only when told. Now() starts at the given wall time (default 2026-01-01
// 00:00:00 UTC) and Steady() at an arbitrary point; Advance moves both. A Sleep returns once the
// clock has been advanced past its end or its context ends. Safe from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));

  WallTime Now() const override;
  SteadyTime Steady() const override;
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Moves both times forward by d (d >= 0) and wakes the sleepers whose span has passed.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time alone (a host whose clock was stepped); steady time does not move.
  void SetWall(WallTime t);
  // How many Sleeps are waiting now.
  size_t Sleepers() const;
  // Blocks until at least n Sleeps are waiting or ctx ends; false when ctx ended first. Tests use
  // it to know a loop has reached its sleep before they advance the clock.
  bool WaitForSleepers(size_t n, const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;
  SteadyTime steady_;
  size_t sleepers_ = 0;
};

}  // namespace varnel::core
