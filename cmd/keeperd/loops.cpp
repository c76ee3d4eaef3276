#include "cmd/keeperd/loops.h"

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/manager/server.h"

namespace varnel::keeperd {

void RunLoop(const core::Context& root, core::Clock& clock, std::chrono::nanoseconds interval,
             const std::function<void(const core::Context&)>& pass) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  pass(root);
  if (root.Err()) return;
  const core::Clock::SteadyTime origin = clock.Steady();
  // The next tick on the ticker's schedule (origin + k * interval) that has not been taken yet.
  core::Clock::SteadyTime next = origin + interval;
  for (;;) {
    const core::Clock::SteadyTime now = clock.Steady();
    if (now < next) {
      if (clock.Sleep(root, next - now)) return;
    }
    if (root.Err()) return;
    // Taking the held tick: the one after it is the first schedule point later than now, so the
    // ticks missed during a long pass collapse into this one.
    const core::Clock::SteadyTime taken = clock.Steady();
    const auto behind = (taken - origin) / interval;
    next = origin + (behind + 1) * interval;
    pass(root);
    if (root.Err()) return;
  }
}

void pruneJoinAuthorizationsOnce(const core::Context& ctx, manager::Server& server) {
  auto removed = server.PruneSpentJoinAuthorizations(ctx);
  if (!removed.ok()) {
    core::Log("keeperd: pruning spent join authorizations: " + removed.error().message());
    return;
  }
  if (removed->empty()) return;
  core::Log("keeperd: removed " + std::to_string(removed->size()) +
            " spent join authorization entries: " + core::FormatList(*removed));
}

void runJoinAuthorizationPruneLoop(const core::Context& root, core::Clock& clock, manager::Server& server,
                                   std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&server](const core::Context& ctx) { pruneJoinAuthorizationsOnce(ctx, server); });
}

}  // namespace varnel::keeperd
