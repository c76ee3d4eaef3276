#include "internal/rpcmeta/clear_flags.h"

#include <type_traits>
#include <utility>

#include "api/rpc/manager.pb.h"

namespace varnel::rpcmeta {

namespace {
using rpc::v1::UpdateFrontendConfigRequest;
using rpc::v1::UpdateNodeConfigRequest;

// The overload pair this file exists for; should a protoc release ever rename one side, these
// fail and the helpers can be retired.
static_assert(std::is_same_v<decltype(std::declval<const UpdateNodeConfigRequest&>().clear_peer_api_key()), bool>);
static_assert(std::is_void_v<decltype(std::declval<UpdateNodeConfigRequest&>().clear_peer_api_key())>);
}  // namespace

// `req` is a const reference, so each call below selects the flag's getter, never the clearer.
bool ClearPeerAPIKeyFlag(const UpdateNodeConfigRequest& req) { return req.clear_peer_api_key(); }
bool ClearTallydTokenFlag(const UpdateNodeConfigRequest& req) { return req.clear_tallyd_token(); }
bool ClearPulsekiteEndpointFlag(const UpdateNodeConfigRequest& req) { return req.clear_pulsekite_endpoint(); }
bool ClearPulsekiteBadgeURLFlag(const UpdateNodeConfigRequest& req) { return req.clear_pulsekite_badge_url(); }
bool ClearManagerAPIKeyFlag(const UpdateFrontendConfigRequest& req) { return req.clear_manager_api_key(); }

}  // namespace varnel::rpcmeta
