// The rules that Cell and network definitions obey in the replicated state: the shapes of
// identifiers, host names, snapshot references and bridge names, the MAC address derived from a
// Cell's id, and the choice and check of a Cell's IPv4 address within its network's subnet.
//
// Every function here is a pure function of its arguments (no clock, no randomness, no host
// state), so every node of a Colony reaches the same answer; the state machine depends on that.
// All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::cellrules {

// Identifier rule: 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'. Holds for VM, jail and
// network ids, jail base templates and each half of a snapshot reference.
bool ValidIdentifier(std::string_view s);

// Host-name rule: 1 to 255 bytes, each an ASCII letter, digit, '-' or '.'. Callers that accept an
// empty host name ("none") test for it before applying the rule.
bool ValidHostname(std::string_view s);

// A snapshot reference "sourceid@snapshotname": split at the first '@'; both sides must pass the
// identifier rule (so a second '@' fails).
bool ValidSnapshotRef(std::string_view s);

// A plain interface name for a host bridge: 1 to 15 bytes, each an ASCII letter, digit or '-'.
bool ValidBridgeName(std::string_view s);

// The MAC address of a Cell with this id: the first six bytes of SHA-256(id), the first byte made
// unicast and locally administered ((b & 0xFE) | 0x02), as lower-case hexadecimal pairs joined by
// ':'. "abc" gives "ba:78:16:bf:8f:01".
std::string DeriveMAC(std::string_view id);

// An address with a prefix length, as a network's subnet is written ("10.0.0.7/24",
// "fd00::/64").
//
// An IPv4-mapped IPv6 subnet whose network address is still mapped ("::ffff:10.0.0.0/120", any
// length from 96 up) is an IPv4 subnet, as an IPv4-mapped address is an IPv4 address: its host
// bits are 128 minus its length, so it reads as the IPv4 subnet of that length minus 96.
struct Prefix {
  bool is4 = false;    // an IPv4 subnet, written as IPv4 or IPv4-mapped
  uint32_t addr4 = 0;  // IPv4 only: the IPv4 address, host bits included
  int bits = 0;        // the prefix length; for an IPv4 subnet, in IPv4 terms (0 to 32)

  // IPv4 only: the address with its host bits cleared.
  uint32_t Network4() const;
  // IPv4 only: 2 to the power of the host bits; 0 stands for 2^32 (a /0).
  uint32_t Size4() const;
  bool Contains4(uint32_t addr) const;
};

// Parses "address/length" with an IPv4 (dotted decimal, no leading zeros) or IPv6 address and a
// decimal length of at most 32 or 128. Error: "invalid CIDR address: <s>".
core::Result<Prefix> ParsePrefix(std::string_view s);

// True when s is a plain IPv4 or IPv6 address (no prefix length, no zone).
bool ValidIPAddress(std::string_view s);

// The IPv4 address that s names, written either in dotted decimal or as an IPv4-mapped IPv6
// address ("::ffff:10.0.0.9"); nothing for any other text.
std::optional<uint32_t> ParseIPv4(std::string_view s);

// Dotted decimal without leading zeros.
std::string FormatIPv4(uint32_t addr);

// Tells whether an address text is held on the network, and by whom ("vm web1", "jail j1").
using HolderLookup = std::function<std::optional<std::string>(const std::string& addr)>;

// The first free address of the network with this id and subnet: offsets 2, 3, ... up to the
// subnet's size minus 2 from the network address, written in dotted decimal, the first that holder
// does not name. The network address, offset 1 (the gateway) and the broadcast address are never
// chosen. Errors:
//   "network %q has an invalid subnet %q: %w"
//   "network %q's subnet %q is not IPv4"
//   "network %q (%s) has no free addresses"   (always so for a /31 and a /32)
core::Result<std::string> AllocateIPv4(std::string_view network_id, std::string_view subnet,
                                       const HolderLookup& holder);

// Checks an address that a creator asks for on the network, and returns it in dotted decimal.
// Errors, in the order they are tested:
//   "invalid ip_address %q: must be an IPv4 address"
//   "network %q has an invalid subnet %q: %w"
//   "network %q's subnet %q is not IPv4"
//   "ip_address %s is outside network %q's subnet %s"
//   "ip_address %s is the network address of %s and cannot be assigned"
//   "ip_address %s is the broadcast address of %s and cannot be assigned"
//   "ip_address %s is reserved as the gateway of network %q and cannot be assigned"
//   "ip_address %s is already used by %s on network %q"
core::Result<std::string> CheckRequestedIPv4(std::string_view network_id, std::string_view subnet,
                                             std::string_view requested,
                                             const HolderLookup& holder);

}  // namespace varnel::cellrules
