/*
 * Each conversion starts from an empty record and copies fields with one setter per line, so a
 * field without a line keeps its default. That is how fields are held back in one direction: the
 * omission is the rule, and the tables in convert_test.cpp pin it. A new schema field therefore
 * needs a decision here for both directions. Firewall rules go through one pair of templates
 * shared by both directions, and the VM and jail conversions call their wrappers.
 */
#include "internal/manager/convert.h"

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/netif/netif.h"

namespace varnel::manager {

namespace {

// The two rule classes are unrelated types that share accessor names, so a template lets one body
// serve both directions. A rule field added to the schemas has to be added here once.
template <class To, class From>
void CopyRule(const From& from, To* to) {
  to->set_direction(from.direction());
  to->set_action(from.action());
  to->set_protocol(from.protocol());
  to->set_port_range(from.port_range());
  to->set_priority(from.priority());
}

// To appears only in the result, so callers name it and the compiler deduces From.
template <class To, class From>
google::protobuf::RepeatedPtrField<To> CopyRules(const google::protobuf::RepeatedPtrField<From>& rules) {
  google::protobuf::RepeatedPtrField<To> out;
  out.Reserve(rules.size());
  // Each input rule adds one output entry, even when all its fields are empty, so positions and
  // length are kept: three rules in, three rules out.
  for (const From& r : rules) CopyRule(r, out.Add());
  return out;
}

}  // namespace

google::protobuf::RepeatedPtrField<rep::FirewallRule> toInternalFirewallRules(
    const google::protobuf::RepeatedPtrField<api::FirewallRule>& rules) {
  return CopyRules<rep::FirewallRule>(rules);
}

google::protobuf::RepeatedPtrField<api::FirewallRule> fromInternalFirewallRules(
    const google::protobuf::RepeatedPtrField<rep::FirewallRule>& rules) {
  return CopyRules<api::FirewallRule>(rules);
}

// Takes a pointer because a request may carry no VM. The fields missing from this list, such as
// phase, ip_address and resource_id, are dropped even if the client filled them.
rep::VMDefinition toInternalVM(const api::VMDefinition* vm) {
  rep::VMDefinition out;
  if (vm == nullptr) return out;
  out.set_id(vm->id());
  out.set_name(vm->name());
  out.set_vcpus(vm->vcpus());
  out.set_memory_mb(vm->memory_mb());
  out.set_node_id(vm->node_id());
  // The cast keeps the number and checks nothing, so any validation of the state has to happen
  // elsewhere.
  out.set_desired_state(static_cast<rep::VMState>(vm->desired_state()));
  out.set_iso_name(vm->iso_name());
  out.set_network_id(vm->network_id());
  *out.mutable_firewall_rules() = toInternalFirewallRules(vm->firewall_rules());
  out.set_replica_node_id(vm->replica_node_id());
  out.set_base_image_name(vm->base_image_name());
  out.set_clone_from_snapshot(vm->clone_from_snapshot());
  out.set_disk_size_mb(vm->disk_size_mb());
  return out;
}

api::VMDefinition fromInternalVM(const rep::VMDefinition& vm) {
  api::VMDefinition out;
  out.set_id(vm.id());
  out.set_name(vm.name());
  out.set_vcpus(vm.vcpus());
  out.set_memory_mb(vm.memory_mb());
  out.set_node_id(vm.node_id());
  out.set_desired_state(static_cast<api::VMState>(vm.desired_state()));
  // A phase number that the API enum does not declare still comes through: 77 stays 77.
  out.set_phase(static_cast<api::VMPhase>(vm.phase()));
  out.set_phase_error(vm.phase_error());
  out.set_iso_name(vm.iso_name());
  out.set_network_id(vm.network_id());
  out.set_ip_address(vm.ip_address());
  out.set_mac_address(vm.mac_address());
  *out.mutable_firewall_rules() = fromInternalFirewallRules(vm.firewall_rules());
  out.set_replica_node_id(vm.replica_node_id());
  out.set_base_image_name(vm.base_image_name());
  // The pause flag and the two Cloudflare fields are copied in this direction only. Sending a
  // record back through toInternalVM loses them, so a round trip is no way to update a stored VM.
  out.set_firewall_paused(vm.firewall_paused());
  out.set_cloudflare_hostname(vm.cloudflare_hostname());
  out.set_cloudflare_port(vm.cloudflare_port());
  out.set_clone_from_snapshot(vm.clone_from_snapshot());
  out.set_disk_size_mb(vm.disk_size_mb());
  // Copied as it is, empty included, with no fallback to the id here. vmPhysicalIdentity applies
  // that fallback and so gives the same answer for both records.
  out.set_resource_id(vm.resource_id());
  return out;
}

rep::JailDefinition toInternalJail(const api::JailDefinition* jail) {
  rep::JailDefinition out;
  if (jail == nullptr) return out;
  out.set_id(jail->id());
  out.set_name(jail->name());
  out.set_hostname(jail->hostname());
  out.set_node_id(jail->node_id());
  out.set_replica_node_id(jail->replica_node_id());
  out.set_desired_state(static_cast<rep::JailState>(jail->desired_state()));
  out.set_base_template(jail->base_template());
  out.set_base_archive_name(jail->base_archive_name());
  out.set_network_id(jail->network_id());
  out.set_vnet(jail->vnet());
  *out.mutable_firewall_rules() = toInternalFirewallRules(jail->firewall_rules());
  // This carries the client's wish for an address. An ip_address in the request is not copied,
  // because that field holds the assigned one.
  out.set_requested_ip_address(jail->requested_ip_address());
  return out;
}

// The counterpart of toInternalJail, but not its inverse: phase, phase_error and ip_address appear
// here, and requested_ip_address does not.
api::JailDefinition fromInternalJail(const rep::JailDefinition& jail) {
  api::JailDefinition out;
  out.set_id(jail.id());
  out.set_name(jail.name());
  out.set_hostname(jail.hostname());
  out.set_node_id(jail.node_id());
  out.set_replica_node_id(jail.replica_node_id());
  out.set_desired_state(static_cast<api::JailState>(jail.desired_state()));
  out.set_phase(static_cast<api::JailPhase>(jail.phase()));
  out.set_phase_error(jail.phase_error());
  out.set_base_template(jail.base_template());
  out.set_base_archive_name(jail.base_archive_name());
  out.set_network_id(jail.network_id());
  out.set_ip_address(jail.ip_address());
  out.set_vnet(jail.vnet());
  *out.mutable_firewall_rules() = fromInternalFirewallRules(jail.firewall_rules());
  return out;
}

// bridge_status has no line here, so a status sent by a client is lost.
rep::NetworkDefinition toInternalNetwork(const api::NetworkDefinition* network) {
  rep::NetworkDefinition out;
  if (network == nullptr) return out;
  out.set_id(network->id());
  out.set_name(network->name());
  out.set_vlan_id(network->vlan_id());
  out.set_subnet(network->subnet());
  out.set_bridge_name(network->bridge_name());
  out.set_external_gateway(network->external_gateway());
  out.set_uplink_bridged(network->uplink_bridged());
  return out;
}

api::NetworkDefinition fromInternalNetwork(const rep::NetworkDefinition& network) {
  api::NetworkDefinition out;
  out.set_id(network.id());
  out.set_name(network.name());
  out.set_vlan_id(network.vlan_id());
  out.set_subnet(network.subnet());
  // The stored name is shown, not the derived one: a network without a name of its own comes out
  // with an empty bridge_name. Use resolveBridgeName to get the interface.
  out.set_bridge_name(network.bridge_name());
  out.set_external_gateway(network.external_gateway());
  out.set_uplink_bridged(network.uplink_bridged());
  return out;
}

// Without a bridge_name the result depends on the id alone, so the same id gives the same
// interface each time: "net-1" gives "vanet-17d5a8f0".
std::string resolveBridgeName(const rep::NetworkDefinition& network) {
  return netif::ManagedBridgeName(network.bridge_name(), network.id());
}

}  // namespace varnel::manager
