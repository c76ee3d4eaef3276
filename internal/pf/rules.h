// Firewall rules as pf rule text. RenderRules is what pfctl receives for a VM's or a jail's
// anchor, so a rule that could be read in more than one way is refused with a message that says
// what to set instead; nothing is guessed. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::pf {

// One rule. All comparisons are exact and case-sensitive. An address is "any", an IPv4 or IPv6
// address, a CIDR prefix, or "table <name>" (rendered as pf's table reference "<name>").
struct Rule {
  std::string Direction;    // "in" or "out"
  std::string Action;       // "pass" or "block"
  std::string Protocol;     // "tcp", "udp", "icmp" or empty (any protocol)
  std::string PortRange;    // empty, "22" or "8000-8080"; needs protocol tcp or udp
  std::string Interface;    // empty, or a FreeBSD interface name
  std::string Source;       // an address, or empty
  std::string Destination;  // an address, or empty
  bool Any = false;         // the scope from any address to any address, asked for explicitly
  std::string Comment;      // empty, or one line written ahead of the rule as "# <comment>"
};

// One line per rule in list order, each ended by "\n"; a rule with a comment is preceded by its
// comment line. An empty list gives empty text. The first refusal ends the call with no text.
// {in, pass, tcp, "8000-8080", Any} renders "pass in proto tcp from any to any port 8000:8080\n".
//
// Checks of one rule in this order (the first failure is the result):
//   "pf: invalid direction %q (want \"in\" or \"out\")"
//   "pf: invalid action %q (want \"pass\" or \"block\")"
//   "pf: comment must be a single line, got %q"                (LF, CR or NUL in the comment)
//   "pf: invalid protocol %q (want tcp, udp, icmp, or empty)"
//   the scope checks: validateInterface, then
//     "pf: rule sets Any (from any to any) and also names addresses (source %q, destination %q); ..."
//     "pf: rule names only one end of its address scope (source %q, destination %q): ..."
//     "pf: rule spells an any-to-any scope as two \"any\" literals; set Rule.Any = true instead, ..."
//     validateAddress of the source ("source"), then of the destination ("destination")
//     "pf: rule names interface %q but no source or destination, ..."
//     "pf: rule has no scope: it names no interface, no source, and no destination, ..."
//   "pf: port_range %q requires protocol \"tcp\" or \"udp\""
//   "pf: invalid port range %q" / "pf: invalid port %q"
core::Result<std::string> RenderRules(const std::vector<Rule>& rules);

// An interface name pf could match: empty passes; more than 15 bytes, exactly "any", or a
// character other than an ASCII letter, digit, '-', '_' or '.' is refused:
//   "pf: interface %q is longer than FreeBSD's 15-character interface name limit, so it could never match a real interface"
//   "pf: interface %q is not an interface: pf has no \"on any\"; a rule that is not tied to one interface names addresses instead"
//   "pf: interface %q contains %q, which is not valid in a FreeBSD interface name"
// The VLAN driver holds interface names to the same rule.
core::Error validateInterface(std::string_view name);

// One address of a rule, role "source" or "destination":
//   "pf: empty %s address"
//   "pf: invalid %s address set %q: %w"   (after "table ", the set-name error)
//   "pf: invalid %s address %q: want \"any\", an IP address, a CIDR prefix, or \"table <name>\""
core::Error validateAddress(std::string_view role, std::string_view address);

// A pf table name: "the set name is empty", "set name is longer than 63 characters",
// "set name contains %q, which is not valid in a pf table name".
core::Error validateSetName(std::string_view name);

// "80" (also "080") gives "80"; "22-22" gives "22:22"; 1 <= low <= high <= 65535.
// Errors: "pf: invalid port range %q", "pf: invalid port %q".
core::Result<std::string> renderPortRange(std::string_view text);

}  // namespace varnel::pf
