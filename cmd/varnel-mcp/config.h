// varnel-mcp's configuration (environment variables and the -transport flag) and its connection
// to keeperd.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/managerrpc/client.h"

namespace varnel::mcpcmd {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8787";
inline constexpr size_t kMinTokenBytes = 32;

struct config {
  std::string managerAddr;  // VARNEL_MANAGER_ADDR, trimmed
  std::string apiKey;       // VARNEL_API_KEY, as given
  std::string caFile;       // VARNEL_MANAGER_CA, trimmed
  std::string serverName;   // VARNEL_MANAGER_SERVER_NAME, trimmed
  std::string transport;    // "stdio" or "http"
  std::string listen;       // VARNEL_MCP_LISTEN, else kDefaultListen; as given
  std::string mcpToken;     // VARNEL_MCP_TOKEN, as given
  std::shared_ptr<managerrpc::ManagerServiceClient> client;  // set once dialled
};

// Looks up an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The configuration for the -transport value, or the first failure, in this order:
//   "VARNEL_MANAGER_ADDR and VARNEL_API_KEY are required"
//   "unsupported MCP transport \"<value>\" (use stdio or http)"
//   HTTP only: "VARNEL_MCP_TOKEN is required for HTTP mode and must be at least 32 characters",
//   "invalid VARNEL_MCP_LISTEN: <address error>", and, for a host that is neither "localhost" nor a
//   loopback IP address, "HTTP mode only binds to loopback; expose it through a TLS reverse proxy or
//   private tunnel".
core::Result<config> loadConfig(std::string_view transport, const Getenv& env = ProcessEnv);

// The TLS trust roots: the system's root certificates (none when they cannot be read) followed by
// the certificates of caFile. Empty text with an empty caFile, meaning the TLS library's own
// system roots. Errors: "read VARNEL_MANAGER_CA: <cause>", "VARNEL_MANAGER_CA contains no usable
// certificates".
core::Result<std::string> trustRoots(const config& cfg);

// The server name checked against keeperd's certificate: serverName, else the host of
// managerAddr (empty when the address has no port).
std::string verifiedServerName(const config& cfg);

// A TLS connection to keeperd (TLS 1.2 or later, the roots and server name above). It dials
// lazily: an unreachable keeperd is noticed by the first call.
core::Result<managerrpc::Connection> dialManager(const config& cfg);

}  // namespace varnel::mcpcmd
