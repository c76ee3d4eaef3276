#include "internal/pam/login.h"

#include <chrono>

#include "internal/core/text.h"

namespace varnel::pam {

namespace {

bool AcceptableUser(const std::string& user) {
  // A NUL would cut the name PAM sees while the tracker counts the whole name, so one account
  // could be guessed at under endless distinct keys.
  return !user.empty() && user.size() <= LockoutTracker::kMaxUserKeyBytes && user.find('\0') == std::string::npos;
}

std::string LockedText(std::chrono::nanoseconds remaining) {
  // To the nearest second, halves up: 899.6 s left reads 15m0s.
  auto seconds = std::chrono::floor<std::chrono::seconds>(remaining + std::chrono::milliseconds(500));
  return "account temporarily locked after repeated failed attempts; try again in " + core::FormatDuration(seconds);
}

}  // namespace

Answer AuthenticatePassword(LockoutTracker& tracker, Authenticator* authenticator, const std::string& user,
                            const std::string& password) {
  if (authenticator == nullptr) return {false, "this node has no PAM login configured"};
  if (!AcceptableUser(user)) return {};
  LockoutTracker::Start start = tracker.Begin(user);
  if (start.lock.locked) return {false, LockedText(start.lock.remaining)};
  if (!start.attempt) return {};

  core::Result<bool> accepted = authenticator->Authenticate(user, password);
  if (!accepted) return {false, accepted.error().message()};  // the attempt ends unrecorded
  if (*accepted) {
    start.attempt.Succeeded();
    return {true, ""};
  }
  start.attempt.Failed();
  return {};
}

}  // namespace varnel::pam
