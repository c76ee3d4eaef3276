/*
 * Moves raft leadership to one configured node whenever this node leads in its place.
 * PreferredLeaderTransfer makes one decision: it does nothing on a follower, on the preferred node
 * itself, during the cool-down or when the target is not a member, and otherwise attempts the
 * transfer. The loop repeats that decision at a fixed interval until its context ends and logs the
 * attempts. The time of the last attempt is the state carried from one check to the next.
 */
#include "internal/raft/preferred_leader.h"

#include "internal/core/log.h"
#include "internal/core/text.h"

namespace varnel::raft {

PreferredLeader::PreferredLeader(LeadershipControl& control, std::string preferred_id, core::Clock& clock)
    : control_(control), preferred_id_(std::move(preferred_id)), clock_(clock) {
}

// An unreadable configuration and an unknown id both give nullopt, so the caller reports them
// alike.
std::optional<std::string> PreferredLeader::serverAddress(const std::string& id) {
  auto servers = control_.Configuration();
  if (!servers.ok()) return std::nullopt;
  for (const auto& s : *servers) {
    if (s.ID == id) return s.Address;
  }
  return std::nullopt;
}

// A case with nothing to do returns no error, leaves Attempted false and explains itself in
// Detail. `mu_` is held just around `last_attempt_` and not during the transfer, which may take
// long.
core::Error PreferredLeader::PreferredLeaderTransfer(const core::Context& ctx, PreferredLeaderResult* result) {
  *result = PreferredLeaderResult{};
  if (preferred_id_.empty()) return core::Error::New("raft: no preferred leader is configured");
  const std::string self = control_.NodeID();

  std::optional<std::chrono::nanoseconds> cooling;  // the time since the last attempt, while cooling down
  {
    std::lock_guard lock(mu_);
    if (last_attempt_) {
      auto elapsed = clock_.Steady() - *last_attempt_;
      if (elapsed < kPreferredLeaderCooldown) cooling = elapsed;
    }
  }

  if (!control_.IsLeader()) {
    result->Detail = self + " is not the raft leader, so it cannot transfer leadership to " + preferred_id_;
    return core::Error();
  }
  if (preferred_id_ == self) {
    result->Detail = self + " is both the leader and the configured preferred leader; nothing to do";
    return core::Error();
  }
  // Tested after the checks for leadership and for being the preferred node, so that Detail gives
  // those reasons first.
  if (cooling) {
    result->Detail = self + " is the leader and " + preferred_id_ + " is preferred, but the last transfer attempt was " +
                     core::FormatDuration(std::chrono::round<std::chrono::seconds>(*cooling)) + " ago (cooldown is " +
                     core::FormatDuration(kPreferredLeaderCooldown) + "); skipping to avoid thrashing";
    return core::Error();
  }
  auto address = serverAddress(preferred_id_);
  if (!address) {
    result->Detail = self + " is the leader, but preferred leader " + preferred_id_ +
                     " is not a known member of the current configuration; nothing to do";
    return core::Error();
  }

  {
    // Set before the transfer, so that a failed attempt starts the cool-down as well.
    std::lock_guard lock(mu_);
    last_attempt_ = clock_.Steady();
  }
  auto [tctx, cancel] = core::WithTimeout(ctx, kPreferredLeaderTransferLimit);
  core::Error err = AwaitTransfer(tctx, control_, preferred_id_, *address);
  cancel();
  if (err && control_.StateName() != "Leader") {
    // The library settles a transfer as soon as this node has stepped down, which can be before
    // the new leader is known here; give the election a moment before calling it a failure.
    for (int i = 0; i < 30 && control_.LeaderID().empty(); ++i) {
      // Waits at most 30 times 100 ms, about 3 s. It sleeps on `ctx` because `tctx` has already
      // been cancelled.
      if (clock_.Sleep(ctx, std::chrono::milliseconds(100))) break;
    }
    if (control_.LeaderID() == preferred_id_) err = core::Error();
  }
  result->Attempted = true;
  if (err) {
    result->Detail = self + " attempted to transfer leadership to preferred leader " + preferred_id_ +
                     " but it did not complete (" + err.message() + "); " + self + " remains leader";
    return err;
  }
  result->Transferred = true;
  result->Detail = self + " transferred leadership to preferred leader " + preferred_id_;
  return core::Error();
}

// The first check comes one interval after the start, and a sleep cut short by `ctx` is the way
// out. With an interval of 500 ms, a check due at 500 that ends at 1700 moves `next` through 1000
// and 1500 to 2000. The interval must be positive, or the catch-up would not end.
void runPreferredLeaderLoop(const core::Context& ctx, PreferredLeader& preferred,
                            const std::function<void(const std::string&)>& logf, std::chrono::nanoseconds interval) {
  logf("tallyd: preferred-leader biasing enabled toward " + core::Quote(preferred.preferred_id()) + " (check every " +
       core::FormatDuration(interval) + ", cooldown " + core::FormatDuration(kPreferredLeaderCooldown) + ")");
  core::Clock& clock = preferred.clock();
  auto next = clock.Steady() + interval;
  for (;;) {
    if (clock.Sleep(ctx, next - clock.Steady())) return;
    PreferredLeaderResult result;
    core::Error err = preferred.PreferredLeaderTransfer(ctx, &result);
    if (err && !core::Is(err, core::ErrCanceled())) {
      logf("tallyd: preferred-leader transfer: " + result.Detail + " (" + err.message() + ")");
    } else if (result.Attempted) {
      logf("tallyd: preferred-leader transfer: " + result.Detail);
    }
    // Like a ticker: ticks that a long check overran are dropped, not made up.
    next += interval;
    auto now = clock.Steady();
    while (next <= now) next += interval;
  }
}

// Blocks until `ctx` ends, so both locals outlive the loop. `control` comes first because
// `preferred` keeps a reference to it.
void runPreferredLeaderLoop(const core::Context& ctx, Node& node, const std::string& preferred_id) {
  NodeLeadership control(node);
  PreferredLeader preferred(control, preferred_id);
  runPreferredLeaderLoop(ctx, preferred, [](const std::string& line) { core::Log(line); });
}

}  // namespace varnel::raft
