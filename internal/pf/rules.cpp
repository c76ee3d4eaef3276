/*
 * Turns a list of rules into pf rule text, or into the first error met. RenderRules passes each
 * rule to renderRule, which checks the plain fields, then the scope through scopeChecks, then the
 * ports, and assembles text only after these pass. Nothing is escaped on output: exact keyword
 * matches and the character checks on names keep a field from adding words of its own to a rule.
 * No state is kept between calls.
 */
#include "internal/pf/rules.h"

#include <fmt/format.h>

#include "internal/cellrules/cellrules.h"
#include "internal/core/text.h"

namespace varnel::pf {
namespace {

using core::Error;
using core::Quote;

constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ minus its NUL
constexpr size_t kMaxSetName = 63;        // PF_TABLE_NAME_SIZE minus its NUL

// Written as ASCII ranges rather than with isalnum, so the locale has no say; bytes from 0x80 up
// fall outside them whether char is signed or not.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The first character of s that is not a name character, whole (a multi-byte one included), or
// empty when there is none.
std::string FirstBadChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (NameChar(s[i])) continue;
    // A length of 0 falls back to a single byte. The result is therefore not empty once a bad
    // character is found, which matters because callers read empty as "all good".
    size_t n = core::UTF8CharLength(s, i);
    return std::string(s.substr(i, n == 0 ? 1 : n));
  }
  return "";
}

// A decimal port number: digits only (leading zeros allowed), 1 to 65535.
bool ParsePort(std::string_view s, int* port) {
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v at 65535 or less before the next multiplication, so a digit
    // string of any length cannot overflow.
    if (v > 65535) return false;
  }
  // Catches "0" and "000", which pass the digit loop.
  if (v < 1) return false;
  *port = static_cast<int>(v);
  return true;
}

bool ValidIPOrPrefix(std::string_view s) {
  return cellrules::ValidIPAddress(s) || cellrules::ParsePrefix(s).ok();
}

// pf reads a table by its name in angle brackets.
std::string AddressText(const std::string& address) {
  // 6 is the length of "table " with its blank, so "table web-1" becomes "<web-1>". The name is
  // not checked here; renderRule gets this far only after scopeChecks has accepted both addresses.
  if (core::StartsWith(address, "table ")) return "<" + address.substr(6) + ">";
  return address;
}

// Accepts two shapes of scope: Any with no address, or both ends named with Any false. An
// interface may narrow either one but is not a scope by itself.
Error scopeChecks(const Rule& r) {
  if (Error e = validateInterface(r.Interface)) return e;
  if (r.Any) {
    if (!r.Source.empty() || !r.Destination.empty()) {
      return Error::New(fmt::format(
          "pf: rule sets Any (from any to any) and also names addresses (source {}, destination {}); these "
          "contradict - either set Any alone, or drop Any and name both ends",
          Quote(r.Source), Quote(r.Destination)));
    }
    return {};
  }
  if (!r.Source.empty() || !r.Destination.empty()) {
    if (r.Source.empty() || r.Destination.empty()) {
      return Error::New(fmt::format(
          "pf: rule names only one end of its address scope (source {}, destination {}): pf address scope is "
          "always a from/to pair, and this renderer will not guess the other half",
          Quote(r.Source), Quote(r.Destination)));
    }
    if (r.Source == "any" && r.Destination == "any") {
      return Error::New(
          "pf: rule spells an any-to-any scope as two \"any\" literals; set Rule.Any = true instead, so a "
          "deliberately broad rule is one obvious field rather than two strings");
    }
    if (Error e = validateAddress("source", r.Source)) return e;
    return validateAddress("destination", r.Destination);
  }
  // Here Any is false and both ends are empty, so the rule is refused either way; the interface
  // only decides which message explains it.
  if (!r.Interface.empty()) {
    return Error::New(fmt::format(
        "pf: rule names interface {} but no source or destination, so it would match every address on that "
        "interface; set Rule.Any = true for that deliberately, or name both Rule.Source and Rule.Destination",
        Quote(r.Interface)));
  }
  return Error::New(
      "pf: rule has no scope: it names no interface, no source, and no destination, so rendering it would "
      "produce a from-any-to-any rule. Set Rule.Any = true to ask for that explicitly, or set Rule.Interface "
      "and/or both Rule.Source and Rule.Destination");
}

