/*
 * Reads the host's interfaces in two independent ways and derives bridge names. List turns the
 * getifaddrs chain into plain table rows, which FromTable merges into one sorted record per name.
 * BridgeMembers runs ifconfig and hands its text to ParseBridgeMembers, which picks out the block
 * of one interface. FromTable and ParseBridgeMembers work on values alone, so they give the same
 * answer on any host.
 */
#include "internal/netif/netif.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include "internal/core/text.h"
#include "internal/core/toolrun.h"

namespace varnel::netif {

using core::Error;
using core::Result;

namespace {

int PrefixOf(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int ones = 0;
  for (size_t i = 0; i < n; ++i) ones += std::popcount(static_cast<unsigned>(bytes[i]));
  return ones;
}

std::string AddressText(const sockaddr* addr) {
  // Zeroed so that another family yields an empty string; the size fits the longest IPv6 text and
  // its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::vector<Interface> FromTable(const std::vector<TableEntry>& table) {
  std::map<std::string, Interface> byName;  // std::string's order is byte order
  for (const auto& e : table) {
    // Creates the record on first sight, so an interface whose rows carry no IP address is still
    // listed, with no addresses.
    Interface& i = byName[e.name];
    i.Name = e.name;
    // One row with the flag is enough; a later row without it does not clear it.
    i.Up = i.Up || e.up;
    if (!e.address.empty() && e.prefix >= 0) i.Addresses.push_back(e.address + "/" + std::to_string(e.prefix));
  }
  std::vector<Interface> out;
  for (auto& [name, i] : byName) {
    std::sort(i.Addresses.begin(), i.Addresses.end());
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<Interface>> List() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    // errno is read straight after the failed call, before other work can overwrite it.
    return core::Wrap("netif: listing interfaces", Error::WithErrno(errno, "getifaddrs: " + core::ErrnoText(errno)));
  }
  std::vector<TableEntry> table;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // Rows of other families, such as link-layer ones, keep these defaults and contribute only the
    // name and the flag.
    TableEntry e{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, "", -1};
    // getifaddrs may report an interface without an address, so the pointer is checked before its
    // family is read.
    if (a->ifa_addr != nullptr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
      e.address = AddressText(a->ifa_addr);
      e.prefix = PrefixOf(a->ifa_netmask);
    }
    table.push_back(std::move(e));
  }
  ::freeifaddrs(head);
  // The rows hold their own copies of names and addresses, so the list could be freed before this.
  return FromTable(table);
}

// Returns the same object on each call, which lets callers recognise the refusal with core::Is
// instead of by its text.
const Error& ErrNoInterfaceName() {
  static const Error e = Error::Sentinel("netif: no interface name given");
  return e;
}

const Error& ErrUnrecognizedOutput() {
  static const Error e =
      Error::Sentinel("netif: ifconfig(8) output did not contain a block for the interface asked about");
  return e;
}

namespace {

// A block's first line: "name: flags=...", the name starting in the first column.
bool HeaderName(std::string_view line, std::string_view* name) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!core::StartsWith(core::TrimSpace(line.substr(colon + 1)), "flags=")) return false;
  *name = line.substr(0, colon);
  return true;
}

// FreeBSD prints the groups separated by blanks; commas are accepted as well.
bool GroupsNameBridge(std::string_view rest) {
  std::string spaced(rest);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  // Whole words are compared, so "bridges" or "notbridge" does not match.
  auto words = core::Fields(spaced);
  return std::find(words.begin(), words.end(), "bridge") != words.end();
}

}  // namespace

Result<BridgeInfo> ParseBridgeMembers(const std::string& output, const std::string& name) {
  BridgeInfo result;
  bool inside = false, seen = false, bridge = false;
  std::vector<std::string> members;
  // Members are held back until the block ends, because the "groups:" line that proves it a bridge
  // may come after them.
  auto closeBlock = [&] {
    if (inside && bridge) {
      result.members.insert(result.members.end(), members.begin(), members.end());
      result.isBridge = true;
    }
  };
  for (const auto& raw : core::Split(output, "\n")) {
    std::string_view header;
    if (HeaderName(raw, &header)) {
      // Must run before inside and members change, as it still judges the previous block.
      closeBlock();
      // The full name is compared, so asking for em1 does not match a block headed em10.
      inside = header == name;
      seen = seen || inside;
      members.clear();
      continue;
    }
    if (!inside) continue;
    std::string_view line = core::TrimSpace(raw);
    if (core::StartsWith(line, "groups:")) {
      if (GroupsNameBridge(line.substr(7))) bridge = true;
    } else if (core::StartsWith(line, "member:")) {
      auto words = core::Fields(line);
      // A bare "member:" line has only one word and is skipped.
      if (words.size() >= 2) members.push_back(words[1]);
    }
  }
  // The last block has no header after it to close it.
  closeBlock();
  // A block that was found but is no bridge is a success with isBridge false; only a missing block
  // is an error.
  if (!seen) return ErrUnrecognizedOutput();
  std::sort(result.members.begin(), result.members.end());
  return result;
}

Result<BridgeInfo> BridgeMembers(core::Runner& runner, const core::Context& ctx, const std::string& name) {
  if (name.empty()) return ErrNoInterfaceName();
  auto out = core::RunToolMerged(runner, ctx, "ifconfig", {name});
  if (!out) return out.error();
  return ParseBridgeMembers(*out, name);
}

// The same id gives the same name each time, so the builder and later lookups agree without
// storing it. A changed rule would make lookups miss bridges that already exist.
std::string ManagedBridgeName(const std::string& bridge_name, const std::string& network_id) {
  if (!bridge_name.empty()) return bridge_name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(network_id.data(), network_id.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "vanet-";
  for (int i = 0; i < 4; ++i) {
    // High half first: a byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace varnel::netif
