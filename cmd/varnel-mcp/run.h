// varnel-mcp's start-up, serving and stop, as a library so that tests can call its steps.
#pragma once

#include "cmd/varnel-mcp/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpserver/httpserver.h"
#include "internal/mcp/protocol.h"

namespace varnel::mcpcmd {

// The whole program: flags, configuration, dial, then the chosen transport until the client
// closes its side (stdio), or until SIGINT or SIGTERM. Returns the exit status: 0 after a normal
// end (also after a logged stdio failure), 1 for a configuration, dial or listener failure, 2 for
// a flag error.
int Main(int argc, char** argv);

// The protocol server over cfg's client and key.
std::unique_ptr<mcp::Server> newMCPServer(const config& cfg);

// Lets a request through to next only with "Authorization: Bearer <token>" exactly; answers
// any other 401 "unauthorized" (text/plain, no challenge header).
httpserver::Handler bearerGuard(std::string token, httpserver::Handler next);

// Serves the protocol over HTTP on cfg.listen at "/mcp" behind the bearer guard until `stop`
// ends; then stops taking connections and lets requests in flight finish within 5 s. Returns the
// listener's error when serving ends for another reason.
core::Error serveHTTP(const core::Context& stop, const mcp::Server& server, const config& cfg);

}  // namespace varnel::mcpcmd
