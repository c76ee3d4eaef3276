/*
 * Implements the text checks, MAC derivation and IPv4 address choice for cells and networks.
 * Address text passes through inet_pton into host-order integers, so masks and offsets are plain
 * arithmetic, and IPv4-mapped IPv6 input is folded into the same form. Allocation and the check of
 * a requested address share one subnet parse, and both query the caller's holder lookup in dotted
 * decimal, so an address has one spelling there.
 */
#include "internal/cellrules/cellrules.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "internal/core/text.h"

namespace varnel::cellrules {
namespace {

// Unlike std::isalnum, this does not depend on the locale and is defined for negative char values,
// so non-ASCII bytes get the same answer on every node.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to max_len bytes, each alphanumeric or one of extra.
bool AllOf(std::string_view s, size_t max_len, std::string_view extra) {
  if (s.empty() || s.size() > max_len) return false;
  for (char c : s) {
    if (!IsAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// inet_pton needs a terminated string; addresses are short, so a bounded copy is enough.
bool PtonCopy(int family, std::string_view s, void* out) {
  char buf[64];
  // A NUL inside the text would end the string early for inet_pton, so a good address followed by
  // a NUL and junk would pass. The >= keeps one byte for the terminator.
  if (s.size() >= sizeof buf || s.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return inet_pton(family, buf, out) == 1;
}

std::optional<uint32_t> ParseDottedIPv4(std::string_view s) {
  in_addr a{};
  if (!PtonCopy(AF_INET, s, &a)) return std::nullopt;
  return ntohl(a.s_addr);
}

bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>* out) {
  in6_addr a{};
  if (!PtonCopy(AF_INET6, s, &a)) return false;
  std::memcpy(out->data(), &a, 16);
  return true;
}

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Each byte is widened before the shift; as a promoted int, a first octet of 128 or more shifted
// by 24 would not fit.
uint32_t IPv4Tail(const std::array<uint8_t, 16>& v6) {
  return (uint32_t{v6[12]} << 24) | (uint32_t{v6[13]} << 16) | (uint32_t{v6[14]} << 8) |
         uint32_t{v6[15]};
}

// Decimal digits only, no sign and no leading zero (but "0" itself).
std::optional<int> ParsePrefixLength(std::string_view s) {
  // Three digits at most keep v within 999, so it cannot overflow; ParsePrefix tests the real
  // upper limit, which depends on the address family.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The parse and IPv4 test shared by allocation and the requested-address check.
core::Result<Prefix> SubnetOf(std::string_view network_id, std::string_view subnet) {
  core::Result<Prefix> p = ParsePrefix(subnet);
  if (!p.ok()) {
    return core::WrapMessage(
        fmt::format("network {} has an invalid subnet {}: {}", core::Quote(network_id),
                    core::Quote(subnet), p.error().message()),
        p.error());
  }
  if (!p->is4) {
    return core::Error::New(fmt::format("network {}'s subnet {} is not IPv4",
                                        core::Quote(network_id), core::Quote(subnet)));
  }
  return p;
}

}  // namespace

bool ValidIdentifier(std::string_view s) { return AllOf(s, 64, "-_"); }

bool ValidHostname(std::string_view s) { return AllOf(s, 255, "-."); }

bool ValidBridgeName(std::string_view s) { return AllOf(s, 15, "-"); }

bool ValidSnapshotRef(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  return ValidIdentifier(s.substr(0, at)) && ValidIdentifier(s.substr(at + 1));
}

std::string DeriveMAC(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  // Bit 0 is the multicast flag and bit 1 the local flag: 0x41 becomes 0x42, while the 0xba of
  // "abc" has both right already.
  digest[0] = static_cast<unsigned char>((digest[0] & 0xFE) | 0x02);
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", digest[0], digest[1], digest[2],
                     digest[3], digest[4], digest[5]);
}

uint32_t Prefix::Network4() const {
  if (bits <= 0) return 0;
  // For a /24, 0xFFFFFFFF >> 24 is 0xFF and its complement 0xFFFFFF00. A /32 takes the other
  // branch because shifting a 32-bit value by 32 is undefined.
  uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return addr4 & mask;
}

uint32_t Prefix::Size4() const {
  int host_bits = 32 - bits;
  // A /24 gives 1 << 8 = 256; a /0 would need a shift by 32, which is undefined.
  return host_bits >= 32 ? 0 : (uint32_t{1} << host_bits);
}

bool Prefix::Contains4(uint32_t addr) const {
  // The copy keeps the prefix length, so both addresses are masked alike and host bits on either
  // side do not matter.
  Prefix other = *this;
  other.addr4 = addr;
  return other.Network4() == Network4();
}

core::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&] { return core::Error::New(fmt::format("invalid CIDR address: {}", s)); };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail();
  std::optional<int> bits = ParsePrefixLength(s.substr(slash + 1));
  if (!bits) return fail();
  std::string_view addr = s.substr(0, slash);
  Prefix p;
  p.bits = *bits;
  if (std::optional<uint32_t> v4 = ParseDottedIPv4(addr)) {
    if (p.bits > 32) return fail();
    p.is4 = true;
    p.addr4 = *v4;
    return p;
  }
  std::array<uint8_t, 16> v6{};
  if (!ParseIPv6(addr, &v6) || p.bits > 128) return fail();
  // From a length of 96 on, masking keeps the mapped prefix, so the network address is IPv4.
  if (p.bits >= 96 && std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    p.is4 = true;
    p.addr4 = IPv4Tail(v6);
    p.bits -= 96;
  }
  return p;
}

bool ValidIPAddress(std::string_view s) {
  std::array<uint8_t, 16> v6{};
  return ParseDottedIPv4(s).has_value() || ParseIPv6(s, &v6);
}

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  if (std::optional<uint32_t> v4 = ParseDottedIPv4(s)) return v4;
  std::array<uint8_t, 16> v6{};
  if (!ParseIPv6(s, &v6)) return std::nullopt;
  if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) != 0) return std::nullopt;
  return IPv4Tail(v6);
}

