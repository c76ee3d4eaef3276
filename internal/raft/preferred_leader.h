// Biasing leadership toward the member that the settings name as preferred leader.
//
// Only the current leader acts: when the preferred member is another server of the latest
// configuration, it hands leadership to it, at most once per cool-down (the cool-down counts from
// the start of the last attempt, successful or not, and is never reset). Nothing here changes the
// replicated state.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/raft/leadership.h"

namespace varnel::raft {

inline constexpr std::chrono::seconds kPreferredLeaderCheckInterval{10};
inline constexpr std::chrono::seconds kPreferredLeaderCooldown{60};
inline constexpr std::chrono::seconds kPreferredLeaderTransferLimit{10};

struct PreferredLeaderResult {
  bool Attempted = false;    // a transfer was started
  bool Transferred = false;  // and it completed
  std::string Detail;        // one sentence for the log
};

// The preferred-leader state of one node: the time of its last attempt, guarded by its own lock,
// which is held only to read or set that time.
class PreferredLeader {
 public:
  // The cool-down is measured on clock's steady time, and the loop below sleeps on it.
  PreferredLeader(LeadershipControl& control, std::string preferred_id, core::Clock& clock = core::SystemClock());

  // One check. Without a preferred leader: an empty result and "raft: no preferred leader is
  // configured". Not leading, being the preferred leader, cooling down, or a preferred id that no
  // server of the configuration has: not attempted, a detail, no error. Otherwise a transfer of
  // at most kPreferredLeaderTransferLimit (or less, with ctx): attempted, with the transfer's
  // error returned as well when it did not complete.
  core::Error PreferredLeaderTransfer(const core::Context& ctx, PreferredLeaderResult* result);

  const std::string& preferred_id() const { return preferred_id_; }
  core::Clock& clock() const { return clock_; }

 private:
  // The address of the first server of the latest configuration whose id is `id` exactly.
  std::optional<std::string> serverAddress(const std::string& id);

  LeadershipControl& control_;
  std::string preferred_id_;
  core::Clock& clock_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
};

// The background task: logs that biasing is on, then checks every `interval` (the first check one
// interval after the start) until ctx ends, logging every attempt and every failure that is not a
// cancellation. `logf` gets whole lines, "tallyd: " included.
void runPreferredLeaderLoop(const core::Context& ctx, PreferredLeader& preferred,
                            const std::function<void(const std::string&)>& logf,
                            std::chrono::nanoseconds interval = kPreferredLeaderCheckInterval);

// The same task for a running node, logging through the process's logger. The node must outlive
// the call; the call returns once ctx has ended and any transfer it started has settled.
void runPreferredLeaderLoop(const core::Context& ctx, Node& node, const std::string& preferred_id);

}  // namespace varnel::raft
