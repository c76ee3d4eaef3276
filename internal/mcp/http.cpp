/*
 * Wraps the JSON-RPC core in HTTP statuses. HandleHTTP tests method, protocol version, size,
 * framing and content type in that order, and the first that fails gives a plain-text refusal;
 * only then does Server::Handle see the body, and its Reply decides between 202, 400 and 200. The
 * bearer check stands apart: HandleHTTP does not call it, so the caller must run it first.
 */
#include "internal/mcp/http.h"

#include <openssl/crypto.h>

#include "internal/core/text.h"
#include "internal/mcp/stdio.h"

namespace varnel::mcp {

namespace {

HTTPResponse Text(int status, std::string message) {
  return {status, "text/plain; charset=utf-8", std::move(message) + "\n", {{"X-Content-Type-Options", "nosniff"}}};
}

// Cuts at the first ';' before trimming and lowercasing, so "Application/JSON; charset=utf-8"
// passes; without a ';' the whole value is kept.
bool IsJSONMediaType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  return core::ToLower(core::TrimSpace(type)) == "application/json";
}

}  // namespace

HTTPResponse HandleHTTP(const Server& server, const core::Context& ctx, const HTTPRequest& request) {
  if (request.method != "POST") {
    HTTPResponse r = Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  if (request.protocol_version && !IsSupportedProtocolVersion(*request.protocol_version)) {
    return Text(400, "Bad Request: unsupported protocol version " + core::Quote(*request.protocol_version) +
                         " (supported: " + core::Join(SupportedProtocolVersions(), ", ") + ")");
  }
  if (request.body_too_large || request.body.size() > kMaxMessageBytes) {
    return Text(413, "request body too large");
  }
  if (request.body_malformed) return Text(400, "Bad Request: malformed request body");
  if (!request.content_type || !IsJSONMediaType(*request.content_type)) {
    return Text(415, "Content-Type must be application/json");
  }
  // No Cancellations is passed, so a notifications/cancelled arriving here ends no call and just
  // gets 202.
  Reply reply = server.Handle(ctx, request.body);
  if (reply.message.empty()) return {202, "", "", {}};
  return {reply.malformed ? 400 : 200, "application/json", std::move(reply.message), {}};
}

bool BearerMatches(std::string_view token, std::optional<std::string_view> authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || token.empty() || !core::StartsWith(*authorization, kPrefix)) return false;
  std::string_view given = authorization->substr(kPrefix.size());
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must be equal before it
  // runs.
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

HTTPResponse Unauthorized() { return Text(401, "unauthorized"); }

}  // namespace varnel::mcp
