// DHCP on the bridges of managed networks through the host's dnsmasq (DHCP only; its DNS is off).
// This package owns dnsmasq's whole configuration file: RenderConfig turns the scopes into the
// complete text (equal input, byte-for-byte equal text), and WriteAndReload writes it, prunes
// dnsmasq's lease file of leases that contradict the fixed ones, and restarts the service.
//
// dnsmasq refuses a whole file for one bad line, and every network would lose DHCP, so values
// are checked as well as kept to one line: a MAC is six hexadecimal pairs, the IP, DNS server and
// gateway are IPv4 addresses, a host name is written only when dnsmasq takes it as one, and an IP
// gets one dhcp-host line (its later lease).
//
// Tool line: "service dnsmasq onerestart" through the Runner; a failure is "service dnsmasq
// onerestart: <trimmed stderr>". The "one" prefix matters: a host prepared by varnelinstall keeps
// dnsmasq_enable=NO (keeperd, not rc.d, starts dnsmasq once it has networks to serve), and rc.subr
// refuses a plain "restart" of a service that rc.conf does not enable, with exit status 0, so no VM
// would ever get its lease. Should rc.subr still answer "Cannot '...' dnsmasq. ...", that is a
// failure too.
//
// Only the reconcile task calls WriteAndReload; there is no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::dhcpd {

inline constexpr char kDefaultConfigPath[] = "/usr/local/etc/dnsmasq.conf";
inline constexpr char kDefaultLeaseFilePath[] = "/var/db/dnsmasq.leases";

struct Lease {
  std::string MAC;       // required: six hexadecimal pairs joined by ':'
  std::string IP;        // required: an IPv4 address
  std::string Hostname;  // written only when legal (see RenderConfig)
};

struct NetworkScope {
  std::string Bridge;  // the interface dnsmasq serves, and the tag of the scope's options; required
  std::string Subnet;  // IPv4 CIDR
  std::vector<Lease> Leases;
  std::string DNSServer;  // option 6; empty for none
  std::string Gateway;    // option 3; empty for none
};

// The whole file: "# Managed by Varnel (internal/dhcpd) - do not edit by hand.", "port=0",
// "bind-interfaces", "dhcp-authoritative", an empty line; then per scope "interface=BR",
// "dhcp-range=FIRST,LAST,MASK,12h", "dhcp-option=tag:BR,6,DNS", "dhcp-option=tag:BR,3,GW",
// "dhcp-host=MAC,IP[,NAME]" per lease, and an empty line. A host name is written when it begins
// with a letter or digit, holds only letters, digits, '-', '_' and '.', has no label over 63
// characters and at most 255 in all, and would not be read as something else (an address, a lease
// time such as "12h", "infinite", "ignore"); otherwise the field is left out. Of two leases with
// one IP only the later one is written (dnsmasq refuses the file otherwise).
// Errors, per scope in order:
//   "dhcpd: scope subnet %q: bridge must not be empty"
//   "dhcpd: scope %q: bridge/DNSServer/Gateway must not contain newlines"
//   "dhcpd: scope %q: DNSServer %q is not an IPv4 address", "... Gateway %q is not an IPv4 address"
//   dhcpRange's errors
//   "dhcpd: scope %q: lease MAC and IP must both be set"
//   "dhcpd: scope %q: lease MAC/IP/hostname must not contain newlines"
//   "dhcpd: scope %q: lease MAC %q is not six hexadecimal pairs joined by \":\""
//   "dhcpd: scope %q: lease IP %q is not an IPv4 address"
core::Result<std::string> RenderConfig(const std::vector<NetworkScope>& scopes);

struct Range {
  std::string first, last, netmask;
};
// Network + 2 to the address below broadcast: 10.20.0.0/24 gives 10.20.0.2, 10.20.0.254,
// 255.255.255.0. Errors: "dhcpd: invalid subnet %q: %w", "dhcpd: subnet %q is not IPv4",
// "dhcpd: subnet %q is too small to serve any DHCP range" (/31, /32).
core::Result<Range> dhcpRange(std::string_view subnet);

// The lease file without blank lines and without leases whose IP is reserved for another MAC
// (compared without regard to case); every other line kept byte for byte, in order, each ended by
// "\n"; empty when nothing is kept.
std::string filterStaleLeases(std::string_view leases, const std::map<std::string, std::string>& reserved);

class Manager {
 public:
  explicit Manager(core::Runner& runner) : runner_(runner) {}

  std::string ConfigPath;     // empty: "/usr/local/etc/dnsmasq.conf"
  std::string LeaseFilePath;  // empty: "/var/db/dnsmasq.leases"

  // Renders (a refusal writes nothing), writes the configuration in place (mode 0644 when created),
  // prunes the lease file in place when that changes it (never creating it), then runs
  // "service dnsmasq onerestart". Errors are returned unchanged; after a failure past the write the
  // new configuration stays on disk with dnsmasq not restarted.
  core::Error WriteAndReload(const core::Context& ctx, const std::vector<NetworkScope>& scopes);

  std::string configPath() const { return ConfigPath.empty() ? kDefaultConfigPath : ConfigPath; }
  std::string leaseFilePath() const { return LeaseFilePath.empty() ? kDefaultLeaseFilePath : LeaseFilePath; }

 private:
  core::Runner& runner_;
};

}  // namespace varnel::dhcpd
