// The values of a join request that tallyd's state machine and keeperd's join handlers both judge:
// the field rules a request must pass, and how first codes, second PINs and fingerprints are
// hashed and compared. Both programs link this one code, so that a request keeperd accepts is one
// the state machine accepts, with the same refusal text, and a value that matches on one side
// matches on the other.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::joinvalue {

inline constexpr size_t kMaxNodeIDLength = 255;
inline constexpr size_t kMaxRaftBindAddressLength = 255;
inline constexpr size_t kMaxFingerprintLength = 256;

// A byte from '!' to '~': printable ASCII without the blank.
inline bool Visible(char c) { return c >= 0x21 && c <= 0x7e; }
// Every byte of s visible (true for the empty text).
bool AllVisible(std::string_view s);

// The first field of a joining Comb's request that breaks its rule, checked in this order:
//   "node_id must be 1 to 255 characters of letters, digits, '.', '-' or '_'"
//   "raft_bind_address must be a host:port of at most 255 printable characters"
//   "raft_bind_address %q is not a valid host:port" (no port, a colon in an unbracketed host, a
//   stray bracket, or an empty host)
//   "raft_bind_address %q has an invalid port" (not a decimal number from 1 to 65535; a leading
//   sign is allowed)
//   "tls_cert_fingerprint must be at most 256 printable characters" (empty is fine)
// "Printable" is '!' to '~'. The empty error when all pass.
core::Error ValidateJoinRequestFields(std::string_view node_id, std::string_view raft_bind_address,
                                      std::string_view tls_cert_fingerprint);

// The SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string HashJoinValue(std::string_view value);

// True when the two texts are equal, decided on their SHA-256 digests with every byte of the
// digests examined: the time taken tells nothing of where or whether the texts differ, nor of
// their lengths. Two empty texts are equal.
bool ConstantTimeValueEqual(std::string_view a, std::string_view b);

}  // namespace varnel::joinvalue
