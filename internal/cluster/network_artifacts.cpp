// The network step of the reconcile pass: ensure the artefacts of every managed network that a
// local VM or VNET jail uses, then remove what this Comb created for networks no longer defined.
#include "internal/cluster/network_artifacts.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/netif/netif.h"

namespace varnel::cluster {
namespace {

using core::Error;
using core::Quote;

constexpr char kStateTempPattern[] = ".network-artifacts-*";

// ---- the state file ----

Error ParseError(const std::string& what) {
  return Error::New("parsing network artifact state: " + what);
}

// One record; a key that is absent or null reads as its zero value.
core::Result<NetworkArtifact> ParseRecord(const std::string& id, const nlohmann::json& j) {
  NetworkArtifact a;
  if (j.is_null()) return a;
  if (!j.is_object()) return ParseError(fmt::format("network {}: the record is not an object", Quote(id)));
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  auto wrongType = [&](const char* key, const char* want) {
    return ParseError(fmt::format("network {}: {} is not {}", Quote(id), Quote(key), want));
  };
  if (const auto* v = field("bridge")) {
    if (!v->is_string()) return wrongType("bridge", "a string");
    a.Bridge = v->get<std::string>();
  }
  if (const auto* v = field("vlan_id")) {
    if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) {
      return wrongType("vlan_id", "an unsigned 32-bit number");
    }
    a.VLANID = static_cast<uint32_t>(v->get<uint64_t>());
  }
  const std::pair<const char*, bool*> flags[] = {
      {"own_bridge", &a.OwnBridge}, {"own_vlan", &a.OwnVLAN}, {"outbound_nat", &a.OutboundNAT}};
  for (const auto& [key, out] : flags) {
    if (const auto* v = field(key)) {
      if (!v->is_boolean()) return wrongType(key, "a boolean");
      *out = v->get<bool>();
    }
  }
  return a;
}

core::Result<NetworkArtifactState> ParseState(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return ParseError("the file is not valid JSON");
  NetworkArtifactState state;
  if (doc.is_null()) return state;
  if (!doc.is_object()) return ParseError("the file is not a JSON object");
  auto networks = doc.find("networks");
  if (networks == doc.end() || networks->is_null()) return state;
  if (!networks->is_object()) return ParseError("\"networks\" is not an object");
  for (const auto& [id, value] : networks->items()) {
    auto record = ParseRecord(id, value);
    if (!record) return record.error();
    state[id] = *record;
  }
  return state;
}

// WriteFileAtomic names its failing step in its own words; the state file's messages name the
// same steps in theirs.
Error StateWriteError(const Error& err) {
  static const std::pair<std::string_view, std::string_view> kSteps[] = {
      {"creating temp file: ", "creating network artifact state: "},
      {"writing temp file: ", "writing network artifact state: "},
      {"closing temp file: ", "closing network artifact state: "},
      {"setting permissions: ", "setting network artifact state permissions: "},
      {"finalizing write: ", "installing network artifact state: "},
  };
  const std::string& text = err.message();
  for (const auto& [from, to] : kSteps) {
    if (core::StartsWith(text, from)) {
      return core::WrapMessage(std::string(to) + text.substr(from.size()), err);
    }
  }
  return core::Wrap("writing network artifact state", err);
}

bool BridgeNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// ---- ensuring one network ----

// The cleanup after a failure past the bridge step: a bridge this call created goes again, so a
// failed ensure leaves no half-built network behind. A VLAN interface stays (another network may
// come to use its tag; cleanup removes it once the network is gone).
Error Rollback(Reconciler& r, const core::Context& ctx, const std::string& bridge, bool created,
               const std::string& context, const Error& cause) {
  if (created) {
    if (Error e = r.VLAN->DestroyBridge(ctx, bridge)) {
      return core::WrapMessage(
          fmt::format("{}: {} (additionally, the bridge {} this call created could not be removed: {} - it will be "
                      "left behind and must be removed by hand)",
                      context, cause.message(), bridge, e.message()),
          cause);
    }
  }
  return core::Wrap(context, cause);
}

core::Result<NetworkArtifact> EnsureUplinkBridged(Reconciler& r, const core::Context& ctx,
                                                  const v1::NetworkDefinition& network) {
  if (!r.UplinkBridgingEnabled) {
    return Error::New(fmt::format(
        "network {} is uplink_bridged but this node has not opted in via -allow-uplink-bridging (ADR-0101) - "
        "refusing to attach any VM tap to this node's own management bridge",
        Quote(network.id())));
  }
  if (r.Bridge.empty()) {
    return Error::New(
        fmt::format("network {} is uplink_bridged but this node has no -bhyve-bridge configured", Quote(network.id())));
  }
  auto status = r.VLAN->InterfaceStatus(ctx, r.Bridge);
  if (!status) return core::Wrap(fmt::format("checking uplink bridge {}", Quote(r.Bridge)), status.error());
  if (!status->exists) {
    return Error::New(fmt::format("network {} is uplink_bridged but this node's configured bridge {} does not exist",
                                  Quote(network.id()), Quote(r.Bridge)));
  }
  NetworkArtifact a;
  a.Bridge = r.Bridge;  // the node's own bridge: never created, joined, addressed or removed here
  return a;
}

// ---- the network step ----

// Ids of the networks in use by local Cells, in order of first use: VMs not being deleted, then
// VNET jails not being deleted. Stopped Cells count.
std::vector<std::string> NetworksInUse(const std::vector<VMPlacement>& vms, const std::vector<JailPlacement>& jails) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto use = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  };
  for (const auto& vm : vms) {
    if (!vm.Deleting) use(vm.NetworkID);
  }
  for (const auto& j : jails) {
    if (!j.Deleting && j.VNET) use(j.NetworkID);
  }
  return ids;
}

