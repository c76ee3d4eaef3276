// The protocol's streamable-HTTP transport in its stateless, JSON-response form, apart from any
// HTTP server: the program's HTTP layer turns each request on the endpoint into an HTTPRequest and
// sends back the HTTPResponse.
//
//   POST with a request            200, application/json, the one JSON-RPC reply
//   POST with a notification or a response   202 and no body
//   POST with a malformed message  400 with the JSON-RPC error as the body
//   POST with a body over kMaxMessageBytes   413
//   POST with a body whose framing breaks off (a malformed chunk)   400
//   POST with another Content-Type than application/json   415
//   an MCP-Protocol-Version header naming a revision this server does not speak   400
//   GET, DELETE or any other method   405 with "Allow: POST"
// No session is kept and no session id is ever sent: every request stands alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/mcp/protocol.h"

namespace varnel::mcp {

struct HTTPRequest {
  std::string method;
  std::optional<std::string> content_type;
  std::optional<std::string> protocol_version;  // the MCP-Protocol-Version header
  std::string body;
  bool body_too_large = false;  // the layer stopped reading past the cap
  bool body_malformed = false;  // the body could not be read to its end
};

struct HTTPResponse {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

HTTPResponse HandleHTTP(const Server& server, const core::Context& ctx, const HTTPRequest& request);

// Whether an Authorization header value carries exactly "Bearer " and then `token`, compared in
// time that does not depend on where the two differ. An absent header never matches; nor does
// any token when `token` is empty.
bool BearerMatches(std::string_view token, std::optional<std::string_view> authorization);

// The guard's refusal: 401, text/plain "unauthorized\n", and no challenge header.
HTTPResponse Unauthorized();

}  // namespace varnel::mcp
