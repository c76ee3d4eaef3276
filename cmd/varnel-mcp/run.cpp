/*
 * Takes the program from its command line to its exit status: settle the transport, load the
 * configuration, dial the manager, build the protocol server, then serve over stdio or HTTP until
 * told to stop. Each stage needs the result of the one before it, so a failure is logged and ends
 * the run there.
 */
#include "cmd/varnel-mcp/run.h"

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/core/flags.h"
#include "internal/core/log.h"
#include "internal/core/signals.h"
#include "internal/core/task_group.h"
#include "internal/mcp/stdio.h"
#include "internal/mcp/tools.h"

namespace varnel::mcpcmd {

// Reads cfg.client, so the client must be set first; Main does that right after dialing.
std::unique_ptr<mcp::Server> newMCPServer(const config& cfg) {
  return mcp::NewVarnelServer({cfg.apiKey, cfg.client});
}

int Main(int argc, char** argv) {
  // The variable's value is in place before the flags are parsed, so it acts as the default that
  // --transport replaces. Unset and empty both mean stdio.
  std::string transport = ProcessEnv("VARNEL_MCP_TRANSPORT").value_or("");
  if (transport.empty()) transport = "stdio";
  core::FlagSet flags("varnel-mcp");
  flags.String("transport", &transport, "MCP transport: stdio or http");
  bool* version = buildinfo::RegisterVersionFlag(flags);
  // A negative code means that parsing went well and start-up goes on.
  if (int code = core::ParseFlagsOrExitCode(flags, argc, argv); code >= 0) return code;
  if (*version) {
    std::cout << buildinfo::Report("varnel-mcp") << std::flush;
    return 0;
  }

  auto cfg = loadConfig(transport);
  if (!cfg.ok()) {
    core::Log(cfg.error().message());
    return 1;
  }
  auto conn = dialManager(*cfg);
  if (!conn.ok()) {
    core::Log(conn.error().message());
    return 1;
  }
  cfg->client = managerrpc::NewManagerServiceClient(*conn);
  auto server = newMCPServer(*cfg);

  // A client that goes away mid-answer must end the write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  {
    core::TaskGroup tasks("varnel-mcp");
    auto stop = core::StopSignalContext(tasks);
    if (!stop.ok()) {
      core::Log(stop.error().message());
      return 1;
    }
    if (cfg->transport == "stdio") {
      core::Error err = mcp::ServeStdio(*stop, *server, STDIN_FILENO, STDOUT_FILENO);
      // Cancellation is the expected end after a stop signal, so it is not logged as a failure.
      if (err && !core::Is(err, core::ErrCanceled())) core::Logf("MCP server stopped: {}", err.message());
    } else if (core::Error err = serveHTTP(*stop, *server, *cfg)) {
      core::Log(err.message());
      status = 1;
    }
  }
  return status;
}

}  // namespace varnel::mcpcmd
