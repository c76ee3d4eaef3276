// The jail driver: creates, removes, finds and lists this Comb's FreeBSD jails with jail(8) and
// jls(8), and brings a VNET jail's IPv4 networking into line from inside the jail with jexec(8).
// The host's jail table is its only record; it keeps no state, no lock and no task.
//
// Every operation takes the caller's jail name and works on Prefix + name, the qualified name (the
// in-jail operations take the qualified name as jexec accepts it). A name must be non-empty ASCII
// letters, digits, "-" and "_": "jail: name must not be empty", "jail: invalid name %q: only
// alphanumerics, '-', and '_' are allowed"; no tool runs then.
//
// Tool lines (each through `run`, which passes the call to Runner or to the process runner):
//   CreateJail   jail -c name=<q> path=<Path> host.hostname=<Hostname>
//                     (vnet vnet.interface=<VNETInterface> | ip4=inherit) persist
//   RemoveJail   jail -r <q>
//   JailExists   jls -j <q> -n name
//   JailInfo     jls -j <q> -n name path host.hostname jid
//   ListJails    jls -n name
//   in the jail  jexec <jail> ifconfig <if> | netstat -rn -f inet | ps ax -ww -o pid=,args=
//                | ifconfig <if> inet <ip>/<len> up | ifconfig <if> inet <ip> delete
//                | route add default <gw> | route delete default | <dhcp client> <if>
// Tool failures keep the runner's form "<tool> <args>: <trimmed stderr>" and are read only by
// commandMissing and notFound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::jail {

// The runner of every tool of this package: (context, tool, arguments) -> trimmed standard output,
// or the plain-text error "<tool> <args joined by blanks>: <trimmed stderr or run error>".
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual core::Result<std::string> Run(const core::Context& ctx, const std::string& tool,
                                        const std::vector<std::string>& args) = 0;
};

// The process runner: a view of a core::Runner (the tool bound to the context, standard output
// and error captured apart).
class ExecCommandRunner final : public CommandRunner {
 public:
  explicit ExecCommandRunner(core::Runner& runner) : runner_(runner) {}
  core::Result<std::string> Run(const core::Context& ctx, const std::string& tool,
                                const std::vector<std::string>& args) override;

 private:
  core::Runner& runner_;
};

// True when the error says that the tool itself could not be run: it holds "command not found" or
// "executable file not found", or a shell's own complaint ("<shell>: " for sh, bash, zsh, ksh,
// dash, csh, tcsh). Checked before notFound, so that a missing jls or jexec is never taken for a
// missing jail.
bool commandMissing(const core::Error& err);
// True when the error is the tool's own word that the object asked about does not exist:
// ifconfig "does not exist", jls and jexec "not found"; never when commandMissing holds, never for
// another tool.
bool notFound(const core::Error& err, const std::string& tool);

struct Config {
  std::string Path;           // root directory of the jail
  std::string Hostname;       // the jail's host name (may be empty)
  bool VNET = false;          // a network stack of its own
  std::string VNETInterface;  // handed to the jail when VNET is set
  std::string IPAddress;      // optional address on that interface
  int64_t IPPrefixLen = 0;
  std::string Gateway;        // default route inside the jail, optional
  bool DHCP = false;          // a DHCP client on the interface instead of an address
};

struct Info {
  std::string Name;  // prefix removed when present
  int64_t JID = 0;
  std::string Path;
  std::string Hostname;
};

// An IPv4 address with its prefix length; String() prints "ip/len".
struct Address {
  std::string IP;
  int64_t PrefixLen = 0;
  std::string String() const;
  bool operator==(const Address&) const = default;
};

struct JailNetState {
  bool InterfacePresent = false;
  std::vector<Address> Addresses;  // in ifconfig's order
  std::string DefaultRoute;        // the IPv4 gateway; empty without a default route
};

struct DHCPState {
  bool InterfacePresent = false;
  std::vector<Address> Addresses;
  std::vector<std::string> Clients;  // interfaces that running DHCP clients serve, in ps order
  bool Addressed() const { return !Addresses.empty(); }
  bool ClientRunning(const std::string& iface) const;
};

// "jail not found". When jexec reports the jail missing, the observers' errors hold it in their
// chain (core::Is) and read "jail not found", a line feed, and the runner's failure.
const core::Error& ErrJailNotFound();

struct Manager {
  std::string Prefix;             // prepended to every name; not validated
  CommandRunner* Runner = nullptr;  // none: the process runner on posix_spawn
  std::string DHCPClient;         // program run in jails for DHCP, name or path; empty: "dhclient"

