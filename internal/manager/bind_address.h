// The rules for the address keeperd is told to listen on: its host must belong to this Comb.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/netif/netif.h"

namespace varnel::manager {

// This host's network interfaces, up or down (netif::List).
using InterfaceLister = std::function<core::Result<std::vector<netif::Interface>>()>;

// A DNS host name: 1 to 253 bytes; labels of 1 to 63 letters, digits and '-', neither starting
// nor ending with '-'; the last label not all digits (so a trailing dot refuses the name).
bool validBindHostname(const std::string& host);

// "host:port" (an IPv6 host in brackets) that keeperd can bind here. The unspecified and loopback
// addresses need no interface list; another IP literal must be an address of one of this host's
// interfaces (IPv4 and its IPv4-mapped form are equal); a name is checked for form only, never
// looked up. Refusals:
//   "rpc_addr must be an address and port, such as 10.90.0.12:17700, 127.0.0.1:17700, or
//    <node>.<domain>:17700"
//   "rpc_addr has invalid port %q"
//   "cannot validate rpc_addr against this Comb's interface inventory[: %w]"
//   "rpc_addr host %q is not assigned to this Comb"
//   "rpc_addr host %q is neither an IP address nor a DNS hostname, such as 10.90.0.12, 127.0.0.1, or
//    <node>.<domain>"
core::Error validateLocalBindAddress(const std::string& address, const InterfaceLister& interfaces);

}  // namespace varnel::manager
