// In-jail IPv4 networking of VNET jails: observation and the steps that bring it into line, each
// command run as "jexec <jail> <tool> ..." through the driver's runner.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <optional>
#include <fmt/format.h>
#include <netinet/in.h>

#include "internal/core/text.h"
#include "internal/jail/jail.h"

namespace varnel::jail {

using core::Error;
using core::Result;

std::string Address::String() const { return fmt::format("{}/{}", IP, PrefixLen); }

// Exact name match. Clients may list one interface several times, once per client process, so only
// membership counts here.
bool DHCPState::ClientRunning(const std::string& iface) const {
  return std::find(Clients.begin(), Clients.end(), iface) != Clients.end();
}

// Built on the first call and then shared, so no static initialization order has to be kept
// between translation units.
const Error& ErrJailNotFound() {
  static const Error e = Error::Sentinel("jail not found");
  return e;
}

namespace {

// Dotted decimal with four parts of 1 to 3 digits each, at most 255, no leading zeros (a leading
// zero reads as octal to some parsers, so such a text names no one address).
bool ParseDotted(const std::string& s, unsigned char out[4]) {
  auto parts = core::Split(s, ".");
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    // The limit of three digits also bounds v at 999, so the sum below cannot overflow before the
    // check against 255.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    // Parts are stored as they are read, so after a false return out may be half filled. Callers
    // must use it only on true.
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Reduces both accepted spellings to one dotted text, so that callers can compare addresses as
// plain strings.
std::optional<std::string> IPv4Of(const std::string& text) {
  unsigned char b[4];
  if (ParseDotted(text, b)) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  in6_addr v6{};
  if (text.find(':') != std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
      IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address carries its IPv4 part in the last four of its 16 bytes: ::ffff:a00:1 ends
    // in 0a 00 00 01, which prints as 10.0.0.1.
    return fmt::format("{}.{}.{}.{}", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14], v6.s6_addr[15]);
  }
  return std::nullopt;
}

// The length bounds are what lets callers use std::stoul without handling exceptions: there is at
// least one digit, and eight digits at most fit 32 bits.
bool IsHexDigits(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string_view StripHexPrefix(std::string_view s) {
  if (core::StartsWith(s, "0x")) s.remove_prefix(2);
  if (core::StartsWith(s, "0X")) s.remove_prefix(2);
  return s;
}

// Trailing slashes go first, but one character is kept, so "/usr/local/sbin/dhcpcd//" gives
// "dhcpcd" and "///" gives "/". The result is a copy and does not depend on the viewed text.
std::string LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads at most three digits, so v cannot overflow, and writes *out only on success. Both bounds
// are inclusive.
bool DecimalIn(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  if (s.empty() || s.size() > 3) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The "must be restarted" refusal of a VNET interface that is not inside the jail.
Error InterfaceAbsent(const std::string& jail, const std::string& iface) {
  return Error::New(fmt::format(
      "interface {} is not present inside jail {}; jail(8) cannot add a vnet interface to an already-running jail, "
      "so this jail must be restarted",
      iface, core::Quote(jail)));
}

// ErrJailNotFound joined with the runner's failure: both texts, the sentinel in the chain.
Error JailMissing(const Error& failure) {
  return core::WrapMessage(ErrJailNotFound().message() + "\n" + failure.message(), ErrJailNotFound());
}

}  // namespace

// Empty text is a success with an empty result, because an empty gateway means that none is
// wanted. A caller that needs a real address must test for empty as well.
Result<std::string> canonicalIP(const std::string& text) {
  if (text.empty()) return std::string();
  if (auto v4 = IPv4Of(text)) return *v4;
  return Error::New(core::Quote(text) + " is not an IPv4 address");
}

// An empty ip with a valid length comes back usable, since canonicalIP accepts it;
// EnsureAddressing therefore tests for empty itself. When unusable, the input is returned
// unchanged.
CanonicalAddress canonicalAddress(const std::string& ip, int64_t prefixLen) {
  auto c = canonicalIP(ip);
  if (!c || prefixLen < 0 || prefixLen > 32) return {ip, prefixLen, false};
  return {*c, prefixLen, true};
}

// Accepts a single hex number, four dotted hex parts or dotted decimal, brings each to four bytes,
// and then requires the one bits to be contiguous from the top.
int netmaskPrefixLen(const std::string& raw) {
  std::string_view mask = core::TrimSpace(raw);
  if (mask.empty()) return -1;
  unsigned char b[4] = {0, 0, 0, 0};
  if (mask.find('.') == std::string_view::npos) {
    std::string_view hex = StripHexPrefix(mask);
    // Short numbers are not padded on the right: "0xffffff" reads as 0x00ffffff, has no leading
    // one bit and is refused further down. A bare "0x" fails here for lack of digits.
    if (!IsHexDigits(hex, 1, 8)) return -1;
    uint32_t v = static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16));
    // Highest byte first, so that b has the same order as the dotted forms: i = 0 shifts by 24, i
    // = 3 by 0.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  } else if (core::StartsWith(mask, "0x") || core::StartsWith(mask, "0X")) {
    auto parts = core::Split(mask, ".");
    if (parts.size() != 4) return -1;
    for (size_t i = 0; i < 4; ++i) {
      std::string_view hex = StripHexPrefix(parts[i]);
      if (!IsHexDigits(hex, 1, 2)) return -1;
      b[i] = static_cast<unsigned char>(std::stoul(std::string(hex), nullptr, 16));
    }
  } else {
    auto v4 = IPv4Of(std::string(mask));
    if (!v4 || !ParseDotted(*v4, b)) return -1;
  }
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  int ones = 0;
  while (ones < 32 && (v & (0x80000000u >> ones)) != 0) ++ones;
  uint32_t expect = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return v == expect ? ones : -1;
}

// Takes the words of one inet line, with the address at index 1. A default result, with usable
// false, tells the caller to drop the line.
CanonicalAddress addressFromFields(const std::vector<std::string>& fields) {
  if (fields.size() < 2) return {};
  std::string ip = fields[1];
  // -1 stands for "no length seen yet" and is still there at the end when the line has neither a
  // slash nor a netmask.
  int64_t prefix = -1;
  if (auto slash = ip.find('/'); slash != std::string::npos) {
    if (!DecimalIn(std::string_view(ip).substr(slash + 1), 0, 32, &prefix)) return {};
    ip = ip.substr(0, slash);
  }
  auto c = canonicalIP(ip);
  if (!c || c->empty()) return {};
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string mask;
    if (fields[i] == "netmask") {
      if (i + 1 == fields.size()) return {};
      // The increment consumes the mask word, so the loop does not look at it again as a keyword.
      mask = fields[++i];
    } else if (core::StartsWith(fields[i], "netmask=")) {
      mask = fields[i].substr(8);
    } else {
      continue;
    }
    int len = netmaskPrefixLen(mask);
    if (len < 0) return {};
    prefix = len;
  }
  // Without a length the address is dropped instead of being given a guessed one.
  if (prefix < 0) return {};
  return {*c, prefix, true};
}

