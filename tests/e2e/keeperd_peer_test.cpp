// Two Combs, each with tallyd and keeperd: writes and leader reads on the follower reach the
// leader's keeperd once, API keys work Colony-wide, and the forwarding failures read as they should.
#include <cstdlib>
#include <regex>
#include <thread>

#include "internal/apikey/apikey.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kNotLeader = "raft: this node is not the leader";

class KeeperdPeerTest : public KeeperdLabTest {
 protected:
  // comb1 leads, comb2 follows as a voter; both keeperds serve with the given settings.
  void StartColony(json keeperd_extra = json::object(), bool tls = false) {
    StartLab({"comb1", "comb2"});
    if (tls) {
      MakeCertificates({"comb1", "comb2"});
      keeperd_extra.update(TLSSettings({"comb1", "comb2"}));
    }
    StartTallydColony({"comb1", "comb2"});
    for (const char* c : {"comb1", "comb2"}) ConfigureKeeperd(c, keeperd_extra);
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
  }
  static json Net(const std::string& id, int vlan) {
    return {{"network", {{"id", id}, {"name", id}, {"vlan_id", vlan}, {"subnet", "10.40." + std::to_string(vlan) + ".0/24"}}}};
  }

};

TEST_F(KeeperdPeerTest, FollowerAnswersWhatTheLeadersKeeperdAnswers) {
  StartColony(json::object(), true);

  // A write on the follower: the leader's keeperd stores it and its answer comes back unchanged.
  json created = C("comb2", "-", "CreateNetwork", Net("net-1", 41));
  ASSERT_EQ(created.value("code", ""), "OK") << created.dump() << k2_->Log();
  EXPECT_EQ(created["response"]["error"], "") << created.dump();
  EXPECT_EQ(created["response"]["leader_hint"], "");
  EXPECT_EQ(created["response"]["network"]["id"], "net-1");
  EXPECT_EQ(created["response"]["network"]["bridge_status"], "");
  // A refusal of the state machine: the same on both.
  EXPECT_EQ(C("comb2", "-", "CreateNetwork", Net("net-1", 41)), C("comb1", "-", "CreateNetwork", Net("net-1", 41)));
  json refused = C("comb2", "-", "SetNetworkName", {{"id", "nope"}, {"name", "x"}});
  EXPECT_EQ(refused, C("comb1", "-", "SetNetworkName", {{"id", "nope"}, {"name", "x"}}));
  EXPECT_NE(refused["response"].value("error", ""), "") << refused.dump();
  ASSERT_EQ(C("comb2", "-", "SetNetworkName", {{"id", "net-1"}, {"name", "lan"}})["response"]["error"], "");

  // A leader read on the follower: the leader's list, with the bridge state its host sees.
  json leader_list = C("comb1", "-", "ListNetworks");
  ASSERT_EQ(leader_list["response"]["networks"].size(), 1u) << leader_list.dump();
  EXPECT_EQ(leader_list["response"]["networks"][0]["name"], "lan");
  EXPECT_EQ(leader_list["response"]["networks"][0]["bridge_status"], "unknown");
  EXPECT_EQ(C("comb2", "-", "ListNetworks"), leader_list);
  // This Comb's own replica, asked on the follower once it has applied the write.
  AwaitCall("comb2", "-", "GetLocalNetworkBridgeStatus", {{"network_id", "net-1"}},
            [](const json& r) { return r["response"].value("bridge_status", "") == "unknown"; });
  // keeperd's reconciler answers from this Comb's artefact record, which holds nothing of the network.
  json teardown = C("comb2", "-", "GetNetworkTeardownStatus", {{"network_id", "net-1"}})["response"];
  EXPECT_EQ(teardown["error"], "") << teardown.dump();
  EXPECT_EQ(teardown.value("present", false), false) << teardown.dump();
  json hast = C("comb2", "-", "GetLocalHASTResourceStatus", {{"resource_name", "VM-1"}});
  EXPECT_EQ(hast["response"]["error"],
            "resource_name must be vm-<id> or jail-<id>, with an alphanumeric, '-' or '_' id of 1-64 characters");
  EXPECT_EQ(hast["response"]["resource_name"], "");
  EXPECT_EQ(hast["response"]["observed_at_unix"], "0");

  // API keys made on the follower: the first one switches authentication on Colony-wide.
  json admin = C("comb2", "-", "CreateAPIKey", {{"name", "ops"}, {"role", "admin"}});
  ASSERT_EQ(admin["response"]["error"], "") << admin.dump();
  EXPECT_EQ(admin["response"]["leader_hint"], "");
  const std::string admin_key = admin["response"].value("raw_key", "");
  EXPECT_EQ(admin_key.size(), 47u);
  EXPECT_TRUE(std::regex_match(admin["response"]["key"].value("id", ""), std::regex("key-[0-9a-f]{16}")))
      << admin.dump();
  AwaitCall("comb2", "-", "ListNetworks", json::object(),
            [](const json& r) { return r.value("details", "") == "missing API key"; });
  json keyless = C("comb1", "-", "ListNetworks");
  EXPECT_EQ(keyless.value("code", ""), "UNAUTHENTICATED");
  EXPECT_EQ(keyless.value("details", ""), "missing API key");

  json viewer = C("comb2", admin_key, "CreateAPIKey", {{"name", "ro"}, {"role", "root"}});
  ASSERT_EQ(viewer["response"]["error"], "") << viewer.dump();
  EXPECT_EQ(viewer["response"]["key"]["role"], "viewer");
  const std::string viewer_key = viewer["response"].value("raw_key", "");
  // The keys work on both Combs; the follower forwards the list with the caller's own key.
  json keys = C("comb1", admin_key, "ListAPIKeys");
  ASSERT_EQ(keys["response"]["keys"].size(), 2u) << keys.dump();
  EXPECT_EQ(C("comb2", admin_key, "ListAPIKeys"), keys);
  EXPECT_EQ(keys.dump().find(admin_key), std::string::npos);
  for (const char* c : {"comb1", "comb2"}) {
    AwaitCall(c, viewer_key, "GetLocalNetworkBridgeStatus", {{"network_id", "net-1"}},
              [](const json& r) { return r.value("code", "") == "OK"; });
  }
  // Network writes go out with this Comb's own peer key, and comb2 has none.
  json no_peer_key = C("comb2", admin_key, "CreateNetwork", Net("net-2", 42));
  EXPECT_EQ(no_peer_key["response"]["error"],
            kNotLeader + " (forwarding to leader hint \"" + Bind("comb1") +
                "\" also failed: rpc error: code = Unauthenticated desc = this Comb has no peer_api_key configured "
                "in keeperd.json)")
      << no_peer_key.dump();

  // Revoked on the follower, refused on both.
  json revoked =
      C("comb2", admin_key, "RevokeAPIKey", {{"id", viewer["response"]["key"].value("id", "")}});
  ASSERT_EQ(revoked["response"]["error"], "") << revoked.dump();
  const std::string invalid = "invalid API key (peer_api_key in keeperd.json does not match any configured key)";
  for (const char* c : {"comb1", "comb2"}) {
    AwaitCall(c, viewer_key, "ListNetworks", json::object(),
              [&](const json& r) { return r.value("details", "") == invalid; });
  }

  // A pool of another CA refuses the leader's keeperd.
  EXPECT_EQ(k2_->Stop(), 0);
  ConfigureKeeperd("comb2", {{"tls_cert", std::string(kTLSDir) + "/serving.pem"},
                             {"tls_key", std::string(kTLSDir) + "/serving.key"},
                             {"peer_tls_ca", kOtherCA},
                             {"peer_tls_hostname_map", lab_->Address("comb1") + "=comb1"}});
  k2_ = StartKeeperd("comb2");
  json untrusted = C("comb2", admin_key, "ListAPIKeys");
  EXPECT_EQ(untrusted["response"].value("error", "").rfind(kNotLeader + " (forwarding to leader hint \"" +
                                                                Bind("comb1") + "\" also failed: rpc error: code = "
                                                                "Unavailable desc = ",
                                                            0),
            0u)
      << untrusted.dump();

  // The leader's keeperd stopped: the follower's own refusal with the failed forward appended.
  EXPECT_EQ(k1_->Stop(), 0);
  json down = C("comb2", admin_key, "SetNetworkName", {{"id", "net-1"}, {"name", "wan"}});
  const std::string prefix = kNotLeader + " (forwarding to leader hint \"" + Bind("comb1") + "\" also failed: ";
  EXPECT_EQ(down["response"].value("error", "").rfind(prefix, 0), 0u) << down.dump();
  EXPECT_EQ(down["response"]["leader_hint"], Bind("comb1"));
  json down_read = C("comb2", admin_key, "ListAPIKeys");
  EXPECT_EQ(down_read["response"].value("error", "").rfind(prefix, 0), 0u) << down_read.dump();
  EXPECT_EQ(down_read["response"]["leader_hint"], Bind("comb1"));
}

