// Read-only views of the host's network interfaces: List from the operating system's interface
// table (getifaddrs), BridgeMembers from the output of `ifconfig <name>` run through a
// core::Runner. Neither keeps state; both may be called from any task at any time. And the name
// of a managed network's bridge, which the reconciler builds and keeperd's probes look up.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::netif {

struct Interface {
  std::string Name;
  bool Up = false;                     // the administrative up flag
  std::vector<std::string> Addresses;  // "address/prefix", sorted as bytes
};

// Every interface with its up flag and addresses, sorted by name as bytes. Fails only when the
// interface table cannot be read ("netif: listing interfaces: %w").
core::Result<std::vector<Interface>> List();

// One entry of the interface table as the operating system reports it (an address family other
// than IPv4 and IPv6 names an interface without giving an address).
struct TableEntry {
  std::string name;
  bool up = false;
  std::string address;  // empty when the entry carries no IP address
  int prefix = -1;      // the netmask's length; -1 when the entry has none
};
// The interfaces of a table: one per name, addresses in CIDR form, everything sorted as bytes.
std::vector<Interface> FromTable(const std::vector<TableEntry>& table);

// The two refusals of BridgeMembers, recognised with core::Is.
const core::Error& ErrNoInterfaceName();     // "netif: no interface name given"
const core::Error& ErrUnrecognizedOutput();  // "netif: ifconfig(8) output did not contain a block for the interface asked about"

struct BridgeInfo {
  std::vector<std::string> members;  // sorted as bytes; empty unless isBridge
  bool isBridge = false;
};

// Runs `ifconfig <name>` (standard output and error merged) and reads the interface's own block:
// it is a bridge when a "groups:" line names the group "bridge", and its members are the second
// words of its "member:" lines. A failed run is returned as the runner's error; output without a
// block headed exactly by the name is ErrUnrecognizedOutput. An empty name runs nothing.
core::Result<BridgeInfo> BridgeMembers(core::Runner& runner, const core::Context& ctx, const std::string& name);

// The parser of BridgeMembers over ifconfig output.
core::Result<BridgeInfo> ParseBridgeMembers(const std::string& output, const std::string& name);

// The bridge interface of a managed network: its bridge_name when set, else "vanet-" and the first
// 4 bytes of the SHA-256 of its id in lower-case hex (14 characters, within FreeBSD's 15). The one
// rule for the reconciler that builds the bridge and for everything that later looks at it.
std::string ManagedBridgeName(const std::string& bridge_name, const std::string& network_id);

}  // namespace varnel::netif
