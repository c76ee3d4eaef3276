// The Model Context Protocol server core: JSON-RPC 2.0 messages in, JSON-RPC messages out, with
// the methods a tools-only server answers (initialize, notifications/initialized, ping,
// tools/list, tools/call). Transports (standard input and output, HTTP) hand it one message's
// text at a time and send back what it returns; it knows nothing of how messages travel.
//
// Replies, by what came in:
//   - text that is not JSON: error -32700 "Parse error", id null;
//   - text that nests arrays and objects deeper than kMaxNestingDepth: the same parse error, told
//     from the raw text before anything is parsed, so that no walk of a message (parse, copy,
//     check, reply) goes deeper than the bound whatever a client sends;
//   - a JSON array (a batch, which this protocol revision no longer allows), or a value that is
//     not a JSON-RPC request, notification or response: error -32600, id null (or the request's
//     id when one could be read);
//   - a request of an unknown method: -32601 "Method not found";
//   - tools/call of an unknown tool, or arguments that fail the tool's input schema: -32602, and
//     the tool does not run;
//   - a notification or a response (of which this server sends no requests): nothing.
// A tool's own failure is no protocol error: it comes back as a result with `isError` true and
// the failure's text as its one text item.
//
// A Server is immutable once built; Handle may be called from any number of threads at once.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::mcp {

using Json = nlohmann::ordered_json;

// Protocol revisions this server speaks, newest first. A client asking for another one is
// answered with the newest.
const std::vector<std::string>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);

// The deepest nesting of arrays and objects a message may have, its own outer object included.
inline constexpr int kMaxNestingDepth = 64;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct ServerIdentity {
  std::string name;
  std::string version;
  std::string instructions;
};

// A tool's handler: the call's context and the arguments (already checked against the input
// schema) give the structured result, or the error whose message the agent sees.
using ToolHandler = std::function<core::Result<Json>(const core::Context& ctx, const Json& arguments)>;

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json input_schema;
  Json output_schema;
  // The annotations object as listed (title and hints).
  Json annotations;
  ToolHandler handler;
};

// What Handle gives back for one incoming message.
struct Reply {
  // Empty when nothing is to be sent back (a notification or a response came in).
  std::string message;
  // The incoming text was not a usable JSON-RPC message at all (parse error, batch, invalid
  // request); HTTP answers these with 400.
  bool malformed = false;
};

// The tool calls in flight on one connection, by request id, so that the client's
// notifications/cancelled can end them. Safe for concurrent use.
class Cancellations {
 public:
  // A context for the call with this id, ended by Cancel(id); Done(id) forgets it.
  core::Context Begin(const std::string& id, const core::Context& parent);
  void Done(const std::string& id);
  // Ends the call's context; true when a call of that id was in flight.
  bool Cancel(const std::string& id);
  bool WasCancelled(const std::string& id);

 private:
  std::mutex mu_;
  struct Call {
    core::CancelFunc cancel;
    bool cancelled = false;
  };
  std::map<std::string, Call> calls_;
  // Ids cancelled before their call began (the two messages are handled on threads of their
  // own); the newest few only, so that a client cannot grow it without end.
  std::deque<std::string> early_;
};

class Server {
 public:
  Server(ServerIdentity identity, std::vector<Tool> tools);

  // Handles one message. Tool calls run on the calling thread under `ctx`. With `calls` (a
  // connection that carries many requests, such as standard input and output), a tool call can be
  // cancelled by the client's notifications/cancelled naming its id: its context ends and, as the
  // protocol asks, no answer is sent for it.
  Reply Handle(const core::Context& ctx, std::string_view text, Cancellations* calls = nullptr) const;

  // The tools/list entry of each tool, in registration order.
  Json ListTools() const;

 private:
  Json Initialize(const Json& params) const;
  // The tools/call result, or a protocol error as {code, message}.
  struct CallError {
    int code;
    std::string message;
  };
  std::variant<Json, CallError> CallTool(const core::Context& ctx, const Json& params) const;

  ServerIdentity identity_;
  std::vector<Tool> tools_;
};

// Checks `value` against the subset of JSON Schema that this server's schemas use: "type"
// (object, array, string, boolean, integer, number), "properties", "required",
// "additionalProperties": false and "items". Returns the first mismatch as a text naming its
// place ("arguments.id: must be a string"), or "" when the value fits.
std::string CheckSchema(const Json& schema, const Json& value, const std::string& where = "arguments");

}  // namespace varnel::mcp
