/*
 * Judges the fields of a join request and hashes or compares its secret values.
 * ValidateJoinRequestFields takes the fields in a fixed order and returns at the first broken
 * rule, with NodeIDByte, AllVisible and ValidPort deciding the details. HashJoinValue and
 * ConstantTimeValueEqual both start from SHA256Of. Nothing is kept between calls.
 */
#include "internal/joinvalue/joinvalue.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"

namespace varnel::joinvalue {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest SHA256Of(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool NodeIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A decimal port with an optional sign, as a number from 1 to 65535. A minus sign can only make
// a number below 1, so only the plus sign needs reading past.
bool ValidPort(std::string_view port) {
  // One plus sign at most is dropped: "+80" reads as 80, while a lone "+" becomes empty and fails
  // the next test.
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the sum from overflowing: value is at most 65535 before the
    // next step, so it never passes 655359. A long run of nines is refused at its fifth digit,
    // 99999.
    if (value > 65535) return false;
  }
  // Leading zeros are harmless, "00080" giving 80, but "0" ends here as false.
  return value >= 1;
}

}  // namespace

bool AllVisible(std::string_view s) {
  for (char c : s) {
    if (!Visible(c)) return false;
  }
  return true;
}

core::Error ValidateJoinRequestFields(std::string_view node_id, std::string_view raft_bind_address,
                                      std::string_view tls_cert_fingerprint) {
  bool node_ok = !node_id.empty() && node_id.size() <= kMaxNodeIDLength;
  for (char c : node_id) node_ok = node_ok && NodeIDByte(c);
  if (!node_ok) {
    return core::Error::New(
        "node_id must be 1 to 255 characters of letters, digits, '.', '-' or '_'");
  }
  // Length and bytes are judged before the split, so the later messages quote only short, visible
  // text.
  if (raft_bind_address.empty() || raft_bind_address.size() > kMaxRaftBindAddressLength ||
      !AllVisible(raft_bind_address)) {
    return core::Error::New(
        "raft_bind_address must be a host:port of at most 255 printable characters");
  }
  core::Result<addrpolicy::HostPort> split = addrpolicy::SplitHostPort(raft_bind_address);
  if (!split.ok() || split->host.empty()) {
    return core::Error::New("raft_bind_address " + core::Quote(raft_bind_address) +
                            " is not a valid host:port");
  }
  if (!ValidPort(split->port)) {
    return core::Error::New("raft_bind_address " + core::Quote(raft_bind_address) +
                            " has an invalid port");
  }
  if (tls_cert_fingerprint.size() > kMaxFingerprintLength || !AllVisible(tls_cert_fingerprint)) {
    return core::Error::New("tls_cert_fingerprint must be at most 256 printable characters");
  }
  return core::Error();
}

std::string HashJoinValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Digest d = SHA256Of(value);
  std::string out;
  out.reserve(2 * d.size());
  for (unsigned char b : d) {
    // High half first: the byte 0xe3 becomes 'e' and then '3'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool ConstantTimeValueEqual(std::string_view a, std::string_view b) {
  // Digests have one fixed size, so texts of different lengths can be compared byte for byte
  // without a length test.
  const Digest da = SHA256Of(a);
  const Digest db = SHA256Of(b);
  // volatile keeps the compiler from turning the gathering into an early-exit comparison.
  volatile unsigned char gathered = 0;
  // XOR leaves a set bit wherever the bytes differ and OR never clears it, so gathered stays 0
  // only if all bytes agree.
  for (size_t i = 0; i < da.size(); ++i) gathered = gathered | (da[i] ^ db[i]);
  return gathered == 0;
}

}  // namespace varnel::joinvalue
