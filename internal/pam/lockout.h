// Refusing password guesses for a while after repeated failures of the same user name.
//
// Per user key (the user name cut to its first 256 bytes) the tracker counts failures in a window
// of 15 minutes that opens with the first failure; the fifth failure of a window locks the key for
// 15 minutes, and every later failure of the same window moves the end of the lock to 15 minutes
// after that failure. A success forgets the key's failures. Because the lock ends at or after the end of
// its window, a key whose lock has ended starts again with a fresh window and five attempts.
//
// The tracker also counts the attempts in flight, so that parallel guesses cannot outrun the
// lock: an attempt starts (Begin) only while the key's failures in the current window plus its
// attempts in flight stay below five, and the Attempt it returns gives its place back on every
// path, recorded or not.
//
// Memory: entries whose window and lock are over are swept away, at most once every quarter
// window unless the map is over its bound. After each recorded failure the map holds at most
// 10000 entries; beyond that the unlocked entries with the oldest window start go first. Locked
// entries and the entry just recorded are never evicted, so those alone may keep the map above
// the bound. Nothing is stored on disk: a restart forgets every failure and lock.
//
// Time is the clock's steady time, so a stepped wall clock neither opens nor extends a lock.
//
// Thread safety: every method may be called from any thread; one lock guards the whole tracker and
// is never held while PAM is asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/core/clock.h"

namespace varnel::pam {

class LockoutTracker {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::minutes kLockDuration{15};
  static constexpr size_t kMaxUserKeyBytes = 256;
  static constexpr size_t kMaxEntries = 10000;

  // The clock must outlive the tracker.
  explicit LockoutTracker(core::Clock& clock);
  LockoutTracker(const LockoutTracker&) = delete;
  LockoutTracker& operator=(const LockoutTracker&) = delete;

  struct LockState {
    bool locked = false;
    std::chrono::nanoseconds remaining{0};  // zero when not locked
  };

 private:
  enum class Outcome { kUnrecorded, kSucceeded, kFailed };

 public:
  // One reserved attempt of a user key. Move-only; Succeeded and Failed record the outcome and
  // give the place back, destroying an unfinished Attempt gives it back without recording anything
  // (the check could not be made). Must not outlive its tracker.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    ~Attempt();

    // True when the attempt may ask PAM; false when the user is locked or has no attempt left.
    explicit operator bool() const { return tracker_ != nullptr; }

    // RecordSuccess for the user, then the place is given back. No effect on an empty Attempt.
    void Succeeded();
    // RecordFailure for the user, then the place is given back. No effect on an empty Attempt.
    void Failed();

   private:
    friend class LockoutTracker;
    Attempt(LockoutTracker* tracker, std::string key) : tracker_(tracker), key_(std::move(key)) {}
    void Finish(Outcome outcome);

    LockoutTracker* tracker_ = nullptr;
    std::string key_;
  };

  struct Start {
    LockState lock;   // locked: refused for that reason, with the remaining time
    Attempt attempt;  // empty when refused (locked, or every attempt of the window taken)
  };

  // Checks the lock and reserves an attempt in one step.
  Start Begin(std::string_view user);

  // Whether the user key is locked now, and for how long still.
  LockState Locked(std::string_view user) const;
  // Counts one failure of the user key (opening a new window when none is current) and locks it
  // from the fifth on, each time until 15 minutes after this failure; then sweeps, keeping this key.
  void RecordFailure(std::string_view user);
  // Forgets the user key's failures.
  void RecordSuccess(std::string_view user);

  // For tests and diagnostics: the number of entries, and a key's failures in its entry (0 when
  // it has none; a window that has run out still shows its count until the next failure).
  size_t Entries() const;
  int Failures(std::string_view user) const;

 private:
  struct AttemptState {
    int count = 0;                                         // failures in the current window
    core::Clock::SteadyTime windowStart;                   // first failure of the window
    std::optional<core::Clock::SteadyTime> lockedUntil;    // unset when never locked
  };

  static std::string Key(std::string_view user);
  // The steps below run with mu_ held.
  LockState LockAt(const std::string& key, core::Clock::SteadyTime now) const;
  int FailuresInWindow(const std::string& key, core::Clock::SteadyTime now) const;
  void CountFailure(const std::string& key, core::Clock::SteadyTime now);
  void Sweep(core::Clock::SteadyTime now, const std::string& kept);
  void EndAttempt(const std::string& key, Outcome outcome);

  core::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, AttemptState> attempts_;
  std::optional<core::Clock::SteadyTime> lastSweep_;  // unset until the first sweep
  // Attempts in flight per user key; a key leaves the map when its last attempt ends, so its size
  // is bounded by the calls running at once.
  std::unordered_map<std::string, int> inFlight_;
};

}  // namespace varnel::pam
