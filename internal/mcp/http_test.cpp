/*
 * Drives HandleHTTP and BearerMatches through tables of cases, with no HTTP server involved. Each
 * request row names the status and content type it must give, and the loop adds the checks that
 * hang on the status: an empty body with 202, the Allow header with 405. The bearer rows vary one
 * valid header a little at a time.
 */
#include "internal/mcp/http.h"

#include <gtest/gtest.h>

#include "internal/mcp/stdio.h"

namespace varnel::mcp {
namespace {

TEST(HTTP, StatusesByRequest) {
  // A server without tools is enough: ping is answered by the core itself.
  Server s({"s", "1", ""}, {});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  struct Case {
    std::string name;
    HTTPRequest req;
    int status;
    std::string content_type;
  };
  const std::optional<std::string> json = "application/json";
  // The request fields are positional: method, content type, protocol version, body, then the
  // too-large and malformed flags. The "too large" row sets the flag on an empty body, while "over
  // the cap" leaves it unset and is one byte too long, so the two halves of the size test are
  // reached separately. An unknown method stays at 200, because Reply::malformed is kept for text
  // that is no usable message.
  const std::vector<Case> cases = {
      {"request", {"POST", json, std::nullopt, ping}, 200, "application/json"},
      {"json with charset", {"POST", "Application/JSON; charset=utf-8", "2025-06-18", ping}, 200, "application/json"},
      {"notification", {"POST", json, std::nullopt, note}, 202, ""},
      {"response", {"POST", json, std::nullopt, R"({"jsonrpc":"2.0","id":1,"result":{}})"}, 202, ""},
      {"parse error", {"POST", json, std::nullopt, "{"}, 400, "application/json"},
      {"batch", {"POST", json, std::nullopt, "[" + ping + "]"}, 400, "application/json"},
      {"unknown method is a JSON-RPC error", {"POST", json, std::nullopt, R"({"jsonrpc":"2.0","id":1,"method":"x"})"}, 200, "application/json"},
      {"GET", {"GET", std::nullopt, std::nullopt, ""}, 405, "text/plain; charset=utf-8"},
      {"DELETE", {"DELETE", std::nullopt, std::nullopt, ""}, 405, "text/plain; charset=utf-8"},
      {"bad version", {"POST", json, "2023-01-01", ping}, 400, "text/plain; charset=utf-8"},
      {"form", {"POST", "application/x-www-form-urlencoded", std::nullopt, ping}, 415, "text/plain; charset=utf-8"},
      {"too large", {"POST", json, std::nullopt, "", true}, 413, "text/plain; charset=utf-8"},
      {"over the cap", {"POST", json, std::nullopt, std::string(kMaxMessageBytes + 1, ' ')}, 413, "text/plain; charset=utf-8"},
      {"broken framing", {"POST", json, std::nullopt, "", false, true}, 400, "text/plain; charset=utf-8"},
      {"nested too deep", {"POST", json, std::nullopt, std::string(100000, '[') + std::string(100000, ']')}, 400,
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResponse r = HandleHTTP(s, core::Context::Background(), c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    if (c.status == 202) {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 405) {
      // Allow is appended after the nosniff header that every plain-text answer starts with, hence
      // back().
      EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>("Allow", "POST")));
    }
    for (const auto& [k, v] : r.headers) EXPECT_NE(k, "Mcp-Session-Id");
  }
}

TEST(HTTP, BearerMatchesExactlyTheSchemeAndTheToken) {
  const std::string token(32, 't');
  struct Case {
    std::optional<std::string> header;
    bool want;
  };
  // With a token of 32 characters, the doubled space leaves 33 to compare and the cut token 31, so
  // both fail on length. Only the row ending in "u" has the right length and a wrong byte, the
  // last one, and so is refused by the byte comparison.
  const std::vector<Case> cases = {
      {"Bearer " + token, true},
      {std::nullopt, false},
      {"", false},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + " ", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + token.substr(1) + "u", false},
      {"Basic " + token, false},
      {token, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(BearerMatches(token, c.header), c.want);
  }
  // Here the part after the scheme is as empty as the token and would compare equal; the check for
  // an empty token is what refuses it.
  EXPECT_FALSE(BearerMatches("", std::string("Bearer ")));
  HTTPResponse u = Unauthorized();
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(u.body, "unauthorized\n");
  EXPECT_EQ(u.content_type, "text/plain; charset=utf-8");
  for (const auto& [k, v] : u.headers) EXPECT_NE(k, "WWW-Authenticate");
}

}  // namespace
}  // namespace varnel::mcp
