/*
 * Checks ClampDetail with a table of inputs and exact outputs that covers the removal of control
 * characters, the redaction of credentials and the 500-byte bound, and how these steps affect each
 * other.
 */
#include <gtest/gtest.h>

#include "internal/assumptions/assumptions.h"

namespace varnel::assumptions {
namespace {

TEST(ClampDetail, CleansRedactsAndBounds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A credential runs up to the next white space, so ";more" goes with the token. The mark comes
  // on top of the 500 bytes, and after 499 z's only the first byte of the two-byte character still
  // fits. In the last row 100 removed bytes bring 600 down to exactly 500, so nothing is cut.
  const Case cases[] = {
      {"plain", "peer answered", "peer answered"},
      {"authorization header with bearer",
       "rpc error: metadata authorization: Bearer abc.def-123 refused",
       "rpc error: metadata authorization: Bearer [REDACTED] refused"},
      {"bare bearer", "sent bearer   s3cr3t", "sent bearer   [REDACTED]"},
      {"authorization equals without bearer", "Authorization=xyz next", "Authorization=[REDACTED] next"},
      {"upper-case API-KEY", "API-KEY=abcd1234 rest", "API-KEY=[REDACTED] rest"},
      {"api_key and apikey", "api_key: k1 apikey=k2", "api_key: [REDACTED] apikey=[REDACTED]"},
      {"token", "Token = t0k3n;more", "Token = [REDACTED]"},
      {"two credentials", "bearer a and token=b", "bearer [REDACTED] and token=[REDACTED]"},
      {"word without separator stays", "token expired", "token expired"},
      {"carriage return and escape vanish", "a\rb\x1b[31mc\x7f", "ab[31mc"},
      {"tab and newline stay", "a\tb\nc", "a\tb\nc"},
      {"invalid byte becomes U+FFFD", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"multi-byte kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"600 bytes", std::string(600, 'x'), std::string(500, 'x') + "...[truncated]"},
      {"exactly 500 bytes", std::string(500, 'y'), std::string(500, 'y')},
      {"cut inside a character", std::string(499, 'z') + "\xC3\xA9" + "tail",
       std::string(499, 'z') + "\xC3" + "...[truncated]"},
      {"cleaning happens before the bound", std::string(100, '\r') + std::string(500, 'w'), std::string(500, 'w')},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampDetail(c.in), c.want) << c.name;
}

TEST(ClampDetail, RedactionCanShortenBelowTheBound) {
  // These 607 bytes shrink to 17 by redaction before the length is measured, so no truncation mark
  // appears.
  std::string in = "bearer " + std::string(600, 'k');
  EXPECT_EQ(ClampDetail(in), "bearer [REDACTED]");
}

}  // namespace
}  // namespace varnel::assumptions
