/*
 * Makes API keys and their ids from OpenSSL's random source and hashes keys for storage. A new key
 * goes through the same text and hash functions that other callers use, so its stored hash matches
 * a later lookup.
 */
#include "internal/apikey/apikey.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "internal/core/base64.h"

namespace varnel::apikey {

namespace {

// RAND_bytes reports success only as 1; any other result becomes an error, and the buffer must
// then not be used.
core::Error RandomBytes(unsigned char* out, int n, std::string_view what) {
  if (RAND_bytes(out, n) == 1) return core::Error();
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return core::Error::New(std::string(what) + ": " + buf);
}

// Writes the high four bits first, so byte 0x0a becomes "0a".
std::string Hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}


}  // namespace

// The length is not checked: 32 bytes give 43 characters, other lengths give keys of another size.
std::string KeyFromBytes(std::string_view bytes) {
  return std::string(kPrefix) + core::EncodeBase64(bytes, core::Base64Alphabet::kURL, false);
}

std::string HashAPIKey(std::string_view raw) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
  return Hex(digest, sizeof digest);
}

core::Result<Generated> GenerateAPIKey() {
  std::array<unsigned char, 32> bytes{};
  if (core::Error err = RandomBytes(bytes.data(), bytes.size(), "generating API key")) return err;
  Generated g;
  g.raw = KeyFromBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  g.hash = HashAPIKey(g.raw);
  return g;
}

core::Result<std::string> GenerateAPIKeyID() {
  std::array<unsigned char, 8> bytes{};
  if (core::Error err = RandomBytes(bytes.data(), bytes.size(), "generating API key id")) return err;
  return "key-" + Hex(bytes.data(), bytes.size());
}

}  // namespace varnel::apikey
