// Reading the clear_<key> flags of the configuration updates without clearing <key>.
//
// Five update fields are named clear_<other field>: clear_peer_api_key, clear_tallyd_token,
// clear_pulsekite_endpoint and clear_pulsekite_badge_url of UpdateNodeConfigRequest, and
// clear_manager_api_key of UpdateFrontendConfigRequest. The generated C++ gives each message two
// members of one name, told apart by constness alone:
//
//   bool clear_peer_api_key() const;   // reads the flag
//   void clear_peer_api_key();         // empties the peer_api_key field
//
// On a non-const message the call picks the clearer: `req.clear_peer_api_key();` written to look at
// the flag silently discards the new key, and `bool b = req.clear_peer_api_key();` does not compile.
// Read the flags through these functions (or through std::as_const); set them with
// set_clear_<key>(bool), reset them with clear_clear_<key>().
#pragma once

namespace varnel::rpc::v1 {
class UpdateNodeConfigRequest;
class UpdateFrontendConfigRequest;
}  // namespace varnel::rpc::v1

namespace varnel::rpcmeta {

// Whether the update asks for the saved peer_api_key to be removed.
bool ClearPeerAPIKeyFlag(const rpc::v1::UpdateNodeConfigRequest& req);
// Whether the update asks for the saved tallyd_token to be removed.
bool ClearTallydTokenFlag(const rpc::v1::UpdateNodeConfigRequest& req);
// Whether the update asks for the saved pulsekite_endpoint to be removed.
bool ClearPulsekiteEndpointFlag(const rpc::v1::UpdateNodeConfigRequest& req);
// Whether the update asks for the saved pulsekite_badge_url to be removed.
bool ClearPulsekiteBadgeURLFlag(const rpc::v1::UpdateNodeConfigRequest& req);
// Whether the update asks for the front end's saved manager_api_key to be removed.
bool ClearManagerAPIKeyFlag(const rpc::v1::UpdateFrontendConfigRequest& req);

}  // namespace varnel::rpcmeta
