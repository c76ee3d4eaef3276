// The bounded per-Comb fan-out of the Colony update and assumption pages.
#include <system_error>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/update_views.h"

namespace varnel::frontend {

std::vector<std::string> colonyCombIDs(const rpc::v1::StatusResponse& status) {
  std::vector<std::string> ids(status.known_node_ids().begin(), status.known_node_ids().end());
  if (ids.empty() && !status.manager_node_id().empty()) ids.push_back(status.manager_node_id());
  return ids;
}

void forEachCombBounded(const core::Context& parent, size_t n,
                        const std::function<void(size_t, const core::Context&)>& one) {
  auto [gather, endGather] = core::WithTimeout(parent, evidenceGatherTimeout);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto task = [&one, &gather = gather, i] {
        auto [ctx, cancel] = core::WithTimeout(gather, evidenceCallTimeout);
        one(i, ctx);
        cancel();
      };
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        // Without a thread of its own the Comb is asked here, so it is never left out.
        task();
      }
    }
  }  // every task joined here
  endGather();
}

}  // namespace varnel::frontend
