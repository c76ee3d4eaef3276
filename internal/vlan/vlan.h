// The host network pieces of managed networks, made and removed with ifconfig(8): 802.1Q VLAN
// interfaces on the Comb's uplink, one bridge per network with the network's gateway address, and
// epair pairs whose host end joins a bridge so that a VNET jail can use the other end. Every
// operation first looks at the host and changes only what is missing or wrong; removing what is
// already gone is success. A Bridge SVI (a VLAN whose parent is a bridge, that bridge's own L3
// interface) is detected before any command that FreeBSD would refuse for it.
//
// Tool lines, each through the Runner ("ifconfig" on the search path):
//   ifconfig IF                              presence probe, status, address check, SVI probe
//   ifconfig vlanN create                    ifconfig vlanN vlan N vlandev UPLINK     ifconfig vlanN up
//   ifconfig bridge create name BR           ifconfig BR up        ifconfig BR inet GW/PREFIX
//   ifconfig epair create                    ifconfig EPAIRa up    ifconfig BR addm IF
//   ifconfig IF destroy
// A failed run is "ifconfig <args joined by blanks>: <trimmed stderr>" (or the exit status); the
// messages below wrap it. "does not exist" in that text means absent for probes and destroys.
//
// Interface names that a caller passes (bridges, members, epair ends) and the uplink are held to
// pf's interface-name rule and must not begin with "-" before any command runs, so a name can never
// become an ifconfig option: "vlan: invalid interface name %q".
//
// Concurrency: no state and no locks; the reconcile task makes and destroys, API handlers only call
// InterfaceStatus. A check followed by a create is not atomic against other programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::vlan {

// Reads a bridge's members and whether an interface is a bridge. keeperd's observer asks netif's
// BridgeMembers (which runs its own "ifconfig IF", outside the Manager's Runner).
struct BridgeView {
  std::vector<std::string> Members;  // sorted
  bool IsBridge = false;
};
class BridgeObserver {
 public:
  virtual ~BridgeObserver() = default;
  virtual core::Result<BridgeView> BridgeMembers(const core::Context& ctx, std::string_view iface) = 0;
};

// The observer keeperd uses: `ifconfig <iface>` read by netif::BridgeMembers. runner must outlive it.
class NetifBridgeObserver final : public BridgeObserver {
 public:
  explicit NetifBridgeObserver(core::Runner& runner) : runner_(runner) {}
  core::Result<BridgeView> BridgeMembers(const core::Context& ctx, std::string_view iface) override;

 private:
  core::Runner& runner_;
};

// "vlan: Bridge SVI: a VLAN whose parent is a bridge is that bridge's own L3 interface and cannot be
// a member of any bridge". Both Bridge-SVI refusals wrap it and end with bridgeSVIAdvice.
const core::Error& ErrBridgeSVI();
extern const std::string_view bridgeSVIAdvice;

enum class MembershipState : int { unknown = 0, present = 1, added = 2, bridge_svi = 3 };
// "unknown", "present", "added", "bridge_svi", or "MembershipState(%d)".
std::string String(MembershipState s);

struct Membership {
  std::string Bridge;
  std::string Iface;
  MembershipState State = MembershipState::unknown;
  std::string SVIParent;  // the bridge the interface is the SVI of, for bridge_svi
};
// EnsureMember's answer: the membership also comes with the Bridge-SVI refusal, so that a caller
// can say whose SVI the interface is.
struct [[nodiscard]] MemberResult {
  Membership membership;
  core::Error error;
};

struct InterfaceState {
  bool exists = false;
  bool up = false;
};
struct VLANInterface {
  std::string name;
  bool created = false;
};
struct EpairEnds {
  std::string host;  // the name ifconfig printed, ending in "a"
  std::string jail;  // the same with "b"
};

class Manager {
 public:
  Manager(core::Runner& runner, BridgeObserver& bridges, std::string uplink = "")
      : Uplink(std::move(uplink)), runner_(runner), bridges_(bridges) {}

  // The parent of every tagged VLAN interface and the interface that stands for VLAN 0.
  std::string Uplink;

  // Absent: {false, false}, no error. Other ifconfig failures are returned unchanged.
  core::Result<InterfaceState> InterfaceStatus(const core::Context& ctx, std::string_view name);

