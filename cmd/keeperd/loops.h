// keeperd's periodic work: one loop shape for every background loop and the heartbeat.
#pragma once

#include <chrono>
#include <functional>

#include "internal/core/clock.h"
#include "internal/core/context.h"

namespace varnel::manager {
class Server;
}  // namespace varnel::manager

namespace varnel::keeperd {

// Runs pass(root) at once, then once per tick of a ticker of `interval` created after that first
// pass, until root ends. Passes never overlap: a tick that falls due during a pass is held (one
// at most), so a pass longer than the interval is followed at once by exactly one more pass and
// missed ticks are not made up; ticks stay on the schedule set when the ticker was created.
// There is no back-off: the pass logs its own failures and the next tick tries again. Returns when
// root ends, never from a failed pass. `interval` must be positive (start-up refuses others).
void RunLoop(const core::Context& root, core::Clock& clock, std::chrono::nanoseconds interval,
             const std::function<void(const core::Context&)>& pass);

// How often spent join authorizations are looked for.
inline constexpr std::chrono::seconds kJoinAuthorizationPruneInterval(60);

// One prune of the join-authorization store, logged: a failure as "keeperd: pruning spent join
// authorizations: <cause>", removed entries as "keeperd: removed <n> spent join authorization
// entries: [<ids>]". A pass that removes nothing says nothing.
void pruneJoinAuthorizationsOnce(const core::Context& ctx, manager::Server& server);

// The prune task: pruneJoinAuthorizationsOnce at once and then every interval until root ends.
void runJoinAuthorizationPruneLoop(const core::Context& root, core::Clock& clock, manager::Server& server,
                                   std::chrono::nanoseconds interval = kJoinAuthorizationPruneInterval);

}  // namespace varnel::keeperd
