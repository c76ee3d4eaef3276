#include <thread>

#include "cmd/varnel-mcp/run.h"
#include "internal/core/log.h"
#include "internal/httpserver/httpserver.h"
#include "internal/mcp/http.h"
#include "internal/mcp/stdio.h"

namespace varnel::mcpcmd {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kShutdownLimit = std::chrono::seconds(5);

void Send(httpserver::ResponseWriter& w, const mcp::HTTPResponse& r) {
  for (const auto& [name, value] : r.headers) w.Header().Set(name, value);
  if (!r.content_type.empty()) w.Header().Set("Content-Type", r.content_type);
  w.WriteHeader(r.status);
  if (!r.body.empty()) (void)w.Write(r.body);
}

// The protocol's endpoint: each request stands alone (no session), under the request's own context
// so that a client that leaves ends its tool call.
httpserver::Handler Endpoint(const mcp::Server& server) {
  return [&server](httpserver::ResponseWriter& w, httpserver::Request& r) {
    mcp::HTTPRequest req;
    req.method = r.Method();
    if (r.Header().Has("Content-Type")) req.content_type = r.Header().Get("Content-Type");
    if (r.Header().Has("MCP-Protocol-Version")) req.protocol_version = r.Header().Get("MCP-Protocol-Version");
    if (req.method == "POST") {
      auto body = r.ReadAllBody();
      if (!body.ok() && core::Is(body.error(), httpserver::ErrBodyTooLarge())) {
        req.body_too_large = true;
      } else if (!body.ok()) {
        // Broken framing; a client that went away mid-body simply never reads the answer.
        req.body_malformed = true;
      } else {
        req.body = std::move(*body);
      }
    }
    Send(w, mcp::HandleHTTP(server, r.Context(), req));
  };
}

}  // namespace

httpserver::Handler bearerGuard(std::string token, httpserver::Handler next) {
  return [token = std::move(token), next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    std::optional<std::string> auth;
    if (r.Header().Has("Authorization")) auth = r.Header().Get("Authorization");
    if (!mcp::BearerMatches(token, auth)) {
      Send(w, mcp::Unauthorized());
      return;
    }
    next(w, r);
  };
}

core::Error serveHTTP(const core::Context& stop, const mcp::Server& server, const config& cfg) {
  httpserver::Router router;
  if (core::Error err = router.Handle("/mcp", bearerGuard(cfg.mcpToken, Endpoint(server)),
                                      {.bodyLimit = mcp::kMaxMessageBytes})) {
    return err;
  }
  auto listener = httpserver::Server::Listen(
      cfg.listen, {.headerTimeout = kHeaderTimeout, .idleTimeout = kIdleTimeout, .name = "varnel-mcp"});
  if (!listener.ok()) return listener.error();
  core::Logf("Varnel MCP listening on loopback at {}/mcp", cfg.listen);
  (*listener)->Start(router.AsHandler());
  // A listener that fails ends the program; calls in flight are cut with it.
  if (core::Error err = (*listener)->Wait(stop)) return err;
  // Calls in flight get a fresh few seconds to be answered; the listener closes at once.
  if (core::Error err = (*listener)->Shutdown(core::Context::Clock::now() + kShutdownLimit)) core::Log(err.message());
  return {};
}

}  // namespace varnel::mcpcmd
