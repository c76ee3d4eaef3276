// The refusals that VMs and jails share word for word but for their names: a force purge of a
// Cell not marked for deletion, and a migration that is not a hand-over to the synced replica.
#pragma once

#include <string>

namespace varnel::manager {

// How a kind of Cell is named in the texts: "VM" and "VM", or "jail" and "Jail" (the method
// names: "DeleteVM", "MigrateJail").
struct CellKind {
  const char* noun;
  const char* method;
};
inline constexpr CellKind kVMKind{"VM", "VM"};
inline constexpr CellKind kJailKind{"jail", "Jail"};

// The facts of the stored record the refusals look at.
struct CellPlacement {
  std::string node_id;
  std::string replica_node_id;
  bool marked_for_deletion = false;
};

// "" when a force purge may go on, else its refusal ("VM \"x\" is not marked for deletion - call
// DeleteVM first").
std::string ForcePurgeRefusal(CellKind kind, const std::string& id, const CellPlacement& cell);

// "" when a migration of id to target may go on, else the first refusal, in order: marked for
// deletion, already on the target, the target is not the replica. Only a synced HAST secondary
// holds the Cell's data, so only the replica can take over.
std::string MigrateRefusal(CellKind kind, const std::string& id, const std::string& target, const CellPlacement& cell);

}  // namespace varnel::manager
