// Jail commands: create, whole update, delete and purge, and the narrow changes of phase, desired
// state and host name.

#include "internal/raft/fsm_cells.h"

namespace varnel::raft {
namespace {

// Create and update pass the pointer they have just given to PutJail, so the caller sees the
// settled record, with its final address, and not the command's own fields.
FSMApplyResult WithJail(uint64_t index, Record<v1::JailDefinition> jail) {
  return Answer(index, &FSMApplyResult::Jail, std::move(jail));
}

// The host-name checks that both create and update make: the rule and uniqueness among the other
// jails, ignoring case.
std::optional<std::string> CheckHostname(const FSMStore& s, std::string_view op,
                                         const std::string& hostname, std::string_view self) {
  // No name is a valid choice. Returning before the uniqueness check lets many jails go unnamed,
  // and lets SetJailHostname remove a name.
  if (hostname.empty()) return std::nullopt;
  if (!cellrules::ValidHostname(hostname)) {
    return fmt::format("{}: invalid hostname {}: {}", op, Q(hostname), kHostnameRule);
  }
  // self is the jail to leave out of the search. Update passes its own id, so jail b may turn
  // beta.example into BETA.example; create passes "", which matches no created jail because an
  // empty id is refused first.
  if (std::optional<std::string> other = s.JailHostnameConflict(hostname, self)) {
    return fmt::format("{}: hostname {} is already used by jail {}", op, Q(hostname), Q(*other));
  }
  return std::nullopt;
}

// Returns the first refusal, or nullopt when the definition passes, so the order of the checks
// decides which text a doubly wrong definition gets. That the named network exists is not checked
// here; both callers look it up themselves.
std::optional<std::string> CheckShape(const FSMStore& s, std::string_view op,
                                      const v1::JailDefinition& jail, std::string_view self) {
  if (std::optional<std::string> refusal = CheckHostname(s, op, jail.hostname(), self)) {
    return refusal;
  }
  if (!jail.base_template().empty() && !cellrules::ValidIdentifier(jail.base_template())) {
    return fmt::format("{}: invalid base_template {}: {}", op, Q(jail.base_template()),
                       kIdentifierRule);
  }
  // Tests only that a network is named. A name that leads nowhere is refused later by the caller's
  // lookup.
  if (jail.vnet() && jail.network_id().empty()) {
    return fmt::format("{}: vnet requires network_id to be set", op);
  }
  return std::nullopt;
}

// Binds the shared ChangeCell to jails. The callback edits the definition it is given as second
// argument and returns a refusal text, or nullopt to accept the change.
template <class Change>
FSMApplyResult ChangeJail(FSMStore& s, uint64_t index, std::string_view op, const std::string& id,
                          Change change) {
  return ChangeCell<JailCell>(s, index, op, id, change);
}

using NoRefusal = std::optional<std::string>;

}  // namespace

// The checks run from cheap to dependent: id, shape, network, then address. PutJail comes after
// the last step that can refuse, so a refused command stores no jail.
FSMApplyResult applyCreateJail(FSMStore& s, uint64_t index, v1::JailDefinition& jail) {
  // A copy, so that the key used by PutJail does not depend on what Take leaves in the message.
  const std::string id = jail.id();
  if (id.empty()) return Refuse(index, "CreateJail: id must be set");
  if (!cellrules::ValidIdentifier(id)) {
    return Refusef(index, "CreateJail: invalid id {}: {}", Q(id), kIdentifierRule);
  }
  if (s.jails().Get(id)) return Refusef(index, "CreateJail: id {} already exists", Q(id));
  if (std::optional<std::string> refusal = CheckShape(s, "CreateJail", jail, "")) {
    return Refuse(index, std::move(*refusal));
  }
  // Must come before the request is cleared below: without a network the address block is skipped,
  // and the wish would be dropped without a word.
  if (!jail.requested_ip_address().empty() && jail.network_id().empty()) {
    return Refusef(index, "CreateJail: ip_address {} requires network_id to be set",
                   Q(jail.requested_ip_address()));
  }
  std::shared_ptr<v1::JailDefinition> next = Take(jail);
  // The requested address is input to this command and not part of the stored jail. It is saved in
  // a local first, because the next line clears the field that the address choice below still
  // needs.
  const std::string requested = next->requested_ip_address();
  next->clear_requested_ip_address();
  next->clear_ip_address();  // an address in the command is never taken over
  if (!next->network_id().empty()) {
    Record<v1::NetworkDefinition> network = s.networks().Get(next->network_id());
    if (!network) {
      return Refusef(index, "CreateJail: network {} does not exist", Q(next->network_id()));
    }
    // A jail on such a network is stored with an empty ip_address, since the state machine does
    // not hand out the addresses there.
    if (network->uplink_bridged()) {
      if (!requested.empty()) {
        return Refusef(index,
                       "CreateJail: network {} is uplink_bridged, so its addresses come from the "
                       "physical LAN's DHCP and ip_address {} cannot be set; leave it blank",
                       Q(network->id()), Q(requested));
      }
    } else {
      core::Result<std::string> address =
          requested.empty()
              ? allocateIP(s, *network)
              : cellrules::CheckRequestedIPv4(network->id(), network->subnet(), requested,
                                              usedIPsOnNetwork(s, network->id()));
      if (!address.ok()) return Refuse(index, "CreateJail: " + address.error().message());
      next->set_ip_address(*address);
    }
  }
  s.PutJail(id, next);
  return WithJail(index, std::move(next));
}

// Replaces the operator-editable part of a jail, with the checks that creating it makes. The
// address, the phase the running Comb reports and the migration fence are kept from the stored
// record; a jail being torn down is not updated at all, so that an update cannot revive it.
FSMApplyResult applyUpdateJail(FSMStore& s, uint64_t index, v1::JailDefinition& jail) {
  const std::string id = jail.id();
  Record<v1::JailDefinition> stored = s.jails().Get(id);
  if (!stored) return Refusef(index, "UpdateJail: id {} does not exist", Q(id));
  if (stored->desired_state() == v1::JAIL_STATE_DELETING) {
    return Refusef(index, "UpdateJail: jail {} is marked for deletion", Q(id));
  }
  // DeleteJail decides between removing a jail at once and marking it; setting the state through
  // an update would go round that decision.
  if (jail.desired_state() == v1::JAIL_STATE_DELETING) {
    return Refusef(
        index, "UpdateJail: desired_state of jail {} cannot be deleting - call DeleteJail", Q(id));
  }
  if (std::optional<std::string> refusal = CheckShape(s, "UpdateJail", jail, id)) {
    return Refuse(index, std::move(*refusal));
  }
  if (!jail.requested_ip_address().empty()) {
    std::optional<uint32_t> asked = cellrules::ParseIPv4(jail.requested_ip_address());
    if (!asked || cellrules::FormatIPv4(*asked) != stored->ip_address()) {
      return Refusef(index,
                     "UpdateJail: ip_address cannot be changed after creation: jail {} holds {}",
                     Q(id), Q(stored->ip_address()));
    }
  }
  // Only a held address ties a jail to its network. One without an address may move, but stays
  // without, as addresses are assigned only at creation.
  if (!stored->ip_address().empty() && jail.network_id() != stored->network_id()) {
    return Refusef(index,
                   "UpdateJail: network_id cannot be changed while jail {} holds address {} on "
                   "network {}",
                   Q(id), stored->ip_address(), Q(stored->network_id()));
  }
  if (!jail.network_id().empty() && !s.networks().Get(jail.network_id())) {
    return Refusef(index, "UpdateJail: network {} does not exist", Q(jail.network_id()));
  }
  // The command's message becomes the new record, and the lines below put back what it may not
  // change. Anything not put back is replaced, even by an unset value: leaving out node_id clears
  // it. A new field reported by the Comb has to be restored here too.
  std::shared_ptr<v1::JailDefinition> next = Take(jail);
  next->set_ip_address(stored->ip_address());
  next->clear_requested_ip_address();
  next->set_phase(stored->phase());
  next->set_phase_error(stored->phase_error());
  next->set_migration_fenced(stored->migration_fenced());
  s.PutJail(id, next);
  return WithJail(index, std::move(next));
}

// A jail with no node_id is removed at once; a placed one stays, with desired_state deleting,
// until PurgeJail.
FSMApplyResult applyDeleteJail(FSMStore& s, uint64_t index, const std::string& id) {
  return DeleteCell<JailCell>(s, index, id);
}

// Refuses a jail not yet marked for deletion, but accepts an unknown id with no jail in the
// answer, so a repeated purge does no harm.
FSMApplyResult applyPurgeJail(FSMStore& s, uint64_t index, const std::string& id) {
  return PurgeCell<JailCell>(s, index, id);
}

FSMApplyResult applyUpdateJailPhase(FSMStore& s, uint64_t index, const v1::UpdateJailPhase& op) {
  return ChangeJail(s, index, "UpdateJailPhase", op.id(),
                    [&](const auto&, v1::JailDefinition& next) {
                      // Both fields are written together, so a report without an error text also
                      // clears the text of an earlier failure.
                      next.set_phase(op.phase());
                      next.set_phase_error(op.phase_error());
                      return NoRefusal();
                    });
}

FSMApplyResult applySetJailDesiredState(FSMStore& s, uint64_t index,
                                        const v1::SetJailDesiredState& op) {
  return SetCellDesiredState<JailCell>(s, index, op.id(), op.desired_state());
}

FSMApplyResult applySetJailHostname(FSMStore& s, uint64_t index, const v1::SetJailHostname& op) {
  return ChangeJail(
      s, index, "SetJailHostname", op.id(),
      [&](const auto&, v1::JailDefinition& next) -> NoRefusal {
        // Passing op.id() as self allows a jail to change just the letter case of its own name.
        if (auto refusal = CheckHostname(s, "SetJailHostname", op.hostname(), op.id())) {
          return refusal;
        }
        next.set_hostname(op.hostname());
        return std::nullopt;
      });
}

}  // namespace varnel::raft