  // Refusals before any tool: "jail: Config.Path must be set", "jail: Config.VNETInterface must be
  // set when VNET is true", "jail: Config.DHCP requires VNET: ...", "jail: Config.DHCP and
  // Config.IPAddress are mutually exclusive: ...", and with VNET an address or gateway that
  // EnsureAddressing would refuse (so no half-configured jail is left). Then jail -c, then
  // EnsureAddressing (VNET and IPAddress) or EnsureDHCP (VNET and DHCP); a failure there leaves the
  // jail created.
  core::Error CreateJail(const core::Context& ctx, const std::string& name, const Config& cfg) const;
  core::Error RemoveJail(const core::Context& ctx, const std::string& name) const;
  // False without error only when jls itself says the jail is not there.
  core::Result<bool> JailExists(const core::Context& ctx, const std::string& name) const;
  // "jail: parsing jid from jls output %q: %w" when the jid is missing or not decimal.
  core::Result<Info> JailInfo(const core::Context& ctx, const std::string& name) const;
  core::Result<std::vector<std::string>> ListJails(const core::Context& ctx) const;

  // In-jail networking; jail is the name jexec accepts, iface the jail's VNET interface.
  // An interface missing inside the jail is InterfacePresent false without error. Errors:
  // "observing interface %s: %w" / "reading routing table: %w" (ErrJailNotFound in the chain),
  // "observing interface %s inside jail %q: %w", "reading routing table inside jail %q: %w",
  // "listing processes inside jail %q to see whether a DHCP client is running on %s: %w".
  core::Result<JailNetState> ObserveNet(const core::Context& ctx, const std::string& jail, const std::string& iface) const;
  core::Result<DHCPState> ObserveDHCP(const core::Context& ctx, const std::string& jail, const std::string& iface) const;
  // Keeps the wanted address, removes every other one first (the first failure stops), adds the
  // wanted one when missing, and replaces a different default route (delete, then add). Refuses
  // before any tool: "refusing to configure %q/%d inside jail %q: not a usable IPv4 address",
  // "refusing to configure default gateway %q inside jail %q: not a usable IPv4 address". A missing
  // interface: "interface %s is not present inside jail %q; jail(8) cannot add a vnet interface to
  // an already-running jail, so this jail must be restarted".
  core::Error EnsureAddressing(const core::Context& ctx, const std::string& jail, const std::string& iface,
                               const Address& want, const std::string& gateway) const;
  // Starts the DHCP client (its base name, on the jail's search path) unless one already serves
  // the interface; "starting DHCP client %s on %s inside jail %q: %w". Does not wait for a lease.
  core::Error EnsureDHCP(const core::Context& ctx, const std::string& jail, const std::string& iface) const;
  // "assigning %s to %s inside jail %q: %w"
  core::Error SetAddress(const core::Context& ctx, const std::string& jail, const std::string& iface,
                         const Address& addr) const;
  // "Can't assign requested address" counts as done; else "removing %s from %s inside jail %q: %w"
  core::Error DeleteAddress(const core::Context& ctx, const std::string& jail, const std::string& iface,
                            const std::string& ip) const;
  // "setting default route %s inside jail %q: %w"
  core::Error SetDefaultRoute(const core::Context& ctx, const std::string& jail, const std::string& gateway) const;
  // "not in table" counts as done; else "removing default route inside jail %q: %w"
  core::Error DeleteDefaultRoute(const core::Context& ctx, const std::string& jail) const;
  // The DHCP client's base name: "dhclient", or the last element of DHCPClient.
  std::string dhcpClient() const;

  // Runs a tool through Runner, or the process runner when none is set.
  core::Result<std::string> run(const core::Context& ctx, const std::string& tool,
                                const std::vector<std::string>& args) const;

 private:
  core::Result<std::string> Qualify(const std::string& name) const;
  core::Result<std::string> jexec(const core::Context& ctx, const std::string& jail,
                                  std::vector<std::string> command) const;
  core::Result<JailNetState> ObserveInterface(const core::Context& ctx, const std::string& jail,
                                              const std::string& iface) const;
};

// The key-value reader of jls -n output: words with "=" give key and value (all leading and
// trailing double quotes removed); a later key wins; other words are ignored.
std::vector<std::pair<std::string, std::string>> ReadKeyValues(const std::string& text);

// The parsers of the in-jail observations.
// "" for ""; the dotted-decimal form of an IPv4 address (also written as IPv4-mapped IPv6);
// otherwise "%q is not an IPv4 address".
core::Result<std::string> canonicalIP(const std::string& text);
struct CanonicalAddress {
  std::string ip;
  int64_t prefixLen = 0;
  bool usable = false;
};
CanonicalAddress canonicalAddress(const std::string& ip, int64_t prefixLen);
std::vector<Address> parseIfconfigAddresses(const std::string& output);
CanonicalAddress addressFromFields(const std::vector<std::string>& fields);
// -1 when the mask is not usable.
int netmaskPrefixLen(const std::string& mask);
std::string parseNetstatDefaultRoute(const std::string& output);
std::vector<std::string> parseDHCPClients(const std::string& output, const std::string& client);

}  // namespace varnel::jail