// Ownership learned once stays while the bridge name and VLAN tag stay the same; NAT is what the
// latest ensure did.
// The bridge and VLAN interface an ensure of the network will make, as this Comb's, when either
// is missing now; nothing when both are there (or the network uses the uplink's own bridge).
core::Result<std::optional<NetworkArtifact>> ClaimBeforeMaking(Reconciler& r, const core::Context& ctx,
                                                              const v1::NetworkDefinition& network) {
  if (network.uplink_bridged()) return std::optional<NetworkArtifact>();
  const std::string bridge = networkBridgeName(network);
  if (checkBridgeName(bridge)) return std::optional<NetworkArtifact>();  // the ensure refuses it
  auto br = r.VLAN->InterfaceStatus(ctx, bridge);
  if (!br) return core::Wrap("checking bridge " + bridge, br.error());
  bool vlanMissing = false;
  if (network.vlan_id() != 0) {
    const std::string name = "vlan" + std::to_string(network.vlan_id());  // as EnsureVLAN names it
    auto tag = r.VLAN->InterfaceStatus(ctx, name);
    if (!tag) return core::Wrap("checking " + name, tag.error());
    vlanMissing = !tag->exists;
  }
  if (br->exists && !vlanMissing) return std::optional<NetworkArtifact>();
  NetworkArtifact a;
  a.Bridge = bridge;
  a.VLANID = network.vlan_id();
  a.OwnBridge = !br->exists;
  a.OwnVLAN = vlanMissing;
  return std::optional<NetworkArtifact>(a);
}

NetworkArtifact Merge(NetworkArtifact fresh, const NetworkArtifact* previous) {
  if (previous == nullptr) return fresh;
  if (previous->Bridge == fresh.Bridge) fresh.OwnBridge = fresh.OwnBridge || previous->OwnBridge;
  if (previous->VLANID == fresh.VLANID) fresh.OwnVLAN = fresh.OwnVLAN || previous->OwnVLAN;
  return fresh;
}

}  // namespace

std::string networkBridgeName(const v1::NetworkDefinition& network) {
  return netif::ManagedBridgeName(network.bridge_name(), network.id());
}

Error checkBridgeName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-' || !std::all_of(name.begin(), name.end(), BridgeNameByte)) {
    return Error::New(fmt::format(
        "invalid bridge name {}: want 1 to 15 letters, digits, '.', '_' or '-', not beginning with '-'", Quote(name)));
  }
  return Error();
}

std::string networkNATAnchor(const std::string& networkID) { return "varnel/net-" + networkID; }

core::Result<NetworkArtifactState> loadNetworkArtifactState(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) {
    if (core::IsNotExist(text.error())) return NetworkArtifactState{};
    return core::Wrap("reading network artifact state", text.error());
  }
  if (core::TrimSpace(*text).empty()) return NetworkArtifactState{};
  return ParseState(*text);
}

core::Result<std::string> renderNetworkArtifactState(const NetworkArtifactState& state) {
  nlohmann::ordered_json networks = nlohmann::ordered_json::object();
  for (const auto& [id, a] : state) {  // a std::map iterates in sorted key order
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["bridge"] = a.Bridge;
    record["vlan_id"] = a.VLANID;
    record["own_bridge"] = a.OwnBridge;
    record["own_vlan"] = a.OwnVLAN;
    record["outbound_nat"] = a.OutboundNAT;
    networks[id] = std::move(record);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["networks"] = std::move(networks);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
    return Error::New(std::string("rendering network artifact state: ") + e.what());
  }
}