std::string FormatIPv4(uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
                     addr & 0xFF);
}

core::Result<std::string> AllocateIPv4(std::string_view network_id, std::string_view subnet,
                                       const HolderLookup& holder) {
  core::Result<Prefix> p = SubnetOf(network_id, subnet);
  if (!p.ok()) return p.error();
  uint32_t base = p->Network4();
  // A size of 0 stands for 2^32; 64-bit arithmetic keeps the last candidate (size - 2) exact.
  uint64_t size = p->Size4() == 0 ? (uint64_t{1} << 32) : p->Size4();
  // A /30 has size 4 and so one candidate, offset 2. Comparing offset + 2 with size avoids
  // computing size - 2, which would wrap for a /32 of size 1.
  for (uint64_t offset = 2; offset + 2 <= size; ++offset) {
    std::string candidate = FormatIPv4(base + static_cast<uint32_t>(offset));
    if (!holder(candidate)) return candidate;
  }
  return core::Error::New(
      fmt::format("network {} ({}) has no free addresses", core::Quote(network_id), subnet));
}

core::Result<std::string> CheckRequestedIPv4(std::string_view network_id, std::string_view subnet,
                                             std::string_view requested,
                                             const HolderLookup& holder) {
  std::optional<uint32_t> addr = ParseIPv4(requested);
  if (!addr) {
    return core::Error::New(
        fmt::format("invalid ip_address {}: must be an IPv4 address", core::Quote(requested)));
  }
  core::Result<Prefix> p = SubnetOf(network_id, subnet);
  if (!p.ok()) return p.error();
  std::string text = FormatIPv4(*addr);
  if (!p->Contains4(*addr)) {
    return core::Error::New(fmt::format("ip_address {} is outside network {}'s subnet {}", text,
                                        core::Quote(network_id), subnet));
  }
  // The containment test above ensures the address is not below the network address, so the
  // subtraction cannot wrap.
  uint32_t offset = *addr - p->Network4();
  if (offset == 0) {
    return core::Error::New(fmt::format(
        "ip_address {} is the network address of {} and cannot be assigned", text, subnet));
  }
  // For a /0, Size4() is 0 and the subtraction wraps to 0xFFFFFFFF, the offset of 255.255.255.255.
  // Standing before the gateway test, this also decides which message offset 1 of a /31 gets.
  if (offset == p->Size4() - 1) {
    return core::Error::New(fmt::format(
        "ip_address {} is the broadcast address of {} and cannot be assigned", text, subnet));
  }
  if (offset == 1) {
    return core::Error::New(
        fmt::format("ip_address {} is reserved as the gateway of network {} and cannot be assigned",
                    text, core::Quote(network_id)));
  }
  if (std::optional<std::string> by = holder(text)) {
    return core::Error::New(fmt::format("ip_address {} is already used by {} on network {}", text,
                                        *by, core::Quote(network_id)));
  }
  return text;
}

}  // namespace varnel::cellrules
