// The VM, jail, network and firewall-rule records exist twice: as clients see them (the
// ManagerService schema) and as tallyd stores them (the replicated-state schema), with different
// field numbers and a few fields of their own. These functions are the one place that converts
// between the two, field by field.
//
// Towards the replicated record only what a client may set is copied; fields that the state
// machine, the reconciler or dedicated calls own (phases, assigned addresses, the firewall pause,
// the Cloudflare exposure, the physical identity) are left empty for the state machine to decide.
// Away from it everything the API record can show is copied; `migration_fenced` is dropped, a
// network's `bridge_status` is left empty (the network list fills it from this Comb's host), and a
// jail's `requested_ip_address` is never shown (the state machine never stores it). Enumerations
// are copied as numbers, undeclared ones included; both schemas number them alike.
#pragma once

#include <concepts>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

namespace varnel::rpc::v1 {
class VMDefinition;
class JailDefinition;
class NetworkDefinition;
class FirewallRule;
}  // namespace varnel::rpc::v1

namespace varnel::internal::v1 {
class VMDefinition;
class JailDefinition;
class NetworkDefinition;
class FirewallRule;
}  // namespace varnel::internal::v1

namespace varnel::manager {

namespace api = ::varnel::rpc::v1;
namespace rep = ::varnel::internal::v1;

// All five fields of every rule, in order.
google::protobuf::RepeatedPtrField<rep::FirewallRule> toInternalFirewallRules(
    const google::protobuf::RepeatedPtrField<api::FirewallRule>& rules);
google::protobuf::RepeatedPtrField<api::FirewallRule> fromInternalFirewallRules(
    const google::protobuf::RepeatedPtrField<rep::FirewallRule>& rules);

// Towards the replicated record: given nothing (null), a record with every field empty.
rep::VMDefinition toInternalVM(const api::VMDefinition* vm);
rep::JailDefinition toInternalJail(const api::JailDefinition* jail);
rep::NetworkDefinition toInternalNetwork(const api::NetworkDefinition* network);

// Away from it. The callers hold "nothing" as an absent sub-message and skip the call.
api::VMDefinition fromInternalVM(const rep::VMDefinition& vm);
api::JailDefinition fromInternalJail(const rep::JailDefinition& jail);
api::NetworkDefinition fromInternalNetwork(const rep::NetworkDefinition& network);

// The physical identity of a VM, by which its dataset, HAST resource and run files are named: its
// resource_id, which a rename of the logical id leaves in place, else its id. For the record as
// clients see it and as tallyd stores it.
template <class VM>
  requires std::same_as<VM, api::VMDefinition> || std::same_as<VM, rep::VMDefinition>
const std::string& vmPhysicalIdentity(const VM& vm) {
  return vm.resource_id().empty() ? vm.id() : vm.resource_id();
}

// The bridge interface of a network: its bridge_name, else "vanet-" and the first 4 bytes of the
// SHA-256 of its id in lower-case hex (netif::ManagedBridgeName). The reconciler names the bridges
// it builds by that same function, so a probe looks at the interface it made.
std::string resolveBridgeName(const rep::NetworkDefinition& network);

}  // namespace varnel::manager