  // VLAN 0 is the uplink itself (no command). Otherwise, in order: "vlan: EnsureVLAN(%d): no uplink
  // interface configured"; the uplink's bridge probe ("vlan: EnsureVLAN(%d): cannot determine
  // whether the configured uplink %q is a bridge, so refusing to tag a VLAN onto it: %w", or the
  // refusal "%w: the configured uplink %q is a bridge, so tagging VLAN %d onto it would create a
  // Bridge SVI.<advice>"); the presence probe of vlanN ("vlan: checking %s: %w"; an existing one is
  // taken as it is); "vlan: creating %s: %w"; "vlan: tagging %s onto %s: %w" (vlanN is destroyed
  // again); "vlan: bringing up %s: %w" (vlanN stays).
  core::Result<VLANInterface> EnsureVLAN(const core::Context& ctx, uint32_t id);

  // Creates the bridge when absent and brings it up unless the probe shows it up; true when this
  // call created it.
  // Errors: "vlan: checking bridge %s: %w", "vlan: creating bridge %s: %w", "vlan: bringing up
  // bridge %s: %w".
  core::Result<bool> EnsureBridge(const core::Context& ctx, std::string_view name);

  // Gives the bridge the subnet's gateway address (gatewayCIDR) unless "inet <gw> " is in place.
  // Errors: gatewayCIDR's; "vlan: checking bridge %s address: %w"; "vlan: assigning %s to bridge
  // %s: %w".
  core::Error EnsureBridgeAddress(const core::Context& ctx, std::string_view bridge, std::string_view subnet);

  // A new epair whose host end is up and a member of the bridge; the jail end is left as it is.
  // Errors: "vlan: creating epair: %w"; "vlan: unexpected epair create output %q"; "vlan: bringing
  // up %s: %w"; EnsureMember's error unchanged; "vlan: %s was reported as a Bridge SVI on %s, which
  // cannot happen for an epair(4) end and will not be treated as joined to bridge %s". After every
  // failure that follows the create the new pair is destroyed again.
  core::Result<EpairEnds> EnsureEpair(const core::Context& ctx, std::string_view bridge);

  // Puts the interface into the bridge unless it is a member. Errors (state unknown): "reading
  // bridge %s's members to check %s: %w"; "determining whether %s can be added to bridge %s: %w";
  // "vlan: adding %s to bridge %s: %w". The interface being the bridge's own SVI is bridge_svi
  // without error; an SVI of another bridge is refused, state bridge_svi, with "%w: %s is a Bridge
  // SVI on %s, so it cannot be added to %s.<advice>"; no "addm" runs then.
  MemberResult EnsureMember(const core::Context& ctx, std::string_view bridge, std::string_view iface);

  // The bridge's members as the observer reads them; nothing is changed.
  core::Result<BridgeView> BridgeMembers(const core::Context& ctx, std::string_view bridge) {
    return bridges_.BridgeMembers(ctx, bridge);
  }

  // An empty name does nothing. "vlan: destroying epair %s: %w".
  core::Error DestroyEpair(const core::Context& ctx, std::string_view name);
  // "vlan: destroying bridge %s: %w".
  core::Error DestroyBridge(const core::Context& ctx, std::string_view name);
  // VLAN 0 does nothing (the uplink is never destroyed). "vlan: destroying %s: %w".
  core::Error DestroyVLAN(const core::Context& ctx, uint32_t id);

 private:
  enum class sviObservation { sviUnknown, sviNotVLAN, sviOrdinaryVLAN, sviBridge };
  struct SVIProbe {
    sviObservation kind = sviObservation::sviUnknown;
    std::string parent;
  };

  core::Result<std::string> run(const core::Context& ctx, std::vector<std::string> args);
  core::Result<bool> ifaceExists(const core::Context& ctx, std::string_view name);
  core::Error destroy(const core::Context& ctx, std::string_view name);
  core::Result<sviObservation> observeUplinkSVI(const core::Context& ctx);
  core::Result<SVIProbe> observeSVI(const core::Context& ctx, std::string_view iface);

  core::Runner& runner_;
  BridgeObserver& bridges_;
};

// Pure readers of ifconfig output and of subnets.
// Whether the first line's flag list "<...>" holds exactly "UP".
bool isUp(std::string_view ifconfig_output);
// The gateway of a subnet, the network address with its lowest bit set: {"10.20.0.1/24",
// "10.20.0.1"} for 10.20.0.0/24 (and 10.20.0.77/24). Errors: "vlan: invalid subnet %q: %w",
// "vlan: subnet %q is not IPv4".
core::Result<std::pair<std::string, std::string>> gatewayCIDR(std::string_view subnet);
// Whether some trimmed line begins with "vlan: ".
bool isVLANInterface(std::string_view ifconfig_output);
// The first non-empty "Parent name:" value; failing that, the "parent interface:" of FreeBSD's
// "vlan: N vlanproto: ... parent interface: IF" line ("<none>" is no parent); else empty.
std::string vlanParentName(std::string_view ifconfig_output);

}  // namespace varnel::vlan