TEST_F(KeeperdPeerTest, PlaintextPeerLinkRefusesToCarryThePeerKey) {
  StartColony({{"peer_tls", false}, {"peer_api_key", "vnl_not-sent-not-sent-not-sent-not-sent-not-sen"}});
  json refused = Call("comb2", "-", "CreateNetwork", Net("net-9", 49));
  EXPECT_EQ(refused["response"]["error"],
            kNotLeader + " (forwarding to leader hint \"" + Bind("comb1") +
                "\" also failed: refusing to forward the peer API key to a peer: peer_tls is false on this node, so "
                "the connection would be unencrypted. Set peer_tls to true (or remove it, which defaults to true), "
                "with a trust anchor in place (see ADR-0093/ADR-0147), before forwarding the peer API key)")
      << refused.dump();
  EXPECT_EQ(refused["response"]["leader_hint"], Bind("comb1"));
  // Nothing reached the leader.
  EXPECT_EQ(Call("comb1", "-", "ListNetworks")["response"]["networks"].size(), 0u);
}

// Three Combs with TLS between the keeperds, each with a peer key of the operator role, as a
// joined Comb has: an admin's key-management writes sent to either follower reach the leader with
// the admin's own key, and a key the Colony does not hold is refused with the key check's text.
TEST_F(KeeperdPeerTest, AdminKeyWritesOnAFollowerOfThreeCombsGoWithTheAdminsKey) {
  const std::string admin = std::string(apikey::kPrefix) + "admin-admin-admin-admin-admin-admin-admin-adm";
  const std::string peer = std::string(apikey::kPrefix) + "operator-operator-operator-operator-operator-o";
  const std::vector<std::string> combs = {"comb1", "comb2", "comb3"};
  StartThreeCombColony([&] { MakeCertificates(combs); },
                       [&](const std::string&) {
                         json cfg = TLSSettings(combs);
                         cfg["peer_api_key"] = peer;
                         return cfg;
                       });
  AddKey("comb1", "key-admin", admin, "admin");
  AddKey("comb1", "key-peer", peer, "operator");
  for (const auto& c : combs) {
    AwaitCall(c, admin, "ListAPIKeys", json::object(),
              [](const json& r) { return r.value("code", "") == "OK" && r["response"]["keys"].size() == 2; });
  }

  json created = C("comb3", admin, "CreateAPIKey", {{"name", "ci"}, {"role", "operator"}});
  ASSERT_EQ(created.value("code", ""), "OK") << created.dump() << k3_->Log();
  ASSERT_EQ(created["response"].value("error", ""), "") << created.dump() << k3_->Log();
  EXPECT_EQ(created["response"]["leader_hint"], "");
  EXPECT_EQ(created["response"]["key"]["role"], "operator");
  const std::string raw = created["response"].value("raw_key", "");
  ASSERT_EQ(raw.size(), 47u) << created.dump();
  for (const auto& c : combs) {
    AwaitCall(c, raw, "ListNetworks", json::object(), [](const json& r) { return r.value("code", "") == "OK"; });
  }
  json revoked = C("comb2", admin, "RevokeAPIKey", {{"id", created["response"]["key"].value("id", "")}});
  ASSERT_EQ(revoked["response"].value("error", ""), "") << revoked.dump() << k2_->Log();
  for (const auto& c : combs) {
    AwaitCall(c, raw, "ListNetworks", json::object(),
              [](const json& r) { return r.value("code", "") == "UNAUTHENTICATED"; });
  }

  // The peer key's own role still holds for what it is: an operator cannot make keys.
  json by_operator = C("comb3", peer, "CreateAPIKey", {{"name", "x"}, {"role", "viewer"}});
  EXPECT_EQ(by_operator.value("code", ""), "PERMISSION_DENIED") << by_operator.dump();
  json bogus = C("comb3", std::string(apikey::kPrefix) + std::string(43, 'z'), "CreateAPIKey", {{"name", "y"}});
  EXPECT_EQ(bogus.value("code", ""), "UNAUTHENTICATED") << bogus.dump();
  EXPECT_EQ(bogus.value("details", "").rfind("invalid API key", 0), 0u) << bogus.dump();
  json keys = C("comb1", admin, "ListAPIKeys");
  EXPECT_EQ(keys["response"]["keys"].size(), 2u) << keys.dump();
}

}  // namespace
}  // namespace varnel::e2e
