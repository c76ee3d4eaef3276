// The candidate Combs of the what-if pages.
#include <algorithm>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

// Merges the ids keeperd reports with the owners and replicas named by VMs and jails. A source
// that fails is skipped, so the rest still offer choices; if nothing is found, fillForms shows a
// text field instead of a list.
std::vector<std::string> Server::simulateNodeChoices(const core::Context& ctx) {
  std::vector<std::string> ids;
  if (deps_.client) {
    auto status = deps_.client->Status(ctx, rpc::v1::StatusRequest());
    if (status.ok()) ids.assign(status->known_node_ids().begin(), status->known_node_ids().end());
  }
  auto add = [&](const std::string& id) {
    if (!id.empty()) ids.push_back(id);
  };
  if (auto [vms, err] = currentVMs(ctx, "id", "asc"); err.empty()) {
    for (const auto& vm : vms) {
      add(vm.NodeID);
      add(vm.ReplicaNodeID);
    }
  }
  if (auto [jails, err] = currentJails(ctx); err.empty()) {
    for (const auto& jail : jails) {
      add(jail.NodeID);
      add(jail.ReplicaNodeID);
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace varnel::frontend
