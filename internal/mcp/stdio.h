// The standard-input-and-output transport: one JSON-RPC message per line in each direction, as
// the protocol's stdio transport has it. Nothing but protocol messages is ever written to `out`.
//
// Each message is handled on a task of its own, so that a slow tool call does not hold up a ping
// or a second call; replies are written whole, one line each, in the order they are ready. A line
// that is not a usable message is answered with its JSON-RPC error and reading goes on. A line
// longer than kMaxMessageBytes is answered with -32600 and skipped.
#pragma once

#include <cstddef>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/mcp/protocol.h"

namespace varnel::mcp {

inline constexpr size_t kMaxMessageBytes = 4 << 20;

// Serves until `in` reaches its end (empty error) or `stop` ends (its error, ErrCanceled). Either
// way the calls already read are finished and answered before it returns (each is bounded by its
// tool's own deadline). A read or write failure ends it with "reading standard input: <errno
// text>" or "writing standard output: <errno text>".
core::Error ServeStdio(const core::Context& stop, const Server& server, int in, int out);

}  // namespace varnel::mcp
