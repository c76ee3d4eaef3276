#include "internal/rpcmeta/clear_flags.h"

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"

namespace varnel::rpcmeta {
namespace {

namespace v1 = rpc::v1;

v1::UpdateNodeConfigRequest UpdateWithSecrets() {
  v1::UpdateNodeConfigRequest req;
  req.set_peer_api_key("vnk_new-key");
  req.set_tallyd_token("token");
  req.set_pulsekite_endpoint("https://ping.example/abc");
  req.set_pulsekite_badge_url("https://ping.example/badge");
  return req;
}

// What the trap does: on a non-const message the flag's name selects the clearer of the secret.
TEST(ClearFlags, NonConstCallClearsTheOtherField) {
  v1::UpdateNodeConfigRequest req = UpdateWithSecrets();
  req.clear_peer_api_key();  // looks like reading the flag
  EXPECT_EQ(req.peer_api_key(), "");
  EXPECT_FALSE(ClearPeerAPIKeyFlag(req));
}

// Reading every flag through the helpers, on a non-const message, leaves every secret in place.
TEST(ClearFlags, HelpersReadTheFlagsAndKeepTheSecrets) {
  v1::UpdateNodeConfigRequest req = UpdateWithSecrets();
  EXPECT_FALSE(ClearPeerAPIKeyFlag(req));
  EXPECT_FALSE(ClearTallydTokenFlag(req));
  EXPECT_FALSE(ClearPulsekiteEndpointFlag(req));
  EXPECT_FALSE(ClearPulsekiteBadgeURLFlag(req));

  req.set_clear_peer_api_key(true);
  req.set_clear_tallyd_token(true);
  req.set_clear_pulsekite_endpoint(true);
  req.set_clear_pulsekite_badge_url(true);
  EXPECT_TRUE(ClearPeerAPIKeyFlag(req));
  EXPECT_TRUE(ClearTallydTokenFlag(req));
  EXPECT_TRUE(ClearPulsekiteEndpointFlag(req));
  EXPECT_TRUE(ClearPulsekiteBadgeURLFlag(req));

  EXPECT_EQ(req.peer_api_key(), "vnk_new-key");
  EXPECT_EQ(req.tallyd_token(), "token");
  EXPECT_EQ(req.pulsekite_endpoint(), "https://ping.example/abc");
  EXPECT_EQ(req.pulsekite_badge_url(), "https://ping.example/badge");

  req.clear_clear_peer_api_key();  // resets the flag, not the key
  EXPECT_FALSE(ClearPeerAPIKeyFlag(req));
  EXPECT_EQ(req.peer_api_key(), "vnk_new-key");
}

TEST(ClearFlags, FrontendManagerAPIKey) {
  v1::UpdateFrontendConfigRequest req;
  req.set_manager_api_key("vnk_front");
  req.set_clear_manager_api_key(true);
  EXPECT_TRUE(ClearManagerAPIKeyFlag(req));
  EXPECT_EQ(req.manager_api_key(), "vnk_front");
  // Both travel: the receiver decides that the flag wins.
  v1::UpdateFrontendConfigRequest got;
  ASSERT_TRUE(got.ParseFromString(req.SerializeAsString()));
  EXPECT_TRUE(ClearManagerAPIKeyFlag(got));
  EXPECT_EQ(got.manager_api_key(), "vnk_front");
}

}  // namespace
}  // namespace varnel::rpcmeta
