// Host tools as the drivers run them: argv only through a Runner, standard output trimmed on
// success, and on failure the plain-text error "<tool> <args joined by single blanks>: <trimmed
// standard error>", or the run error's own text (exit status, killed, not found in the search
// path, context ended) when the tool wrote nothing to standard error. Callers recognise a tool's
// own answers by searching that text, so its form is fixed here once for every driver.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::core {

// Runs the tool with standard output and standard error captured apart.
Result<std::string> RunTool(Runner& runner, const Context& ctx, std::string name, std::vector<std::string> args);

// Runs the tool with standard output and standard error merged into one text (for tools whose
// complaints and answers a parser reads together). The streams are two pipes, so each keeps its own
// order but lines of the two may interleave differently than on a terminal. On a failed exit the
// error carries the merged text, trimmed, where RunTool carries standard error.
Result<std::string> RunToolMerged(Runner& runner, const Context& ctx, std::string name,
                                  std::vector<std::string> args);

}  // namespace varnel::core
