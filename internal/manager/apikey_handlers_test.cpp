/*
 * Drives the API key handlers through a real Server that stands on a fake raft client, a fake
 * clock and a scripted peer forwarder. Each test sets the raft fake's callbacks to play a leader,
 * a follower or a refusing state machine. It then checks the response, and for a create on the
 * leader also the command that reached raft.
 */
#include <regex>

#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/apikey/apikey.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace apikey_handlers_test {

// Counts forwarded creates and answers with a fixed raw key. That text has 18 characters while a
// generated key has 47, so a test can tell whose key came back.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  int creates = 0;
  core::Result<api::CreateAPIKeyResponse> CreateAPIKey(const PeerCall&, const std::string&,
                                                       const api::CreateAPIKeyRequest&) override {
    ++creates;
    api::CreateAPIKeyResponse r;
    r.set_raw_key("made-by-the-leader");
    return r;
  }
};

struct Fixture {
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  Peers peers;
  // Declared after the fakes because it holds pointers to them: members are destroyed in reverse
  // order, so the server goes first.
  std::unique_ptr<Server> server;
  v1::Command last;
  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.peers = &peers;
    server = NewServer(std::move(deps));
  }
  // tallyd as the leader: stores the key with the role normalised, as the state machine does.
  void Leader() {
    // The callback captures this, so the Fixture must stay where it is once Leader has been
    // called.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      EXPECT_TRUE(last.ParseFromString(payload));
      // A copy, so that changing the role below leaves the command in last as the handler sent it.
      v1::ApiKey stored = last.create_api_key().key();
      const std::string& role = stored.role();
      if (role != "viewer" && role != "operator" && role != "admin") stored.set_role("viewer");
      v1::ApplyResponse r;
      // The stored key travels back as serialised bytes, from which the handler's record is made.
      r.set_result(stored.SerializeAsString());
      return core::Result<v1::ApplyResponse>(r);
    };
  }
};

TEST(CreateAPIKey, MakesTheKeyStoresOnlyItsHashAndPassesTheRoleUnchanged) {
  Fixture f;
  f.Leader();
  api::CreateAPIKeyRequest req;
  req.set_name("ci");
  // "root" is none of the three known roles, so the sent command and the answer must differ:
  // "root" in the one, "viewer" in the other.
  req.set_role("root");
  api::CreateAPIKeyResponse resp;
  ASSERT_TRUE(f.server->CreateAPIKey({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.raw_key().size(), 47u);
  EXPECT_EQ(resp.raw_key().rfind(apikey::kPrefix, 0), 0u);
  EXPECT_TRUE(std::regex_match(resp.key().id(), std::regex("key-[0-9a-f]{16}"))) << resp.key().id();
  EXPECT_EQ(resp.key().role(), "viewer");
  EXPECT_EQ(resp.key().name(), "ci");
  const v1::ApiKey& sent = f.last.create_api_key().key();
  EXPECT_EQ(sent.role(), "root");
  // Hashing the returned raw key must give the hash that was sent; otherwise the caller would hold
  // a key that does not belong to the stored record.
  EXPECT_EQ(sent.hashed_key(), apikey::HashAPIKey(resp.raw_key()));
  EXPECT_EQ(sent.id(), resp.key().id());
  EXPECT_EQ(sent.created_unix(),
            std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count());
  EXPECT_EQ(resp.key().created_unix(), sent.created_unix());
  EXPECT_EQ(f.peers.creates, 0);
}

TEST(CreateAPIKey, OnAFollowerTheLeadersAnswerStandsAndTheLocalKeyIsDropped) {
  Fixture f;
  // Plays a follower: an error, no result and a leader hint, which together make the handler
  // forward the request.
  f.raft.apply = [](const std::string&, std::chrono::nanoseconds) {
    v1::ApplyResponse r;
    r.set_error("raft: this node is not the leader");
    r.set_leader_hint("10.0.0.1:17600");
    return core::Result<v1::ApplyResponse>(r);
  };
  api::CreateAPIKeyResponse resp;
  ASSERT_TRUE(f.server->CreateAPIKey({}, {}, &resp).ok());
  EXPECT_EQ(resp.raw_key(), "made-by-the-leader");
  EXPECT_EQ(f.peers.creates, 1);
}

TEST(RevokeAndList, RefusalsPassAndNoHashLeaves) {
  Fixture f;
  // This refusal carries no leader hint, and its text must reach the caller unchanged.
  f.raft.apply = [](const std::string&, std::chrono::nanoseconds) {
    v1::ApplyResponse r;
    r.set_error("RevokeAPIKey: id \"key-x\" does not exist");
    return core::Result<v1::ApplyResponse>(r);
  };
  api::RevokeAPIKeyRequest rev;
  rev.set_id("key-x");
  api::RevokeAPIKeyResponse rr;
  ASSERT_TRUE(f.server->RevokeAPIKey({}, rev, &rr).ok());
  EXPECT_EQ(rr.error(), "RevokeAPIKey: id \"key-x\" does not exist");
  f.raft.listAPIKeys = [] {
    v1::ListAPIKeysResponse r;
    for (const char* id : {"key-a", "key-b"}) {
      auto* k = r.add_keys();
      k->set_id(id);
      // A marker to search for below. The whole serialised answer is searched, so the hash would
      // be found in whichever text field it had slipped into.
      k->set_hashed_key("secret-hash");
      k->set_role("admin");
      k->set_created_unix(5);
    }
    return core::Result<v1::ListAPIKeysResponse>(r);
  };
  api::ListAPIKeysResponse list;
  ASSERT_TRUE(f.server->ListAPIKeys({}, {}, &list).ok());
  ASSERT_EQ(list.keys_size(), 2);
  EXPECT_EQ(list.keys(1).id(), "key-b");
  EXPECT_EQ(list.keys(1).created_unix(), 5);
  EXPECT_EQ(list.SerializeAsString().find("secret-hash"), std::string::npos);
}

}  // namespace apikey_handlers_test
}  // namespace varnel::manager
