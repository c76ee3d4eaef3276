// keeperd's periodic work: one loop shape for every background loop and the heartbeat.
#pragma once

#include <chrono>
#include <functional>

#include "internal/core/clock.h"
#include "internal/core/context.h"

namespace varnel::cluster {
class Reconciler;
}  // namespace varnel::cluster

namespace varnel::keeperd {

// Runs pass(root) at once, then once per tick of a ticker of `interval` created after that first
// pass, until root ends. Passes never overlap: a tick that falls due during a pass is held (one
// at most), so a pass longer than the interval is followed at once by exactly one more pass and
// missed ticks are not made up; ticks stay on the schedule set when the ticker was created.
// There is no back-off: the pass logs its own failures and the next tick tries again. Returns when
// root ends, never from a failed pass. `interval` must be positive (start-up refuses others).
void RunLoop(const core::Context& root, core::Clock& clock, std::chrono::nanoseconds interval,
             const std::function<void(const core::Context&)>& pass);

// One reconcile pass; a failed one is logged as "keeperd: reconcile: <error>".
void reconcileOnce(const core::Context& root, cluster::Reconciler& reconciler);
// The reconcile task: reconcileOnce at once and then every `interval` on RunLoop, until root ends.
void runReconcileLoop(const core::Context& root, core::Clock& clock, cluster::Reconciler& reconciler,
                      std::chrono::nanoseconds interval);

}  // namespace varnel::keeperd
