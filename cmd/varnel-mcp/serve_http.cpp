#include "cmd/varnel-mcp/run.h"

namespace varnel::mcpcmd {

core::Error serveHTTP(const core::Context&, const mcp::Server&, const config&) {
  return core::Error::New("HTTP transport: not built yet");
}

}  // namespace varnel::mcpcmd
