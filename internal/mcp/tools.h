// varnel-mcp's three read-only tools over one keeperd: list_cells, get_cell and
// get_cluster_health, with their records, schemas, failure texts and the audit line.
//
// Every keeperd call of a tool runs under the protocol call's context with a 10 s deadline and
// carries "authorization: Bearer <api key>". Failure texts an agent sees:
//   - "Varnel denied <operation>: the API key must have the Viewer role" when keeperd answers
//     PermissionDenied or Unauthenticated;
//   - "Varnel <operation> unavailable (<code name>)" for any other call failure (Unavailable,
//     DeadlineExceeded, ...; Unknown when the failure carries no status);
//   - "Varnel VM inventory unavailable" (and the jail inventory, VM lookup and jail lookup
//     siblings) for an in-band error;
//   - "VM not found", "jail not found";
//   - "type must be vm or jail and id must be between 1 and 256 characters".
// Operations: "VM inventory", "jail inventory", "VM lookup", "jail lookup", "cluster health".
//
// Each call writes "audit tool=<name> outcome=ok|error duration=<elapsed>" through the logger;
// never the arguments, the result, the key or the error text.
//
// The tools share the client, which must be safe for concurrent calls; they keep no state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/mcp/protocol.h"

namespace varnel::managerrpc {
class ManagerServiceClient;
}
namespace varnel::rpc::v1 {
class VMDefinition;
class JailDefinition;
class ClusterHealthResponse;
}  // namespace varnel::rpc::v1

namespace varnel::mcp {

inline constexpr size_t kMaxCells = 200;
inline constexpr size_t kMaxNodes = 100;
inline constexpr std::chrono::seconds kToolCallTimeout{10};

inline constexpr std::string_view kServerName = "varnel-mcp";
inline constexpr std::string_view kServerVersion = "0.1.0";

// What the tools use of the program's configuration.
struct ToolConfig {
  std::string api_key;
  std::shared_ptr<managerrpc::ManagerServiceClient> client;
};

// The protocol server with varnel-mcp's identity, instructions and its three tools.
std::unique_ptr<Server> NewVarnelServer(const ToolConfig& config);

// The error an agent sees for a failed keeperd call of `operation`.
core::Error Unavailable(std::string_view operation, const core::Error& failure);

// `handler` with the audit line written after each call.
ToolHandler Audited(std::string name, ToolHandler handler);

// The audit line's duration: rounded to the nearest millisecond, in the duration form.
std::string AuditDuration(std::chrono::nanoseconds elapsed);

// The records as the tools emit them.
Json CellSummary(const rpc::v1::VMDefinition& vm);
Json CellSummary(const rpc::v1::JailDefinition& jail);
Json HealthOutput(const rpc::v1::ClusterHealthResponse& answer);

// The schemas the tools are listed with.
Json CellSummarySchema();
Json ListCellsOutputSchema();
Json HealthOutputSchema();
Json GetCellInputSchema();
Json EmptyInputSchema();

}  // namespace varnel::mcp
