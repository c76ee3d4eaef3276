/*
 * Builds the refusal texts for force purges and migrations from the placement facts passed in,
 * with an empty string meaning go ahead; it reads and changes no state.
 */
#include "internal/manager/cell_refusals.h"

#include "internal/core/text.h"

namespace varnel::manager {

std::string ForcePurgeRefusal(CellKind kind, const std::string& id, const CellPlacement& cell) {
  if (cell.marked_for_deletion) return "";
  return std::string(kind.noun) + " " + core::Quote(id) + " is not marked for deletion - call Delete" + kind.method +
         " first";
}

std::string MigrateRefusal(CellKind kind, const std::string& id, const std::string& target, const CellPlacement& cell) {
  const std::string named = std::string(kind.noun) + " " + core::Quote(id);
  if (cell.marked_for_deletion) return named + " is marked for deletion, cannot migrate";
  // For a Cell on n1 with replica n2, target n1 is refused here, n3 is refused by the next check,
  // and n2 passes.
  if (target == cell.node_id) return named + " is already assigned to node " + core::Quote(target);
  if (target != cell.replica_node_id) {
    return std::string("Migrate") + kind.method + " requires target_node_id (" + core::Quote(target) +
           ") to already be this " + kind.noun + "'s replica_node_id (currently " + core::Quote(cell.replica_node_id) +
           ") - a synced HAST secondary. Set replica_node_id via Update" + kind.method +
           " first, confirm hastctl reports status: complete on the target, then migrate.";
  }
  return "";
}

}  // namespace varnel::manager
