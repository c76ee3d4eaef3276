// API keys as the system makes them: a fixed prefix and 32 random bytes, stored and looked up only
// as the SHA-256 of the whole key, named by an id of their own. Every program that makes keys uses
// this one definition, so a key made by one is recognised by all.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::apikey {

// Three lower-case letters and an underscore, at the start of every key.
inline constexpr std::string_view kPrefix = "vnl_";

struct Generated {
  std::string raw;   // kPrefix and 43 unpadded base64url characters: 47 in all; shown once
  std::string hash;  // HashAPIKey(raw)
};

// A new key from the system's cryptographic random source. Fails only when the source does:
// "generating API key: <cause>".
core::Result<Generated> GenerateAPIKey();

// The key text for 32 bytes made elsewhere (a derived key): kPrefix and their unpadded base64url.
std::string KeyFromBytes(std::string_view bytes);

// The lower-case hexadecimal SHA-256 of the whole key text, prefix included (64 characters).
std::string HashAPIKey(std::string_view raw);

// "key-" and 16 lower-case hexadecimal characters from 8 random bytes. Fails only when the random
// source does: "generating API key id: <cause>".
core::Result<std::string> GenerateAPIKeyID();

}  // namespace varnel::apikey
