/*
 * Each public method turns one wanted state of the host into ifconfig runs: it rejects unusable
 * input, reads what the host has, then issues the commands for the difference. Commands go through
 * Manager::run, whose error text also decides between "absent" and "failed", while the question
 * whether something is a bridge goes to the observer in bridges_. EnsureVLAN asks it about the
 * uplink, and EnsureMember asks it about the target bridge and, through observeSVI, about a VLAN's
 * parent. EnsureEpair is built on EnsureMember and removes its new pair if joining fails. The
 * bridge must exist before EnsureBridgeAddress or EnsureMember is called.
 */
#include "internal/vlan/vlan.h"

#include "internal/netif/netif.h"

#include <algorithm>
#include <fmt/format.h>

#include "internal/cellrules/cellrules.h"
#include "internal/core/text.h"
#include "internal/pf/rules.h"

namespace varnel::vlan {
namespace {

using core::Error;
using core::Quote;

// Absence is recognised by ifconfig's wording alone, so a failure with other text, such as
// "Permission denied", stays an error and is not taken as leave to create something.
bool DoesNotExist(const Error& e) { return e.message().find("does not exist") != std::string::npos; }

// The cause goes in twice: its text after the colon for the reader, and the error itself for
// WrapMessage to keep as the cause.
Error Wrapf(const std::string& text, const Error& cause) { return core::WrapMessage(text + ": " + cause.message(), cause); }

// A name that reaches ifconfig as its first argument must be an interface name and never an option
// ("-a" would turn a probe into a listing and "ifconfig -a up" would raise every interface).
Error checkName(std::string_view name) {
  // A true result from validateInterface is a rejection. The empty test has to come first, because
  // front() on an empty view is undefined.
  if (name.empty() || name.front() == '-' || pf::validateInterface(name)) {
    return Error::New(fmt::format("vlan: invalid interface name {}", Quote(name)));
  }
  return {};
}

// EnsureVLAN and DestroyVLAN both derive the name here, so the interface made for id 5 and the one
// destroyed for id 5 are both "vlan5".
std::string VLANName(uint32_t id) { return "vlan" + std::to_string(id); }

}  // namespace

const Error& ErrBridgeSVI() {
  // The static is built on the first call and the same object is returned afterwards, so its use
  // does not depend on the initialisation order of globals in other source files.
  static const Error e = Error::Sentinel(
      "vlan: Bridge SVI: a VLAN whose parent is a bridge is that bridge's own L3 interface and cannot be a member of "
      "any bridge");
  return e;
}

// The text starts with a blank because callers append it straight after a full stop. A const at
// namespace scope would be local to this source file; the extern declaration in the header is what
// lets other files link to it.
const std::string_view bridgeSVIAdvice =
    " FreeBSD says so in as many words when the addm is attempted: \"BRDGADD vlan2: Invalid argument (Bridge SVI "
    "cannot be added to a bridge)\". Varnel will not build a per-network bridge on top of a Bridge SVI: point "
    "-vlan-uplink at a physical NIC (the interface that is a member of that bridge) so tagged networks can be "
    "provisioned, or mark the network uplink_bridged and opt in per node (ADR-0101) to use the host's own bridge "
    "as-is. Auto-attaching VM taps to the management bridge is deliberately not an option - that is what "
    "ADR-0101's per-node opt-in exists to prevent.";

std::string String(MembershipState s) {
  switch (s) {
    case MembershipState::unknown: return "unknown";
    case MembershipState::present: return "present";
    case MembershipState::added: return "added";
    case MembershipState::bridge_svi: return "bridge_svi";
  }
  // Reached for a number outside the enumerators, for example 7 cast to the enum, which gives
  // "MembershipState(7)".
  return fmt::format("MembershipState({})", static_cast<int>(s));
}

bool isUp(std::string_view out) {
  // Only the first line carries the interface flags; later lines such as "options=...<RXCSUM,...>"
  // have bracketed lists of their own. Without a newline, find returns npos and substr keeps the
  // whole text.
  std::string_view first = out.substr(0, out.find('\n'));
  auto lt = first.find('<'), gt = first.find('>');
  // With ">" before "<" the length computed below would wrap around, so such a line counts as not
  // up.
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) return false;
  for (const auto& flag : core::Split(first.substr(lt + 1, gt - lt - 1), ",")) {
    // Whole flags are compared, so "LOWER_UP" does not pass for "UP".
    if (flag == "UP") return true;
  }
  return false;
}

