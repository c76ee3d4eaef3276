#include "internal/raft/node_watch.h"

#include <algorithm>

namespace varnel::raft {

namespace {

enum class Outcome { kDone, kRetry, kStop };

// The duties of one gain of leadership.
Outcome EstablishColony(LeadershipWatch& watch) {
  auto identity = watch.EnsureColonyIdentity();
  if (!identity.ok()) {
    if (watch.Stopped()) return Outcome::kStop;
    watch.Log("could not establish the Colony identity: " + identity.error().message());
    return Outcome::kRetry;
  }
  watch.Log("Colony identity is " + *identity);
  Outcome outcome = Outcome::kDone;
  auto epoch = watch.EnsureColonyEpoch();
  if (!epoch.ok()) {
    if (watch.Stopped()) return Outcome::kStop;
    watch.Log("could not establish the Colony epoch: " + epoch.error().message());
    outcome = Outcome::kRetry;
  } else {
    watch.Log("Colony epoch is " + std::to_string(*epoch));
  }
  // The sidecar records the identity even when the epoch failed: the identity is what the
  // bootstrap guard needs.
  if (auto err = watch.WriteSidecar(*identity)) {
    watch.Log("WARNING: could not record the Colony identity sidecar: " + err.message());
  }
  return outcome;
}

}  // namespace

void watchLeadership(LeadershipWatch& watch, const WatchTiming& timing) {
  bool retrying = false;
  auto backoff = timing.retry_first;
  while (!watch.Stopped()) {
    auto note = watch.Wait(retrying ? backoff : timing.idle);
    if (watch.Stopped()) return;
    if (note) {
      // A newer notification decides; a loss of leadership also ends any pending retry.
      retrying = false;
      backoff = timing.retry_first;
      if (!*note || !watch.IsLeader()) continue;
    } else {
      if (!retrying) continue;
      if (!watch.IsLeader()) {
        retrying = false;
        continue;
      }
      backoff = std::min(backoff * 2, timing.retry_max);
    }
    switch (EstablishColony(watch)) {
      case Outcome::kStop:
        return;
      case Outcome::kRetry:
        retrying = true;
        break;
      case Outcome::kDone:
        retrying = false;
        backoff = timing.retry_first;
        break;
    }
  }
}

}  // namespace varnel::raft
