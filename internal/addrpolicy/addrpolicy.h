// The two rules for TCP addresses in configuration: what may be dialled and what may be listened on.
//
// A dial target must name a host: the empty host and the unspecified addresses (0.0.0.0, ::) are
// fine to listen on but connecting to them is refused by the kernel, so a configuration that dials
// them can only fail later and far from its cause. The refusals explain this and say what to write
// instead. Neither rule changes the value; callers store it as given (white space included).
//
// No state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::addrpolicy {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" (the IPv6 form); either part may be empty. The text is taken
// as it is (no trimming). Refusals read "address <text>: <why>" where why is one of "missing port
// in address", "too many colons in address", "missing ']' in address", "unexpected '[' in
// address", "unexpected ']' in address".
core::Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", bracketing a host that holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether an IP literal is a loopback address as the kernel routes it: 127.0.0.0/8, ::1, and
// 127.0.0.0/8 written as an IPv4-mapped IPv6 address ("::ffff:127.0.0.1"). Nullopt when host is
// not an IP literal at all (a name such as "localhost" is not looked at).
std::optional<bool> IsLoopbackIP(std::string_view host);

// Whether a host to dial stays on this machine: a loopback IP literal as IsLoopbackIP says, or the
// name "localhost" in any case. Other names are not resolved and count as remote.
bool IsLoopbackHost(std::string_view host);

// Accepts host:port with a port from 1 to 65535 and a host that names a machine: not empty and not
// an unspecified IP address. Host names are not resolved. Refusals start
// "addrpolicy: invalid <field> <quoted address>: ".
core::Error ValidateDialTarget(std::string_view field, std::string_view address);

// Accepts everything ValidateDialTarget accepts and also an empty host and an unspecified IP
// address, which mean "every interface" to listen(2).
core::Error ValidateBindAddress(std::string_view field, std::string_view address);

}  // namespace varnel::addrpolicy