std::vector<Address> parseIfconfigAddresses(const std::string& output) {
  std::vector<Address> out;
  for (const auto& line : core::Split(output, "\n")) {
    // Address lines are indented under the interface's header line, so text starting in the first
    // column is skipped even if it begins with "inet".
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    auto fields = core::Fields(line);
    // The whole word is compared, which keeps inet6 lines out.
    if (fields.size() < 2 || fields[0] != "inet") continue;
    if (auto a = addressFromFields(fields); a.usable) out.push_back({a.ip, a.prefixLen});
  }
  return out;
}

std::string parseNetstatDefaultRoute(const std::string& output) {
  for (const auto& line : core::Split(output, "\n")) {
    auto fields = core::Fields(line);
    if (fields.size() < 2 || (fields[0] != "default" && fields[0] != "0.0.0.0/0")) continue;
    auto gw = canonicalIP(fields[1]);
    // A default line whose gateway is a link ("link#2") or an IPv6 address does not end the
    // search; the first one with an IPv4 gateway wins.
    if (gw && !gw->empty()) return *gw;
  }
  return "";
}

// Expects lines of pid, program and arguments, as ObserveDHCP requests them from ps. An interface
// appears once for each matching process, so duplicates are normal.
std::vector<std::string> parseDHCPClients(const std::string& output, const std::string& client) {
  std::vector<std::string> out;
  for (const auto& line : core::Split(output, "\n")) {
    auto fields = core::Fields(line);
    // A client without arguments names no interface, so a line needs at least pid, program and one
    // more word.
    if (fields.size() < 3) continue;
    if (fields[0].empty() || fields[0].size() > 10 ||
        !std::all_of(fields[0].begin(), fields[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // A running client retitles itself "dhclient: <if> [priv]"; started, it reads "dhclient <if>".
    std::string program = LastPathElement(fields[1]);
    if (program != client && program != client + ":") continue;
    for (size_t i = 2; i < fields.size(); ++i) {
      // The first word that is not an option is taken as the interface. Stopping there keeps
      // "[priv]" and "(dhclient)" of a retitled process out of the list.
      if (!core::StartsWith(fields[i], "-")) {
        out.push_back(fields[i]);
        break;
      }
    }
  }
  return out;
}

// EnsureDHCP starts the client under this name and ObserveDHCP looks for the same name in the
// process list. The two must agree, or a running client would not be recognised.
std::string Manager::dhcpClient() const {
  if (DHCPClient.empty()) return "dhclient";
  return LastPathElement(DHCPClient);
}

Result<std::string> Manager::jexec(const core::Context& ctx, const std::string& jail,
                                   std::vector<std::string> command) const {
  // command is a by-value copy, so the insertion does not reach the caller. The jail has to come
  // first: {"ifconfig", "epair0b"} becomes "jexec varnel-a ifconfig epair0b".
  command.insert(command.begin(), jail);
  return run(ctx, "jexec", command);
}

Result<JailNetState> Manager::ObserveInterface(const core::Context& ctx, const std::string& jail,
                                               const std::string& iface) const {
  auto out = jexec(ctx, jail, {"ifconfig", iface});
  if (!out) {
    // An absent interface is an answer, not a failure: the default state has InterfacePresent
    // false. The ensure methods turn it into the restart error.
    if (notFound(out.error(), "ifconfig")) return JailNetState{};
    if (notFound(out.error(), "jexec")) return core::Wrap("observing interface " + iface, JailMissing(out.error()));
    return core::Wrap(fmt::format("observing interface {} inside jail {}", iface, core::Quote(jail)), out.error());
  }
  return JailNetState{true, parseIfconfigAddresses(*out), ""};
}

Result<JailNetState> Manager::ObserveNet(const core::Context& ctx, const std::string& jail,
                                         const std::string& iface) const {
  auto st = ObserveInterface(ctx, jail, iface);
  // Returns both an error and an absent interface as they are, so netstat runs only for an
  // interface that exists.
  if (!st || !st->InterfacePresent) return st;
  auto routes = jexec(ctx, jail, {"netstat", "-rn", "-f", "inet"});
  if (!routes) {
    if (notFound(routes.error(), "jexec")) return core::Wrap("reading routing table", JailMissing(routes.error()));
    return core::Wrap("reading routing table inside jail " + core::Quote(jail), routes.error());
  }
  st->DefaultRoute = parseNetstatDefaultRoute(*routes);
  return st;
}

Result<DHCPState> Manager::ObserveDHCP(const core::Context& ctx, const std::string& jail,
                                       const std::string& iface) const {
  auto st = ObserveInterface(ctx, jail, iface);
  if (!st) return st.error();
  if (!st->InterfacePresent) return DHCPState{};
  // The empty titles in "pid=,args=" suppress the header line, and -ww keeps long command lines
  // from being cut before the interface name.
  auto ps = jexec(ctx, jail, {"ps", "ax", "-ww", "-o", "pid=,args="});
  if (!ps) {
    return core::Wrap(fmt::format("listing processes inside jail {} to see whether a DHCP client is running on {}",
                                  core::Quote(jail), iface),
                      ps.error());
  }
  return DHCPState{true, std::move(st->Addresses), parseDHCPClients(*ps, dhcpClient())};
}

Error Manager::EnsureDHCP(const core::Context& ctx, const std::string& jail, const std::string& iface) const {
  auto st = ObserveDHCP(ctx, jail, iface);
  if (!st) return st.error();
  if (!st->InterfacePresent) return InterfaceAbsent(jail, iface);
  // Makes repeated calls harmless: a client already serving this interface is left running,
  // whether or not it has obtained an address.
  if (st->ClientRunning(iface)) return Error();
  const std::string client = dhcpClient();
  if (auto r = jexec(ctx, jail, {client, iface}); !r) {
    return core::Wrap(fmt::format("starting DHCP client {} on {} inside jail {}", client, iface, core::Quote(jail)),
                      r.error());
  }
  return Error();
}

// Checks both arguments before the first command, observes once, and then changes only what
// differs. All decisions rest on that one observation; nothing is read again after a change.
Error Manager::EnsureAddressing(const core::Context& ctx, const std::string& jail, const std::string& iface,
                                const Address& want, const std::string& gateway) const {
  auto wanted = canonicalAddress(want.IP, want.PrefixLen);
  // An empty address would otherwise pass as "no address" and strip the interface bare.
  if (!wanted.usable || wanted.ip.empty()) {
    return Error::New(fmt::format("refusing to configure {}/{} inside jail {}: not a usable IPv4 address",
                                  core::Quote(want.IP), want.PrefixLen, core::Quote(jail)));
  }
  auto gw = canonicalIP(gateway);
  if (!gw) {
    return Error::New(fmt::format("refusing to configure default gateway {} inside jail {}: not a usable IPv4 address",
                                  core::Quote(gateway), core::Quote(jail)));
  }
  auto st = ObserveNet(ctx, jail, iface);
  if (!st) return st.error();
  if (!st->InterfacePresent) return InterfaceAbsent(jail, iface);
  bool present = false;
  for (const auto& a : st->Addresses) {
    if (a.IP == wanted.ip && a.PrefixLen == wanted.prefixLen) {
      present = true;
      continue;
    }
    if (Error e = DeleteAddress(ctx, jail, iface, a.IP)) return e;
  }
  if (!present) {
    if (Error e = SetAddress(ctx, jail, iface, {wanted.ip, wanted.prefixLen})) return e;
  }
  // An empty gateway leaves an existing default route alone; it does not ask for its removal. Both
  // sides are in canonical form, so a mapped spelling of the same gateway causes no change.
  if (!gw->empty() && *gw != st->DefaultRoute) {
    if (!st->DefaultRoute.empty()) {
      // The old route must go first, because adding a default route while one exists fails.
      if (Error e = DeleteDefaultRoute(ctx, jail)) return e;
    }
    if (Error e = SetDefaultRoute(ctx, jail, *gw)) return e;
  }
  return Error();
}

Error Manager::SetAddress(const core::Context& ctx, const std::string& jail, const std::string& iface,
                          const Address& addr) const {
  // "up" in the same command also activates the interface. The address is passed on unchecked;
  // EnsureAddressing hands over a canonical one.
  if (auto r = jexec(ctx, jail, {"ifconfig", iface, "inet", addr.IP + "/" + std::to_string(addr.PrefixLen), "up"}); !r) {
    return core::Wrap(fmt::format("assigning {} to {} inside jail {}", addr.String(), iface, core::Quote(jail)),
                      r.error());
  }
  return Error();
}

Error Manager::DeleteAddress(const core::Context& ctx, const std::string& jail, const std::string& iface,
                             const std::string& ip) const {
  auto r = jexec(ctx, jail, {"ifconfig", iface, "inet", ip, "delete"});
  // ifconfig gives this text when the interface does not hold the address, which is the state
  // wanted here, so it counts as success.
  if (!r && r.error().message().find("Can't assign requested address") == std::string::npos) {
    return core::Wrap(fmt::format("removing {} from {} inside jail {}", ip, iface, core::Quote(jail)), r.error());
  }
  return Error();
}

// Only adds. A caller replacing a route has to run DeleteDefaultRoute first, as EnsureAddressing
// does.
Error Manager::SetDefaultRoute(const core::Context& ctx, const std::string& jail, const std::string& gateway) const {
  if (auto r = jexec(ctx, jail, {"route", "add", "default", gateway}); !r) {
    return core::Wrap(fmt::format("setting default route {} inside jail {}", gateway, core::Quote(jail)), r.error());
  }
  return Error();
}

Error Manager::DeleteDefaultRoute(const core::Context& ctx, const std::string& jail) const {
  auto r = jexec(ctx, jail, {"route", "delete", "default"});
  // The route may have disappeared since it was observed; that already is the wanted result.
  if (!r && r.error().message().find("not in table") == std::string::npos) {
    return core::Wrap("removing default route inside jail " + core::Quote(jail), r.error());
  }
  return Error();
}

}  // namespace varnel::jail
