#include "internal/pam/lockout.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace varnel::pam {

using SteadyTime = core::Clock::SteadyTime;

// A quarter window, 3m45s; in seconds, since a quarter of 15 whole minutes would round down.
constexpr std::chrono::seconds kSweepEvery = std::chrono::seconds(LockoutTracker::kWindow) / 4;

LockoutTracker::LockoutTracker(core::Clock& clock) : clock_(clock) {}

std::string LockoutTracker::Key(std::string_view user) {
  return std::string(user.substr(0, kMaxUserKeyBytes));
}

namespace {

template <class State>
bool WindowOver(const State& s, SteadyTime now) {
  return now - s.windowStart > LockoutTracker::kWindow;
}

template <class State>
bool LockedAt(const State& s, SteadyTime now) {
  return s.lockedUntil && now < *s.lockedUntil;
}

// A never-locked entry counts as over, like one whose lock has ended.
template <class State>
bool LockOver(const State& s, SteadyTime now) {
  return !s.lockedUntil || now > *s.lockedUntil;
}

}  // namespace

LockoutTracker::LockState LockoutTracker::LockAt(const std::string& key, SteadyTime now) const {
  auto it = attempts_.find(key);
  if (it == attempts_.end() || !LockedAt(it->second, now)) return {};
  return {true, *it->second.lockedUntil - now};
}

// The failures that still count against the next attempt: none when the window has run out,
// since the next failure opens a new one, and none once a lock has ended, which gives the user
// five fresh attempts (the lock ends with its window or later).
int LockoutTracker::FailuresInWindow(const std::string& key, SteadyTime now) const {
  auto it = attempts_.find(key);
  if (it == attempts_.end() || WindowOver(it->second, now)) return 0;
  if (it->second.lockedUntil && !LockedAt(it->second, now)) return 0;
  return it->second.count;
}

LockoutTracker::Start LockoutTracker::Begin(std::string_view user) {
  std::string key = Key(user);
  std::lock_guard<std::mutex> lock(mu_);
  SteadyTime now = clock_.Steady();
  Start start;
  start.lock = LockAt(key, now);
  if (start.lock.locked) return start;
  // The reservation is what keeps a burst of parallel guesses from all reaching PAM before the
  // failure that locks the key is recorded.
  auto flying = inFlight_.find(key);
  int running = flying == inFlight_.end() ? 0 : flying->second;
  if (FailuresInWindow(key, now) + running >= kMaxAttempts) return start;
  ++inFlight_[key];
  start.attempt = Attempt(this, std::move(key));
  return start;
}

LockoutTracker::LockState LockoutTracker::Locked(std::string_view user) const {
  std::string key = Key(user);
  std::lock_guard<std::mutex> lock(mu_);
  return LockAt(key, clock_.Steady());
}

void LockoutTracker::RecordFailure(std::string_view user) {
  std::string key = Key(user);
  std::lock_guard<std::mutex> lock(mu_);
  CountFailure(key, clock_.Steady());
}

void LockoutTracker::RecordSuccess(std::string_view user) {
  std::string key = Key(user);
  std::lock_guard<std::mutex> lock(mu_);
  attempts_.erase(key);
}

void LockoutTracker::CountFailure(const std::string& key, SteadyTime now) {
  auto it = attempts_.find(key);
  if (it == attempts_.end() || WindowOver(it->second, now)) {
    it = attempts_.insert_or_assign(key, AttemptState{0, now, std::nullopt}).first;
  }
  AttemptState& s = it->second;
  ++s.count;
  // Failures past the fifth still arrive while locked (guesses that passed the lock test before
  // it closed); each one pushes the end of the lock out again, so a burst cannot end it early.
  if (s.count >= kMaxAttempts) s.lockedUntil = now + kLockDuration;
  Sweep(now, key);
}

void LockoutTracker::Sweep(SteadyTime now, const std::string& kept) {
  if (attempts_.size() <= kMaxEntries && lastSweep_ && now - *lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  std::erase_if(attempts_, [&](const auto& entry) {
    return entry.first != kept && WindowOver(entry.second, now) && LockOver(entry.second, now);
  });
  if (attempts_.size() <= kMaxEntries) return;

  // Evicting the oldest windows first, in one pass: the same entries as deleting the oldest one
  // at a time, without a scan of the whole map per entry. Equal starts go by key so the choice
  // does not depend on the map's order.
  using Candidate = std::tuple<SteadyTime, std::string>;
  std::vector<Candidate> candidates;
  for (const auto& [key, s] : attempts_) {
    if (key != kept && !LockedAt(s, now)) candidates.emplace_back(s.windowStart, key);
  }
  size_t excess = std::min(attempts_.size() - kMaxEntries, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                    candidates.end());
  for (size_t i = 0; i < excess; ++i) attempts_.erase(std::get<1>(candidates[i]));
}

void LockoutTracker::EndAttempt(const std::string& key, Outcome outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  auto flying = inFlight_.find(key);
  if (flying != inFlight_.end() && --flying->second <= 0) inFlight_.erase(flying);
  switch (outcome) {
    case Outcome::kSucceeded: attempts_.erase(key); break;
    case Outcome::kFailed: CountFailure(key, clock_.Steady()); break;
    case Outcome::kUnrecorded: break;
  }
}

size_t LockoutTracker::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return attempts_.size();
}

int LockoutTracker::Failures(std::string_view user) const {
  std::string key = Key(user);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = attempts_.find(key);
  return it == attempts_.end() ? 0 : it->second.count;
}

LockoutTracker::Attempt::Attempt(Attempt&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)), key_(std::move(other.key_)) {}

LockoutTracker::Attempt& LockoutTracker::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    Finish(Outcome::kUnrecorded);
    tracker_ = std::exchange(other.tracker_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

LockoutTracker::Attempt::~Attempt() { Finish(Outcome::kUnrecorded); }

void LockoutTracker::Attempt::Succeeded() { Finish(Outcome::kSucceeded); }
void LockoutTracker::Attempt::Failed() { Finish(Outcome::kFailed); }

void LockoutTracker::Attempt::Finish(Outcome outcome) {
  if (tracker_ == nullptr) return;
  std::exchange(tracker_, nullptr)->EndAttempt(key_, outcome);
}

}  // namespace varnel::pam
