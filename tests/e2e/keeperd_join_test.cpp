// Two Combs with tallyd and keeperd each: the join window, the Colony epoch and disk-size floor,
// the join introduction with its first code and second PIN, and the prune of spent join
// authorizations, driven from Python gRPC and tallyd's own socket.
#include <thread>

#include "internal/apikey/apikey.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kNotLeader = "raft: this node is not the leader";
const std::string kClosed =
    "this Colony is not currently accepting new members: open the join window on a member (an Admin, on any member, "
    "15 minutes by default) and have the joining Comb start again";
const std::string kAdmin = std::string(apikey::kPrefix) + "admin-admin-admin-admin-admin-admin-admin-adm";
const std::string kPeer = std::string(apikey::kPrefix) + "peer-peer-peer-peer-peer-peer-peer-peer-peer-";
const std::string kOperator = std::string(apikey::kPrefix) + "operator-operator-operator-operator-operator-o";
const std::string kFP = "SHA256:AA:BB:CC";
constexpr char kStore[] = "/usr/local/etc/varnel/join-authorizations.json";

class KeeperdJoinTest : public KeeperdLabTest {
 protected:
  void StartColony() {
    StartLab({"comb1", "comb2"});
    Configure("comb1");
    Configure("comb2", {{"await_join", true}});
    t1_ = Start("comb1");
    Await("comb1", [](const json& s) { return s.value("is_leader", false) && s.value("colony_epoch", "0") == "1"; });
    t2_ = Start("comb2");
    json added = Tallyd("comb1", "AddVoter", {{"id", "comb2"}, {"address", Bind("comb2")}});
    ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    Await("comb2", [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 2; });
    MakeCertificates();
    json settings = TLSSettings();
    settings["peer_api_key"] = kPeer;
    ConfigureKeeperd("comb1", settings);
    settings["known_peer_addresses"] = " " + RPCAddr("comb1") + " ,";
    ConfigureKeeperd("comb2", settings);
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
  }
  void AwaitLog(Daemon& d, const std::string& line) {
    for (Patience p; p.More() && d.Log().find(line) == std::string::npos;) std::this_thread::sleep_for(50ms);
    EXPECT_NE(d.Log().find(line), std::string::npos) << line << "\n" << d.Log();
  }
  // A command applied through the leader's tallyd socket, as an operator tool would.
  void ApplyOnLeader(const json& command) {
    json r = Tallyd("comb1", "Apply", {{"command", command}});
    ASSERT_EQ(r.value("code", ""), "OK") << r.dump();
    ASSERT_EQ(r["response"].value("error", ""), "") << r.dump();
  }
  void CreateRequest(const std::string& id) {
    const int64_t now = ::time(nullptr);
    ApplyOnLeader({{"create_pending_join_request",
                    {{"request",
                      {{"request_id", id},
                       {"node_id", "comb3"},
                       {"raft_bind_address", "10.99.0.3:17600"},
                       {"code", "123456"},
                       {"requested_at_unix", now},
                       {"expires_at_unix", now + 900},
                       {"status", "JOIN_REQUEST_STATUS_PENDING"},
                       {"tls_cert_fingerprint", kFP},
                       {"advertised_fingerprints", {kFP}}}}}}});
  }
};

