// The node's leadership watcher: each time this node gains leadership it makes sure that the
// Colony identity and epoch are recorded in the replicated state and writes the Colony sidecar.
//
// The loop is written against the small LeadershipWatch interface so that its decisions (what is
// ignored, what is logged, when it retries and when it ends) are tested without a cluster; Node
// runs it on a thread of its own from New to Shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/error.h"

namespace varnel::raft {

class LeadershipWatch {
 public:
  virtual ~LeadershipWatch() = default;
  // The next leadership notification (true: gained, false: lost), waiting at most `timeout`;
  // none when the time passed or the node is shutting down.
  virtual std::optional<bool> Wait(std::chrono::milliseconds timeout) = 0;
  // The node is shutting down: the watcher ends, without a failure line for work it abandons.
  virtual bool Stopped() = 0;
  // The library reports this node as leader now.
  virtual bool IsLeader() = 0;
  virtual core::Result<std::string> EnsureColonyIdentity() = 0;
  virtual core::Result<std::uint64_t> EnsureColonyEpoch() = 0;
  virtual core::Error WriteSidecar(const std::string& colony_id) = 0;
  // One line through the node's logger (date and time prefix, no program name).
  virtual void Log(const std::string& line) = 0;
};

struct WatchTiming {
  // A failed commit of the identity or the epoch is tried again after `retry_first`, doubling up
  // to `retry_max`, for as long as this node keeps leading. Without this, a Colony whose only
  // member failed once would wait for a gain of leadership that never comes.
  std::chrono::milliseconds retry_first = std::chrono::seconds(1);
  std::chrono::milliseconds retry_max = std::chrono::seconds(30);
  // How long one wait lasts when nothing is to be retried; Wait returns earlier on a
  // notification or at shutdown.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
};

// Runs until watch.Stopped() holds. Lines: "Colony identity is %s", "Colony epoch is %d",
// "could not establish the Colony identity: %v", "could not establish the Colony epoch: %v",
// "WARNING: could not record the Colony identity sidecar: %v".
void watchLeadership(LeadershipWatch& watch, const WatchTiming& timing = {});

}  // namespace varnel::raft
