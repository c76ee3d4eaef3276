// Pieces of the host model's networking that ifconfig, route, netstat, jail and dhclient share:
// which stack a tool sees, IPv4 text forms, and the interfaces' flags as FreeBSD prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/tools/host.h"

namespace varnel::sim {

// The stack the calling tool sees: "" for the host's, the jail's name inside a VNET jail (a jail
// without VNET shares the host's). nullopt when the tool runs in a jail that no longer exists.
std::optional<std::string> ToolStack(HostState& host, const ToolEnv& env);

// Dotted-decimal IPv4 to a number and back; nullopt for anything else.
std::optional<uint32_t> ParseIPv4(const std::string& text);
std::string FormatIPv4(uint32_t addr);
uint32_t PrefixMask(int prefix);
// A netmask as ifconfig takes it ("0xffffff00", "ffffff00", "255.255.255.0") to a prefix length.
std::optional<int> MaskPrefix(const std::string& text);

// "flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>" for the interface as it stands.
unsigned IfaceFlags(const HostState& host, const Iface& i);
std::string FormatFlags(unsigned flags);

// The interfaces of one stack in the order the kernel lists them (creation order).
std::vector<const Iface*> StackIfaces(const HostState& host, const std::string& stack);

// The default route's gateway of a stack, or empty; and the interface of the stack whose
// connected network holds an address, or empty.
std::string DefaultGateway(const HostState& host, const std::string& stack);
std::string IfaceForAddress(const HostState& host, const std::string& stack, const std::string& ip);

}  // namespace varnel::sim
