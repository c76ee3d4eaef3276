/*
 * Hands leadership to another voter and reports whether this node may restart. The work is done
 * against LeadershipControl; the overloads for a running node only adapt it to that interface. A
 * leader goes through two stages under one derived context: AwaitTransfer, then
 * awaitAnotherLeader. The result is filled in as each stage ends, so after a failure it shows how
 * far the step-aside got.
 */
#include "internal/raft/stepaside.h"

namespace varnel::raft {

// One shared sentinel, built on first use; errors that wrap it can be matched with core::Is.
const core::Error& ErrNoOtherLeader() {
  static const core::Error err =
      core::Error::Sentinel("raft: leadership did not reach another voter before the step-aside deadline");
  return err;
}

core::Result<std::string> awaitAnotherLeader(const core::Context& ctx, LeadershipControl& control,
                                             const std::string& own_id) {
  for (;;) {
    std::string leader = control.LeaderID();
    // All three conditions are needed: the name is empty while no leader is known, it can still be
    // this node's own after it stepped down, and another's name does not count while this node
    // still leads.
    if (!leader.empty() && leader != own_id && !control.IsLeader()) return leader;
    // Sleep returns true when the context ends first. The check above comes before it, so a move
    // that has already happened is reported without waiting.
    if (ctx.Sleep(kStepAsidePollInterval)) {
      return core::WrapMessage(ErrNoOtherLeader().message() + ": state=" + control.StateName(), ErrNoOtherLeader());
    }
  }
}

core::Error StepAsideForRestart(const core::Context& ctx, LeadershipControl& control, std::chrono::nanoseconds timeout,
                                StepAsideResult* result) {
  *result = StepAsideResult{};
  const std::string self = control.NodeID();
  if (!control.IsLeader()) {
    result->SafeToRestart = true;
    result->Detail = self + " is not the raft leader, so there is no leadership to move; nothing on this node was changed";
    return core::Error();
  }
  result->WasLeader = true;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kStepAsideDefaultDeadline;
  // Both stages draw on this one deadline, so with 15 s a transfer that takes 5 s leaves 10 s for
  // seeing the new leader. cancel must wait until the last use of dctx.
  auto [dctx, cancel] = core::WithTimeout(ctx, timeout);

  if (core::Error err = AwaitTransfer(dctx, control, "", "")) {
    cancel();
    result->Detail = self + " is the raft leader and the leadership transfer did not complete (" + err.message() +
                     "); this node is still leading, so it is NOT safe to restart yet";
    return err;
  }
  // Set before the second wait, so that a timeout there reads as transferred but not safe to
  // restart.
  result->Transferred = true;

  auto leader = awaitAnotherLeader(dctx, control, self);
  cancel();
  if (!leader.ok()) {
    result->Detail = self + " handed over leadership but no other voter was observed leading before the deadline (" +
                     leader.error().message() + "); it is NOT safe to restart yet";
    return leader.error();
  }
  result->NewLeaderID = *leader;
  result->SafeToRestart = true;
  result->Detail = self + " was the raft leader; leadership has moved to " + *leader +
                   " and this node is a follower, so it is now safe to restart";
  return core::Error();
}

core::Error StepAsideForRestart(const core::Context& ctx, Node& node, std::chrono::nanoseconds timeout,
                                StepAsideResult* result) {
  NodeLeadership control(node);
  return StepAsideForRestart(ctx, control, timeout, result);
}

core::Error NodeStepAside::StepAsideForRestart(const core::Context& ctx, std::chrono::milliseconds timeout,
                                               StepAsideResult* result) {
  // The raft:: prefix is needed: without it the name would find this member function instead of
  // the free one. The milliseconds widen to nanoseconds without loss.
  return raft::StepAsideForRestart(ctx, node_, timeout, result);
}

}  // namespace varnel::raft
