/*
 * Answers the tools' network questions from the host model: it picks the stack a caller sees, then
 * filters interfaces and routes by that stack's name. Addresses are compared as host-order 32-bit
 * numbers, so the masks from PrefixMask apply with plain bit arithmetic, and text is parsed or
 * formatted only at the edges.
 */
#include "sim/tools/netmodel.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace varnel::sim {

// An empty string is a valid answer here (the host's stack), so callers must test the optional
// itself and not the string.
std::optional<std::string> ToolStack(HostState& host, const ToolEnv& env) {
  if (env.jail.empty()) return std::string();
  Jail* j = host.FindJail(env.jail);
  if (j == nullptr) return std::nullopt;
  return j->vnet ? j->name : std::string();
}

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string FormatIPv4(uint32_t addr) {
  in_addr a{};
  a.s_addr = htonl(addr);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

uint32_t PrefixMask(int prefix) {
  // Prefix 0 would shift a 32-bit value by 32 and a prefix above 32 by a negative count, both
  // undefined. For /24 the last line computes 1 << 8 = 0x100, less one 0xff, inverted 0xffffff00.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xffffffffU;
  return ~((1U << (32 - prefix)) - 1);
}

std::optional<int> MaskPrefix(const std::string& text) {
  uint32_t mask = 0;
  if (text.find('.') != std::string::npos) {
    auto m = ParseIPv4(text);
    if (!m) return std::nullopt;
    mask = *m;
  } else {
    std::string hex = text;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
    // Checking the digits first keeps strtoul from accepting a sign, leading space or trailing
    // text; eight digits are the most that fit 32 bits.
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    mask = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
  }
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000U >> prefix)) != 0) ++prefix;
  // Rejects masks with holes: 0xff00ff00 has eight leading ones, but PrefixMask(8) is 0xff000000.
  if (PrefixMask(prefix) != mask) return std::nullopt;
  return prefix;
}

unsigned IfaceFlags(const HostState& host, const Iface& i) {
  constexpr unsigned kUp = 0x1, kBroadcast = 0x2, kLoopback = 0x8, kRunning = 0x40, kPromisc = 0x100,
                     kSimplex = 0x800, kMulticast = 0x8000;
  if (i.kind == "loop") return (i.up ? kUp | kRunning : 0) | kLoopback | kMulticast;
  unsigned f = kBroadcast | kSimplex | kMulticast;
  if (i.up) f |= kUp;
  bool running = i.up;
  // A tap's running state follows opened_by alone, whether or not the interface is up.
  if (i.kind == "tap") running = i.opened_by != 0;
  if (i.kind == "vlan") running = i.up && !i.vlan_parent.empty();
  if (running) f |= kRunning;
  for (const auto& b : host.ifaces) {
    if (b.kind == "bridge" && b.stack == i.stack) {
      for (const auto& m : b.members) {
        if (m == i.name) f |= kPromisc;
      }
    }
  }
  return f;
}

std::string FormatFlags(unsigned flags) {
  static const std::pair<unsigned, const char*> kNames[] = {
      {0x1, "UP"},        {0x2, "BROADCAST"}, {0x4, "DEBUG"},    {0x8, "LOOPBACK"},
      {0x10, "POINTOPOINT"}, {0x40, "RUNNING"}, {0x80, "NOARP"}, {0x100, "PROMISC"},
      {0x200, "ALLMULTI"}, {0x400, "OACTIVE"}, {0x800, "SIMPLEX"}, {0x8000, "MULTICAST"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", flags);
  std::string out = std::string("flags=") + hex + "<";
  bool first = true;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!first) out += ",";
    out += name;
    first = false;
  }
  return out + ">";
}

// The pointers refer into host.ifaces, so they hold only until that container changes.
std::vector<const Iface*> StackIfaces(const HostState& host, const std::string& stack) {
  std::vector<const Iface*> out;
  for (const auto& i : host.ifaces) {
    if (i.stack == stack) out.push_back(&i);
  }
  return out;
}

std::string DefaultGateway(const HostState& host, const std::string& stack) {
  for (const auto& r : host.routes) {
    if (r.stack == stack) return r.gateway;
  }
  return "";
}

std::string IfaceForAddress(const HostState& host, const std::string& stack, const std::string& ip) {
  auto a = ParseIPv4(ip);
  if (!a) return "";
  // The first match in list order wins, not the longest prefix, and a /0 entry matches every
  // address.
  for (const auto* i : StackIfaces(host, stack)) {
    for (const auto& in : i->inet) {
      auto b = ParseIPv4(in.ip);
      uint32_t mask = PrefixMask(in.prefix);
      if (b && (*a & mask) == (*b & mask)) return i->name;
    }
  }
  return "";
}

}  // namespace varnel::sim