core::Result<std::pair<std::string, std::string>> gatewayCIDR(std::string_view subnet) {
  auto p = cellrules::ParsePrefix(subnet);
  if (!p) return Wrapf(fmt::format("vlan: invalid subnet {}", Quote(subnet)), p.error());
  if (!p->is4) return Error::New(fmt::format("vlan: subnet {} is not IPv4", Quote(subnet)));
  std::string gw = cellrules::FormatIPv4(p->Network4() | 1u);
  return std::make_pair(gw + "/" + std::to_string(p->bits), gw);
}

bool isVLANInterface(std::string_view out) {
  for (const auto& line : core::Split(out, "\n")) {
    // The blank after the colon is part of the match. The interface's own heading, "vlan5:
    // flags=...", does not match because a digit follows "vlan", and neither does "groups: vlan".
    if (core::StartsWith(core::TrimSpace(line), "vlan: ")) return true;
  }
  return false;
}

std::string vlanParentName(std::string_view out) {
  const auto lines = core::Split(out, "\n");
  // This pass covers the whole output before the second begins, so a filled "Parent name:" wins
  // even if the other form stands on an earlier line.
  for (const auto& line : lines) {
    std::string_view t = core::TrimSpace(line);
    if (!core::StartsWith(t, "Parent name:")) continue;
    // 12 is the length of "Parent name:". An empty value does not end the search; a later line may
    // still hold one.
    std::string_view rest = core::TrimSpace(t.substr(12));
    if (!rest.empty()) return std::string(rest);
  }
  // FreeBSD itself prints the parent on the VLAN's own line: "vlan: 5 vlanproto: 802.1q vlanpcp: 0
  // parent interface: em0".
  for (const auto& line : lines) {
    std::string_view t = core::TrimSpace(line);
    if (!core::StartsWith(t, "vlan: ")) continue;
    auto at = t.find("parent interface:");
    if (at == std::string_view::npos) continue;
    // 17 is the length of "parent interface:". Fields splits at blanks, so the first field is the
    // bare name, "em0" for "parent interface: em0".
    auto f = core::Fields(t.substr(at + 17));
    if (!f.empty() && f[0] != "<none>") return f[0];
  }
  return "";
}

// The error is handed on without a prefix, and callers test it with DoesNotExist before wrapping
// it. Trimming the output matters to EnsureEpair, which uses it as an interface name.
core::Result<std::string> Manager::run(const core::Context& ctx, std::vector<std::string> args) {
  auto out = core::RunOutput(runner_, ctx, core::Command{"ifconfig", std::move(args)});
  if (!out) return out.error();
  return std::string(core::TrimSpace(*out));
}

// There are three outcomes: true, false when ifconfig says the interface does not exist, and an
// error when the probe could not tell.
core::Result<bool> Manager::ifaceExists(const core::Context& ctx, std::string_view name) {
  auto out = run(ctx, {std::string(name)});
  if (out) return true;
  if (DoesNotExist(out.error())) return false;
  return out.error();
}

core::Error Manager::destroy(const core::Context& ctx, std::string_view name) {
  auto out = run(ctx, {std::string(name), "destroy"});
  if (!out && !DoesNotExist(out.error())) return out.error();
  return {};
}