TEST_F(KeeperdJoinTest, WindowEpochFloorIntroductionAndPrune) {
  StartColony();

  // Before any key exists, and without one: closed.
  json closed = C("comb1", "-", "GetColonyJoinWindow", json::object());
  ASSERT_EQ(closed.value("code", ""), "OK") << closed.dump();
  EXPECT_EQ(closed["response"]["error"], kClosed);
  EXPECT_EQ(closed["response"]["error"].get<std::string>().size(), 171u);
  EXPECT_EQ(closed["response"].count("window"), 0u);

  AddKey("comb1", "key-admin", kAdmin, "admin");
  AddKey("comb1", "key-peer", kPeer, "admin");
  AddKey("comb1", "key-operator", kOperator, "operator");

  // Opened on the follower: sent to the leader's keeperd with the caller's own key, 900 s by default.
  json opened = C("comb2", kAdmin, "OpenColonyJoinWindow", {{"duration_seconds", 0}});
  ASSERT_EQ(opened["response"].value("error", ""), "") << opened.dump() << k2_->Log();
  EXPECT_EQ(opened["response"]["applied_duration_seconds"], "900");
  EXPECT_EQ(opened["response"]["window"]["opened_by"], "comb1");
  EXPECT_EQ(opened["response"]["window"]["opened_by_key"], "key-admin");
  EXPECT_EQ(opened["response"]["window"]["enabled"], true);
  json again = C("comb1", kAdmin, "OpenColonyJoinWindow", {{"duration_seconds", 60}});
  EXPECT_EQ(again["response"].value("error", "").rfind(
                "OpenColonyJoinWindow: a join window is already open on this Colony until ", 0),
            0u)
      << again.dump();
  json too_long = C("comb1", kAdmin, "OpenColonyJoinWindow", {{"duration_seconds", 901}});
  EXPECT_EQ(too_long["response"].value("error", "").rfind("refusing a 901-second join window: this member's "
                                                           "configured ceiling is 900 seconds",
                                                           0),
            0u)
      << too_long.dump();
  // Each Comb answers from its own replica, without a key, naming itself.
  json live = AwaitCall("comb2", "-", "GetColonyJoinWindow", json::object(),
                        [](const json& r) { return r["response"].value("error", "x").empty(); });
  EXPECT_EQ(live["response"]["colony_node_id"], "comb2");
  EXPECT_EQ(live["response"]["window"], opened["response"]["window"]);
  EXPECT_EQ(live["response"]["leader_node_id"], "");
  // Relayed to an allowed member without a key; the allowlist compares texts exactly.
  json target = C("comb2", "-", "GetColonyJoinWindow", {{"target_address", RPCAddr("comb1")}});
  EXPECT_EQ(target["response"]["error"], "") << target.dump();
  EXPECT_EQ(target["response"]["colony_node_id"], "comb1");
  const std::string host_only = lab_->Address("comb1");
  json unlisted = C("comb2", "-", "GetColonyJoinWindow", {{"target_address", host_only}});
  EXPECT_EQ(unlisted["response"]["error"],
            "target_address \"" + host_only + "\" is not in this node's -known-peer-addresses allowlist");
  // comb1 has no configured list: the members' keeperd addresses, derived from the Raft
  // membership, serve instead.
  json derived = AwaitCall("comb1", "-", "GetColonyJoinWindow", {{"target_address", RPCAddr("comb2")}},
                           [](const json& r) { return r["response"].value("error", "x").empty(); });
  EXPECT_EQ(derived["response"]["colony_node_id"], "comb2");

  // Closed, then closed again: a present window with every field empty.
  json shut = C("comb1", kAdmin, "CloseColonyJoinWindow", json::object());
  ASSERT_EQ(shut["response"].value("error", ""), "") << shut.dump();
  EXPECT_EQ(shut["response"]["window"]["enabled"], false);
  // Reopened for a second: it lapses without a close and reads as closed, though its record is
  // still enabled.
  json brief = C("comb1", kAdmin, "OpenColonyJoinWindow", {{"duration_seconds", 1}});
  ASSERT_EQ(brief["response"].value("error", ""), "") << brief.dump();
  EXPECT_EQ(brief["response"]["applied_duration_seconds"], "1");
  AwaitCall("comb1", "-", "GetColonyJoinWindow", json::object(),
            [](const json& r) { return r["response"].value("error", "") == kClosed; });
  json lapsed = Tallyd("comb1", "GetColonyJoinWindowLocal", json::object());
  EXPECT_EQ(lapsed["response"]["window"]["enabled"], true) << lapsed.dump();
  EXPECT_EQ(lapsed["response"]["live"], false) << lapsed.dump();
  ASSERT_EQ(C("comb1", kAdmin, "CloseColonyJoinWindow", json::object())["response"]["window"]["enabled"], false);
  json twice = C("comb1", kAdmin, "CloseColonyJoinWindow", json::object());
  ASSERT_EQ(twice["response"].value("error", ""), "") << twice.dump();
  ASSERT_EQ(twice["response"].count("window"), 1u) << twice.dump();
  EXPECT_EQ(twice["response"]["window"],
            json({{"enabled", false}, {"opened_by", ""}, {"opened_by_key", ""}, {"opened_at_unix", "0"},
                  {"expires_at_unix", "0"}}));
  AwaitCall("comb2", "-", "GetColonyJoinWindow", json::object(),
            [](const json& r) { return r["response"].value("error", "") == kClosed; });

  // The epoch advanced on the follower: the leader's keeperd takes the next one from its replica.
  json advanced = C("comb2", kAdmin, "AdvanceColonyEpoch", json::object());
  ASSERT_EQ(advanced["response"].value("error", ""), "") << advanced.dump();
  EXPECT_EQ(advanced["response"]["epoch"], "2");
  Await("comb2", [](const json& s) { return s.value("colony_epoch", "0") == "2"; });

  // The floor: refused at 0, raised once, refused at the same value, read on the follower.
  json zero = C("comb2", kAdmin, "SetColonyDiskSize", {{"floor_mb", 0}});
  EXPECT_EQ(zero["response"]["error"], "floor_mb must be greater than zero; a floor of 0 is not a usable disk size");
  json floor = C("comb2", kAdmin, "SetColonyDiskSize", {{"floor_mb", 1024}});
  ASSERT_EQ(floor["response"].value("error", ""), "") << floor.dump();
  EXPECT_EQ(floor["response"]["colony_disk_size"]["floor_mb"], "1024");
  EXPECT_EQ(floor["response"]["colony_disk_size"]["set_by_key"], "key-admin");
  EXPECT_NE(C("comb1", kAdmin, "SetColonyDiskSize", {{"floor_mb", 1024}})["response"].value("error", ""), "");
  AwaitCall("comb2", kAdmin, "GetColonyDiskSize", json::object(), [](const json& r) {
    return r["response"].contains("colony_disk_size") && r["response"]["colony_disk_size"]["floor_mb"] == "1024";
  });

  // A request recorded through tallyd's socket, verified from the follower: a wrong code is
  // counted, the right one verifies without pinning anything.
  CreateRequest("jr-1");
  AwaitCall("comb2", kAdmin, "ReissueJoinSecondPin", {{"request_id", "jr-1"}}, [](const json& r) {
    return r["response"].value("error", "").find("is at stage JOIN_REQUEST_STAGE_INTRODUCED") != std::string::npos;
  });
  json wrong = C("comb2", kAdmin, "VerifyJoinIntroduction",
                    {{"request_id", "jr-1"}, {"introduction_code", "000000"}, {"fingerprints", {kFP}}});
  EXPECT_NE(wrong["response"].value("error", ""), "") << wrong.dump();
  EXPECT_NE(wrong["response"]["error"].get<std::string>().find("1 of 5 attempts used"), std::string::npos)
      << wrong.dump();
  json right = C("comb2", kAdmin, "VerifyJoinIntroduction",
                    {{"request_id", "jr-1"}, {"introduction_code", "123456"}, {"fingerprints", {kFP}}});
  ASSERT_EQ(right["response"].value("error", ""), "") << right.dump() << k1_->Log();
  EXPECT_EQ(right["response"]["request"]["stage"], "JOIN_REQUEST_STAGE_CODE_VERIFIED");
  EXPECT_EQ(right["response"]["request"]["first_code_attempts"], 1);
  EXPECT_EQ(right["response"]["request"]["code"], "");
  json peers = Tallyd("comb1", "ListTrustedPeersLocal", json::object());
  EXPECT_EQ(peers["response"].value("peers", json::array()).size(), 0u) << peers.dump();
  // Reissued to the cap.
  for (int remaining : {1, 0}) {
    json r = C("comb2", kAdmin, "ReissueJoinSecondPin", {{"request_id", "jr-1"}});
    ASSERT_EQ(r["response"].value("error", ""), "") << r.dump();
    EXPECT_EQ(r["response"]["reissues_remaining"], remaining);
  }
  json capped = C("comb1", kAdmin, "ReissueJoinSecondPin", {{"request_id", "jr-1"}});
  EXPECT_NE(capped["response"].value("error", "").find("has been re-issued 3 times, which is the cap"),
            std::string::npos)
      << capped.dump();

  // The prune: an entry spent by an approval applied through tallyd leaves the leader's store at
  // the next pass; the follower cannot ask and leaves its store as it is.
  const std::string spent = R"({"id": "auth-00000000000000e1", "node_id": "comb3", "fingerprint": ")" + kFP +
                            R"(", "expires_at_unix": 4102444800})";
  const std::string kept = R"({"id": "auth-00000000000000f2", "node_id": "comb4", "fingerprint": ")" + kFP +
                           R"(", "expires_at_unix": 4102444800})";
  const std::string store = "{\"authorizations\": [" + kept + ", " + spent + "]}";
  for (const char* c : {"comb1", "comb2"}) ASSERT_TRUE(lab_->WriteFile(c, kStore, store, "0644"));
  CreateRequest("jr-2");
  ApplyOnLeader({{"approve_pending_join_request",
                  {{"request_id", "jr-2"}, {"authorization_id", "auth-00000000000000e1"},
                   {"consumed_at_unix", ::time(nullptr)}}}});
  Await("comb2", [&](const json& s) { return s.value("last_log_index", "0") != "0"; });

  EXPECT_EQ(k1_->Stop(), 0);
  k1_ = StartKeeperd("comb1");
  AwaitLog(*k1_, "keeperd: removed 1 spent join authorization entries: [auth-00000000000000e1]");
  EXPECT_EQ(lab_->ReadFile("comb1", kStore), "{\n  \"authorizations\": [\n    {\n      \"id\": \"auth-00000000000000f2\",\n"
                                             "      \"node_id\": \"comb4\",\n      \"fingerprint\": \"" + kFP +
                                             "\",\n      \"expires_at_unix\": 4102444800\n    }\n  ]\n}\n");
  EXPECT_EQ(Mode("comb1", kStore) & 07777, 0600u);

  // The follower, now with a peer key of the operator role: it prunes nothing, and an admin
  // method it forwards still succeeds, because it goes with the admin's own key, not the peer key.
  EXPECT_EQ(k2_->Stop(), 0);
  json settings = TLSSettings();
  settings["peer_api_key"] = kOperator;
  ConfigureKeeperd("comb2", settings);
  k2_ = StartKeeperd("comb2");
  AwaitLog(*k2_, "keeperd: pruning spent join authorizations: checking whether authorization entry "
                 "\"auth-00000000000000f2\" was spent: " + kNotLeader);
  EXPECT_EQ(lab_->ReadFile("comb2", kStore), store);
  json raised = C("comb2", kAdmin, "SetColonyDiskSize", {{"floor_mb", 2048}});
  ASSERT_EQ(raised["response"].value("error", ""), "") << raised.dump() << k2_->Log();
  EXPECT_EQ(raised["response"]["colony_disk_size"]["floor_mb"], "2048");
  EXPECT_EQ(raised["response"]["colony_disk_size"]["set_by_key"], "key-admin");
}

}  // namespace
}  // namespace varnel::e2e