core::Result<std::string> renderRule(const Rule& r) {
  if (r.Direction != "in" && r.Direction != "out") {
    return Error::New(fmt::format("pf: invalid direction {} (want \"in\" or \"out\")", Quote(r.Direction)));
  }
  if (r.Action != "pass" && r.Action != "block") {
    return Error::New(fmt::format("pf: invalid action {} (want \"pass\" or \"block\")", Quote(r.Action)));
  }
  // The length 3 is given explicitly because a view made from the bare literal would stop at its
  // NUL and miss that character. A line break must not pass: text after it would leave the comment
  // and be read by pf as a rule.
  if (r.Comment.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return Error::New(fmt::format("pf: comment must be a single line, got {}", Quote(r.Comment)));
  }
  if (!r.Protocol.empty() && r.Protocol != "tcp" && r.Protocol != "udp" && r.Protocol != "icmp") {
    return Error::New(fmt::format("pf: invalid protocol {} (want tcp, udp, icmp, or empty)", Quote(r.Protocol)));
  }
  // Runs before the port checks, so a rule with a bad interface and port "0" reports the
  // interface. The assembly below relies on it for names and addresses that are fit to print as
  // they are.
  if (Error e = scopeChecks(r)) return e;
  std::string port;
  if (!r.PortRange.empty()) {
    if (r.Protocol != "tcp" && r.Protocol != "udp") {
      return Error::New(
          fmt::format("pf: port_range {} requires protocol \"tcp\" or \"udp\"", Quote(r.PortRange)));
    }
    auto p = renderPortRange(r.PortRange);
    if (!p) return p.error();
    port = *p;
  }
  std::string line;
  if (!r.Comment.empty()) line += "# " + r.Comment + "\n";
  // The words follow pf's grammar, which fixes their order: action, direction, on, proto, from,
  // to, port. Standing after the "to" address, the port limits the destination port and not the
  // source port.
  line += r.Action + " " + r.Direction;
  if (!r.Interface.empty()) line += " on " + r.Interface;
  if (!r.Protocol.empty()) line += " proto " + r.Protocol;
  if (r.Any) {
    line += " from any to any";
  } else {
    line += " from " + AddressText(r.Source) + " to " + AddressText(r.Destination);
  }
  if (!port.empty()) line += " port " + port;
  return line;
}

}  // namespace

core::Result<std::string> RenderRules(const std::vector<Rule>& rules) {
  std::string text;
  for (const auto& r : rules) {
    auto line = renderRule(r);
    // Text gathered from earlier rules is dropped here, so a caller cannot load a partial rule
    // set.
    if (!line) return line.error();
    text += *line + "\n";
  }
  return text;
}

Error validateInterface(std::string_view name) {
  if (name.empty()) return {};
  if (name.size() > kMaxInterfaceName) {
    return Error::New(fmt::format(
        "pf: interface {} is longer than FreeBSD's {}-character interface name limit, so it could never match "
        "a real interface",
        Quote(name), kMaxInterfaceName));
  }
  // Needs a test of its own, since its letters would all pass the character check below.
  if (name == "any") {
    return Error::New(fmt::format(
        "pf: interface {} is not an interface: pf has no \"on any\"; a rule that is not tied to one interface "
        "names addresses instead",
        Quote(name)));
  }
  std::string bad = FirstBadChar(name);
  if (!bad.empty()) {
    return Error::New(fmt::format("pf: interface {} contains {}, which is not valid in a FreeBSD interface name",
                                  Quote(name), Quote(bad)));
  }
  return {};
}

// These messages carry no "pf:" prefix because validateAddress puts its own prefix, the role and
// the quoted address ahead of them.
Error validateSetName(std::string_view name) {
  if (name.empty()) return Error::New("the set name is empty");
  if (name.size() > kMaxSetName) return Error::New("set name is longer than 63 characters");
  std::string bad = FirstBadChar(name);
  if (!bad.empty()) {
    return Error::New(fmt::format("set name contains {}, which is not valid in a pf table name", Quote(bad)));
  }
  return {};
}

Error validateAddress(std::string_view role, std::string_view address) {
  if (address.empty()) return Error::New(fmt::format("pf: empty {} address", role));
  if (address == "any") return {};
  // Exactly one blank belongs to the prefix: "table  a" leaves " a", which fails on the blank.
  // "table" alone does not match and is refused below as an address.
  if (core::StartsWith(address, "table ")) {
    if (Error e = validateSetName(address.substr(6))) {
      return core::WrapMessage(
          fmt::format("pf: invalid {} address set {}: {}", role, Quote(address), e.message()), e);
    }
    return {};
  }
  if (ValidIPOrPrefix(address)) return {};
  return Error::New(fmt::format(
      "pf: invalid {} address {}: want \"any\", an IP address, a CIDR prefix, or \"table <name>\"", role,
      Quote(address)));
}

core::Result<std::string> renderPortRange(std::string_view text) {
  // Splits at the first dash. In "1-2-3" the upper half is "2-3", which ParsePort refuses because
  // a dash is not a digit; "-5" fails on its empty lower half.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    int port = 0;
    if (!ParsePort(text, &port)) return Error::New(fmt::format("pf: invalid port {}", Quote(text)));
    return std::to_string(port);
  }
  int low = 0, high = 0;
  if (!ParsePort(text.substr(0, dash), &low) || !ParsePort(text.substr(dash + 1), &high) || low > high) {
    return Error::New(fmt::format("pf: invalid port range {}", Quote(text)));
  }
  // Printing the parsed numbers drops leading zeros, so "080-090" gives "80:90". The colon is pf's
  // range operator and includes both ends.
  return std::to_string(low) + ":" + std::to_string(high);
}

}  // namespace varnel::pf