// A failed probe that means "absent" yields the default state, so a caller must look at exists
// before reading anything into up being false.
core::Result<InterfaceState> Manager::InterfaceStatus(const core::Context& ctx, std::string_view name) {
  if (Error e = checkName(name)) return e;
  auto out = run(ctx, {std::string(name)});
  if (out) return InterfaceState{true, isUp(*out)};
  if (DoesNotExist(out.error())) return InterfaceState{};
  return out.error();
}

core::Result<VLANInterface> Manager::EnsureVLAN(const core::Context& ctx, uint32_t id) {
  // This test comes before the uplink check, so VLAN 0 succeeds even without an uplink and then
  // returns an empty name.
  if (id == 0) return VLANInterface{Uplink, false};
  if (Uplink.empty()) return Error::New(fmt::format("vlan: EnsureVLAN({}): no uplink interface configured", id));
  // Uplink is a public field that can change after construction, so it is checked on each call
  // that tags.
  if (Error e = checkName(Uplink)) return e;
  auto svi = observeUplinkSVI(ctx);
  if (!svi) {
    return Wrapf(fmt::format("vlan: EnsureVLAN({}): cannot determine whether the configured uplink {} is a bridge, so "
                             "refusing to tag a VLAN onto it",
                             id, Quote(Uplink)),
                 svi.error());
  }
  // The refusal precedes the probe of vlanN, so an interface that already exists is not accepted
  // while the uplink is a bridge.
  if (*svi == sviObservation::sviBridge) {
    return core::WrapMessage(
        fmt::format("{}: the configured uplink {} is a bridge, so tagging VLAN {} onto it would create a Bridge SVI.{}",
                    ErrBridgeSVI().message(), Quote(Uplink), id, bridgeSVIAdvice),
        ErrBridgeSVI());
  }
  const std::string name = VLANName(id);
  auto present = ifaceExists(ctx, name);
  if (!present) return Wrapf("vlan: checking " + name, present.error());
  if (*present) return VLANInterface{name, false};
  if (auto r = run(ctx, {name, "create"}); !r) return Wrapf("vlan: creating " + name, r.error());
  // If the half-made interface stayed behind after a failure here, the next call would find vlanN
  // present and return it although it was never tagged.
  if (auto r = run(ctx, {name, "vlan", std::to_string(id), "vlandev", Uplink}); !r) {
    (void)run(ctx, {name, "destroy"});  // best effort: the tagging failure is what the caller needs
    return Wrapf(fmt::format("vlan: tagging {} onto {}", name, Uplink), r.error());
  }
  if (auto r = run(ctx, {name, "up"}); !r) return Wrapf("vlan: bringing up " + name, r.error());
  return VLANInterface{name, true};
}

core::Result<bool> Manager::EnsureBridge(const core::Context& ctx, std::string_view name) {
  if (Error e = checkName(name)) return e;
  const std::string br(name);
  // The probe's flags tell whether "up" is needed, so a pass over a converged host changes nothing.
  auto probe = run(ctx, {br});
  if (!probe && !DoesNotExist(probe.error())) return Wrapf("vlan: checking bridge " + br, probe.error());
  // Other probe failures have returned above, so a failed probe now means that the bridge is
  // absent.
  const bool present = probe.ok();
  if (!present) {
    if (auto r = run(ctx, {"bridge", "create", "name", br}); !r) return Wrapf("vlan: creating bridge " + br, r.error());
  }
  // The order of the operands matters: for an absent bridge the probe holds an error and has no
  // output to dereference.
  if (!present || !isUp(*probe)) {
    if (auto r = run(ctx, {br, "up"}); !r) return Wrapf("vlan: bringing up bridge " + br, r.error());
  }
  return !present;
}

