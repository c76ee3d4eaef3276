// Stopping the Cloudflare tunnel connector that this Comb started, and judging whether it runs.
//
// The connector runs under daemon(8), which writes its process id to "cloudflared.pid" in the
// run directory and holds that file locked (flock) for as long as it supervises the connector.
// The pid file lives under /var/db and so outlives a reboot, after which its number may name any
// process; a pid file therefore counts as naming the running connector only while it is locked by
// its writer, the process accepts signal 0, and "ps" names it "cloudflared". Only then is it
// killed. Tools ("ps", "kill") run through the Runner.
//
// Only the reconcile task calls these, one pass at a time.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::cloudflare {

inline constexpr char kDefaultRunDir[] = "/var/db/varnel/cloudflared";
inline constexpr char kPidFileName[] = "cloudflared.pid";
inline constexpr char kConfigFileName[] = "config.yml";
inline constexpr char kConnectorName[] = "cloudflared";

// The connector's process id when it runs, else 0. A missing pid file, one that is not locked, a
// number that is not a process id and a process that is gone or is not the connector all mean not
// running; a pid file that exists but cannot be read is the error ("open <path>: <cause>" or
// "read <path>: <cause>").
core::Result<int> processAlive(core::Runner& runner, const core::Context& ctx, const std::string& runDir);

// "kill <pid>" (its outcome ignored), then the pid file is removed (a failure ignored).
void stop(core::Runner& runner, const core::Context& ctx, const std::string& runDir, int pid);

// Stops a running connector, then removes "config.yml" (a failure ignored). Fails only when the
// pid file exists but cannot be read, and then does nothing else.
core::Error StopIfRunning(core::Runner& runner, const core::Context& ctx, const std::string& runDir = kDefaultRunDir);

}  // namespace varnel::cloudflare
