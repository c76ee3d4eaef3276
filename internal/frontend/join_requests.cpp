// The Colony's pending join requests as the overview, the attention list and the join ledger read them.
#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

std::vector<joinRequestView> Server::currentJoinRequests(const core::Context& ctx) {
  std::vector<joinRequestView> out;
  if (!deps_.client) return out;
  auto answer = deps_.client->ListJoinRequests(ctx, rpc::v1::ListJoinRequestsRequest());
  if (!answer.ok() || !answer->error().empty()) return out;
  for (const auto& record : answer->requests()) out.push_back(fromRPCJoinRequest(&record));
  return out;
}

}  // namespace varnel::frontend