core::Error Manager::EnsureBridgeAddress(const core::Context& ctx, std::string_view bridge, std::string_view subnet) {
  if (Error e = checkName(bridge)) return e;
  // The subnet is parsed before any command, so a bad one leaves the host untouched.
  auto gw = gatewayCIDR(subnet);
  if (!gw) return gw.error();
  const std::string br(bridge);
  auto out = run(ctx, {br});
  if (!out) return Wrapf(fmt::format("vlan: checking bridge {} address", br), out.error());
  if (out->find("inet " + gw->second + " ") != std::string::npos) return {};
  if (auto r = run(ctx, {br, "inet", gw->first}); !r) {
    return Wrapf(fmt::format("vlan: assigning {} to bridge {}", gw->first, br), r.error());
  }
  return {};
}

// Nothing is probed for an existing pair, so each successful call makes another one and the caller
// has to keep the returned names for DestroyEpair. The bridge name is checked first so that a bad
// one leaves no pair behind.
core::Result<EpairEnds> Manager::EnsureEpair(const core::Context& ctx, std::string_view bridge) {
  if (Error e = checkName(bridge)) return e;
  auto out = run(ctx, {"epair", "create"});
  if (!out) return Wrapf("vlan: creating epair", out.error());
  const std::string host = *out;
  if (host.empty() || host.back() != 'a' || checkName(host)) {
    // Unexpected output is passed to destroy only if it is a valid interface name: "epair4" is
    // destroyed, while empty output runs nothing.
    if (!checkName(host)) (void)run(ctx, {host, "destroy"});  // best effort
    return Error::New(fmt::format("vlan: unexpected epair create output {}", Quote(host)));
  }
  auto undo = [&] { (void)run(ctx, {host, "destroy"}); };  // best effort after a later failure
  // The last letter is swapped: "epair3a" loses its "a" and becomes "epair3b".
  const std::string jail = host.substr(0, host.size() - 1) + "b";
  if (auto r = run(ctx, {host, "up"}); !r) {
    undo();
    return Wrapf("vlan: bringing up " + host, r.error());
  }
  MemberResult m = EnsureMember(ctx, bridge, host);
  if (m.error) {
    undo();
    return m.error;
  }
  // EnsureMember reports this state without an error when the parent is the target bridge itself.
  // No addm ran, so the pair is not joined and success must not be returned.
  if (m.membership.State == MembershipState::bridge_svi) {
    undo();
    return Error::New(fmt::format(
        "vlan: {} was reported as a Bridge SVI on {}, which cannot happen for an epair(4) end and will not be treated "
        "as joined to bridge {}",
        host, m.membership.SVIParent, bridge));
  }
  return EpairEnds{host, jail};
}

core::Result<Manager::sviObservation> Manager::observeUplinkSVI(const core::Context& ctx) {
  auto view = bridges_.BridgeMembers(ctx, Uplink);
  if (!view) return Wrapf(fmt::format("reading the configured uplink {}", Quote(Uplink)), view.error());
  // The question is what a VLAN on the uplink would be, so a plain uplink gives sviOrdinaryVLAN
  // even though the uplink itself need not be a VLAN.
  return view->IsBridge ? sviObservation::sviBridge : sviObservation::sviOrdinaryVLAN;
}

core::Result<Manager::SVIProbe> Manager::observeSVI(const core::Context& ctx, std::string_view iface) {
  auto out = run(ctx, {std::string(iface)});
  if (!out) return Wrapf(fmt::format("reading {}'s own interface state", Quote(iface)), out.error());
  // An interface that is no VLAN cannot be a Bridge SVI, so the observer is not asked.
  if (!isVLANInterface(*out)) return SVIProbe{sviObservation::sviNotVLAN, ""};
  std::string parent = vlanParentName(*out);
  if (!parent.empty()) {
    auto view = bridges_.BridgeMembers(ctx, parent);
    if (!view) {
      return Wrapf(fmt::format("reading {}'s parent {} to tell an SVI from an ordinary VLAN", Quote(iface), Quote(parent)),
                   view.error());
    }
    return SVIProbe{view->IsBridge ? sviObservation::sviBridge : sviObservation::sviOrdinaryVLAN, parent};
  }
  // With neither a reported parent nor an uplink there is nothing to judge by. The error keeps
  // EnsureMember from trying addm on a guess.
  if (Uplink.empty()) {
    return Error::New(fmt::format(
        "ifconfig(8) did not report a parent for {} and this Manager has no configured uplink to fall back on",
        Quote(iface)));
  }
  auto uplink = observeUplinkSVI(ctx);
  if (!uplink) return uplink.error();
  return SVIProbe{*uplink, Uplink};
}