Error saveNetworkArtifactState(const std::string& path, const NetworkArtifactState& state) {
  auto text = renderNetworkArtifactState(state);
  if (!text) return text.error();
  if (Error e = core::MakeDirs(core::DirOf(path), 0755)) {
    return core::Wrap("creating network artifact state directory", e);
  }
  core::AtomicWriteOptions options;
  options.temp_pattern = kStateTempPattern;
  options.sync = false;
  if (Error e = core::WriteFileAtomic(path, *text, 0644, options)) return StateWriteError(e);
  return Error();
}

core::Result<NetworkArtifactReport> Reconciler::NetworkArtifactStatus(const std::string& networkID) const {
  if (NetworkStatePath.empty()) return NetworkArtifactReport{};
  auto state = loadNetworkArtifactState(NetworkStatePath);
  if (!state) return state.error();
  auto it = state->find(networkID);
  if (it == state->end()) return NetworkArtifactReport{};
  const NetworkArtifact& a = it->second;
  return NetworkArtifactReport{true, a.Bridge, a.OwnBridge, a.OwnVLAN, a.OutboundNAT};
}

std::vector<pf::Rule> toPFRules(const std::vector<FirewallRule>& rules) {
  std::vector<FirewallRule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FirewallRule& a, const FirewallRule& b) { return a.Priority < b.Priority; });
  std::vector<pf::Rule> out;
  out.reserve(sorted.size());
  for (const auto& r : sorted) {
    pf::Rule p;
    p.Direction = r.Direction;
    p.Action = r.Action;
    p.Protocol = r.Protocol;
    p.PortRange = r.PortRange;
    p.Any = true;
    out.push_back(std::move(p));
  }
  return out;
}

core::Result<NetworkArtifact> Reconciler::ensureNetwork(const core::Context& ctx, const v1::NetworkDefinition& network) {
  if (network.uplink_bridged()) return EnsureUplinkBridged(*this, ctx, network);
  const std::string bridge = networkBridgeName(network);
  // Refused before the first command: the name is every later ifconfig's first argument.
  if (Error e = checkBridgeName(bridge)) return e;

  auto member = VLAN->EnsureVLAN(ctx, network.vlan_id());
  if (!member) return core::Wrap("ensuring vlan interface", member.error());
  auto created = VLAN->EnsureBridge(ctx, bridge);
  if (!created) return core::Wrap("ensuring bridge", created.error());
  auto rollback = [&](const std::string& context, const Error& cause) {
    return Rollback(*this, ctx, bridge, *created, context, cause);
  };

  const std::string joining = "joining " + member->name + " to bridge " + bridge;
  vlan::MemberResult joined = VLAN->EnsureMember(ctx, bridge, member->name);
  if (joined.error) return rollback(joining, joined.error);
  if (joined.membership.State == vlan::MembershipState::unknown) {
    return rollback(joining, Error::New(fmt::format("bridge membership is unknown, not confirmed: state {} with no error",
                                                    Quote(vlan::String(joined.membership.State)))));
  }

  NetworkArtifact a;
  a.Bridge = bridge;
  a.VLANID = network.vlan_id();
  a.OwnBridge = *created;
  a.OwnVLAN = member->created;
  if (network.external_gateway().empty()) {
    if (Error e = VLAN->EnsureBridgeAddress(ctx, bridge, network.subnet())) return rollback("assigning gateway address", e);
    if (PF != nullptr && !Uplink.empty()) {
      if (Error e = PF->ApplyNAT(ctx, networkNATAnchor(network.id()), network.subnet(), Uplink)) {
        return rollback("applying outbound NAT", e);
      }
      a.OutboundNAT = true;
    }
  }
  return a;
}

