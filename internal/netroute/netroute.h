// Which network interface carries this Comb's default route, or that there is none: the answer
// of "route -n get default" (standard output and standard error read together).
//
// Three outcomes: the interface name (a default route exists); nullopt and no error (no default
// route: the output holds "not in table", "no such process" or "route has not been found" in any
// case, whatever the exit); an error (the question could not be answered: the run's own failure,
// or unrecognizedOutputError() when no "interface:" line is there). Nothing is retried or cached.
//
// Stateless; safe from any thread. Each call runs its own child process through the Runner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::netroute {

// "netroute: route(8) output did not match any recognized format".
const core::Error& unrecognizedOutputError();

core::Result<std::optional<std::string>> DefaultRouteInterface(core::Runner& runner, const core::Context& ctx);

// The decisions of DefaultRouteInterface over the merged output and the run's failure (or none).
// A missing default route is tested before the failure: route exits non-zero then.
core::Result<std::optional<std::string>> parseDefaultRouteOutput(std::string_view output, const core::Error& run_err);

}  // namespace varnel::netroute