MemberResult Manager::EnsureMember(const core::Context& ctx, std::string_view bridge, std::string_view iface) {
  MemberResult res{{std::string(bridge), std::string(iface), MembershipState::unknown, ""}, {}};
  if (Error e = checkName(bridge)) return {res.membership, e};
  if (Error e = checkName(iface)) return {res.membership, e};
  auto view = bridges_.BridgeMembers(ctx, bridge);
  if (!view) {
    res.error = Wrapf(fmt::format("reading bridge {}'s members to check {}", bridge, iface), view.error());
    return res;
  }
  // Membership is settled before the SVI probe, so an interface already in the bridge costs no
  // ifconfig run through run().
  if (std::find(view->Members.begin(), view->Members.end(), iface) != view->Members.end()) {
    res.membership.State = MembershipState::present;
    return res;
  }
  auto svi = observeSVI(ctx, iface);
  if (!svi) {
    res.error = Wrapf(fmt::format("determining whether {} can be added to bridge {}", iface, bridge), svi.error());
    return res;
  }
  if (svi->kind == sviObservation::sviBridge) {
    res.membership.State = MembershipState::bridge_svi;
    res.membership.SVIParent = svi->parent;
    // The bridge's own SVI already belongs to it at layer 3, so that case is reported by state
    // alone; an SVI of a different bridge is an error.
    if (svi->parent != bridge) {
      res.error = core::WrapMessage(fmt::format("{}: {} is a Bridge SVI on {}, so it cannot be added to {}.{}",
                                                ErrBridgeSVI().message(), iface, svi->parent, bridge, bridgeSVIAdvice),
                                    ErrBridgeSVI());
    }
    return res;
  }
  // Two kinds get this far: interfaces that are no VLAN, and VLANs whose parent is not a bridge.
  if (auto r = run(ctx, {std::string(bridge), "addm", std::string(iface)}); !r) {
    res.error = Wrapf(fmt::format("vlan: adding {} to bridge {}", iface, bridge), r.error());
    return res;
  }
  res.membership.State = MembershipState::added;
  return res;
}

core::Error Manager::DestroyEpair(const core::Context& ctx, std::string_view name) {
  // This must precede checkName, which rejects an empty name; DestroyBridge has no such exception
  // and returns the error.
  if (name.empty()) return {};
  if (Error e = checkName(name)) return e;
  if (Error e = destroy(ctx, name)) return Wrapf(fmt::format("vlan: destroying epair {}", name), e);
  return {};
}

core::Error Manager::DestroyBridge(const core::Context& ctx, std::string_view name) {
  if (Error e = checkName(name)) return e;
  if (Error e = destroy(ctx, name)) return Wrapf(fmt::format("vlan: destroying bridge {}", name), e);
  return {};
}

core::Error Manager::DestroyVLAN(const core::Context& ctx, uint32_t id) {
  if (id == 0) return {};
  // The name is built from a number, so it cannot begin with "-" and needs no checkName.
  const std::string name = VLANName(id);
  if (Error e = destroy(ctx, name)) return Wrapf("vlan: destroying " + name, e);
  return {};
}

core::Result<BridgeView> NetifBridgeObserver::BridgeMembers(const core::Context& ctx, std::string_view iface) {
  auto info = netif::BridgeMembers(runner_, ctx, std::string(iface));
  if (!info.ok()) return info.error();
  return BridgeView{info->members, info->isBridge};
}

}  // namespace varnel::vlan