Error Reconciler::reconcileNetworkArtifacts(const core::Context& ctx, const std::vector<VMPlacement>& ownedVMs,
                                            const std::vector<JailPlacement>& ownedJails, const NetworkMap* networks) {
  if (VLAN == nullptr || NetworkStatePath.empty()) return Error();
  auto previous = loadNetworkArtifactState(NetworkStatePath);
  if (!previous) return previous.error();
  const NetworkMap none;
  const NetworkMap& defined = networks != nullptr ? *networks : none;

  NetworkArtifactState next;
  for (const auto& [id, a] : *previous) {
    if (defined.count(id) != 0) next[id] = a;
  }
  // A failed step leaves the file as it was, with one exception: what this pass made for the
  // networks it ensured (a bridge or VLAN now this Comb's) is recorded all the same. A later pass
  // finds them present and could no longer tell that this Comb made them, so they would outlive
  // their network. The stale records stay, and the cleanup is repeated.
  std::vector<std::string> ensured;
  auto failed = [&](Error e) {
    NetworkArtifactState kept = *previous;
    for (const std::string& id : ensured) kept[id] = next[id];
    if (kept != *previous) {
      if (Error saved = saveNetworkArtifactState(NetworkStatePath, kept)) {
        return core::Error::New(e.message() + " (recording the network artefacts made before it also failed: " +
                                saved.message() + ")");
      }
    }
    return e;
  };
  for (const std::string& id : NetworksInUse(ownedVMs, ownedJails)) {
    auto def = defined.find(id);
    if (def == defined.end()) continue;
    // What the ensure is about to make is recorded as this Comb's before it is made: a keeperd
    // that ended between making a bridge or VLAN interface and recording it would leave one that
    // the next pass finds present and takes for someone else's, so it would outlive its network.
    if (previous->count(id) == 0) {
      auto claim = ClaimBeforeMaking(*this, ctx, def->second);
      if (!claim) return failed(core::Wrap(fmt::format("ensuring network {} before cleanup", Quote(id)), claim.error()));
      if (*claim) {
        (*previous)[id] = **claim;
        if (Error e = saveNetworkArtifactState(NetworkStatePath, *previous)) {
          return core::Wrap(fmt::format("recording the network artefacts about to be made for {}", Quote(id)), e);
        }
      }
    }
    auto fresh = ensureNetwork(ctx, def->second);
    if (!fresh) return failed(core::Wrap(fmt::format("ensuring network {} before cleanup", Quote(id)), fresh.error()));
    auto old = previous->find(id);
    next[id] = Merge(*fresh, old == previous->end() ? nullptr : &old->second);
    ensured.push_back(id);
  }

  // A bridge or VLAN tag that a defined network still records is kept, whoever created it: a
  // bridge_name may be shared, and its network still runs on it.
  std::map<std::string, std::vector<std::string>> bridgeUsers;  // bridge -> ids of defined networks
  std::set<uint32_t> tagsInUse;
  for (const auto& [id, a] : next) {
    if (!a.Bridge.empty()) bridgeUsers[a.Bridge].push_back(id);
    if (a.VLANID != 0) tagsInUse.insert(a.VLANID);
  }
  std::set<std::string> destroyedBridges;
  std::vector<std::pair<std::string, NetworkArtifact>> stale;
  for (const auto& [id, a] : *previous) {
    if (defined.count(id) == 0) stale.emplace_back(id, a);
  }
  // Bridges first: a VLAN interface goes only after the bridge it was a member of.
  for (const auto& [id, a] : stale) {
    if (a.OwnBridge && !a.Bridge.empty()) {
      if (auto users = bridgeUsers.find(a.Bridge); users != bridgeUsers.end()) {
        // This Comb made the bridge it keeps: the networks still on it inherit that, so the bridge
        // goes with the last of them rather than staying behind for good.
        for (const std::string& user : users->second) next[user].OwnBridge = true;
      } else if (destroyedBridges.insert(a.Bridge).second) {
        if (Error e = VLAN->DestroyBridge(ctx, a.Bridge)) {
          return failed(core::Wrap(fmt::format("destroying stale bridge for network {}", Quote(id)), e));
        }
      }
    }
    if (a.OutboundNAT && PF != nullptr) {
      if (Error e = PF->Flush(ctx, networkNATAnchor(id))) {
        return failed(core::Wrap(fmt::format("flushing stale NAT for network {}", Quote(id)), e));
      }
    }
  }
  for (const auto& [id, a] : stale) {
    // Two stale networks may record one owned tag; it is destroyed once.
    if (a.OwnVLAN && a.VLANID != 0 && tagsInUse.insert(a.VLANID).second) {
      if (Error e = VLAN->DestroyVLAN(ctx, a.VLANID)) {
        return failed(core::Wrap(fmt::format("destroying stale VLAN {} for network {}", a.VLANID, Quote(id)), e));
      }
    }
  }
  return saveNetworkArtifactState(NetworkStatePath, next);
}

}  // namespace varnel::cluster
