// Network commands: create with its shape rules, delete while nothing refers to it, rename.

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

FSMApplyResult WithNetwork(uint64_t index, Record<v1::NetworkDefinition> network) {
  return Answer(index, &FSMApplyResult::Network, std::move(network));
}

}  // namespace

// Checks run in a fixed order and the first failure is the answer, so a request with several
// faults learns of one at a time. With uplink_bridged, vlan_id 7, a gateway and a bridge name all
// set, only vlan_id is reported. Every refusal returns before Put, so the store is then unchanged.
FSMApplyResult applyCreateNetwork(FSMStore& s, uint64_t index, v1::NetworkDefinition& network) {
  const std::string& id = network.id();
  if (id.empty()) return Refuse(index, "CreateNetwork: id must be set");
  if (!cellrules::ValidIdentifier(id)) {
    return Refusef(index, "CreateNetwork: invalid id {}: {}", Q(id), kIdentifierRule);
  }
  if (s.networks().Get(id)) return Refusef(index, "CreateNetwork: id {} already exists", Q(id));
  // The parsed prefix is used only to learn whether the text parses. The address family is not
  // looked at, so "fd00::/64" passes here.
  if (core::Result<cellrules::Prefix> p = cellrules::ParsePrefix(network.subnet()); !p.ok()) {
    return Refusef(index, "CreateNetwork: invalid subnet {}: {}", Q(network.subnet()),
                   p.error().message());
  }
  // Empty means not set for this field and for external_gateway below, so the format check applies
  // only to a given value.
  if (!network.bridge_name().empty() && !cellrules::ValidBridgeName(network.bridge_name())) {
    return Refusef(index,
                   "CreateNetwork: invalid bridge_name {}: must be a plain interface name "
                   "(alphanumerics and '-', max 15 chars)",
                   Q(network.bridge_name()));
  }
  if (!network.external_gateway().empty() &&
      !cellrules::ValidIPAddress(network.external_gateway())) {
    return Refusef(index, "CreateNetwork: invalid external_gateway {}: must be a plain IP address",
                   Q(network.external_gateway()));
  }
  if (network.uplink_bridged()) {
    if (network.vlan_id() != 0) {
      return Refuse(index,
                    "CreateNetwork: uplink_bridged networks must not set vlan_id (they share the "
                    "host's own untagged uplink segment)");
    }
    if (!network.external_gateway().empty()) {
      return Refuse(index,
                    "CreateNetwork: uplink_bridged and external_gateway are mutually exclusive");
    }
    if (!network.bridge_name().empty()) {
      return Refuse(
          index,
          "CreateNetwork: uplink_bridged networks reuse each node's own -bhyve-bridge and "
          "cannot set bridge_name");
    }
  }
  // Stored as given: the subnet keeps its host bits as written.
  std::shared_ptr<v1::NetworkDefinition> next = Take(network);
  // The key is read from next because id refers into network, which has already been handed to
  // Take.
  s.networks().Put(next->id(), next);
  return WithNetwork(index, std::move(next));
}

FSMApplyResult applyDeleteNetwork(FSMStore& s, uint64_t index, const std::string& id) {
  // Checked before the reference test, so an unknown id is reported as missing.
  if (!s.networks().Get(id)) return Refusef(index, "DeleteNetwork: id {} does not exist", Q(id));
  // Cells marked for deletion still count: their host artefacts sit on the network until purged.
  if (std::optional<std::pair<std::string, std::string>> user = s.NetworkUser(id)) {
    return Refusef(index, "DeleteNetwork: still referenced by {} {}", user->first, Q(user->second));
  }
  // Erase hands back the removed record, which lets the answer show the network as it last stood.
  return WithNetwork(index, s.networks().Erase(id));
}

FSMApplyResult applySetNetworkName(FSMStore& s, uint64_t index, const v1::SetNetworkName& op) {
  // Neither callback checks that the id exists; ChangeStored refuses an unknown one, using the
  // command name given here. The edit is made on next, so a record fetched before the rename keeps
  // its old name.
  return ChangeStored(
      index, "SetNetworkName", s.networks(), op.id(), &FSMApplyResult::Network,
      [&](auto next) { s.networks().Put(op.id(), next); },
      [&](const auto&, v1::NetworkDefinition& next) {
        next.set_name(op.name());  // any text, the empty one included
        // The empty optional means no objection to the change.
        return std::optional<std::string>();
      });
}

}  // namespace varnel::raft
