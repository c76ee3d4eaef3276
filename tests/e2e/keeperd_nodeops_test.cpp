// Three Combs, each with tallyd and keeperd: a Cell path trace asked of a follower that neither
// leads nor owns the Cell, the failure what-if calls with one keeperd stopped, a Comb's package
// inventory as its fixtures choose it, and the dead-man switch's directory.
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

class KeeperdNodeOpsTest : public KeeperdLabTest {
 protected:
  // The in-band answer of a call that must not fail as a call.
  json R(const std::string& comb, const std::string& method, const json& req = json::object()) {
    json r = Call(comb, "-", method, req);
    EXPECT_EQ(r.value("code", ""), "OK") << method << " on " << comb << ": " << r.dump();
    return r["response"];
  }
  // comb1 leads; the Cells live on comb2: "web" on the managed network, "flat" without one, and
  // "db" replicated to comb3.
  void StartColonyWithCells() {
    StartThreeCombColony();
    ASSERT_EQ(R("comb1", "CreateNetwork",
                {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 41}, {"subnet", "10.40.41.0/24"}}}})["error"],
              "");
    for (json vm : {json{{"id", "web"}, {"network_id", "net-1"}}, json{{"id", "flat"}},
                    json{{"id", "db"}, {"replica_node_id", "comb3"}, {"iso_name", "boot.iso"}}}) {
      vm.update({{"name", vm["id"]}, {"vcpus", 1}, {"memory_mb", 512}, {"node_id", "comb2"}});
      json created = R("comb1", "CreateVM", {{"vm", vm}});
      ASSERT_EQ(created["error"], "") << created.dump();
    }
  }
  static std::vector<std::string> Stages(const json& trace) {
    std::vector<std::string> out;
    for (const auto& s : trace["steps"]) out.push_back(s.value("stage", ""));
    return out;
  }
  static json Step(const json& trace, const std::string& stage) {
    for (const auto& s : trace["steps"]) {
      if (s.value("stage", "") == stage) return s;
    }
    return json::object();
  }
};

TEST_F(KeeperdNodeOpsTest, TraceFromAFollowerThatDoesNotOwnTheCell) {
  StartColonyWithCells();

  // comb3's tallyd follows: the leader's keeperd answers, and asks the owner comb2 for its view.
  json web = R("comb3", "TraceCellPath", {{"cell_id", " web "}, {"destination", "1.1.1.1"}});
  ASSERT_EQ(web.value("error", ""), "") << web.dump();
  EXPECT_EQ(web.value("leader_hint", ""), "");
  EXPECT_EQ(web["cell"]["id"], "web");
  EXPECT_EQ(web["network"]["id"], "net-1");
  EXPECT_TRUE(web["non_atomic"].get<bool>());
  json bridge = Step(web, "Owner-Comb bridge");
  EXPECT_NE(bridge.value("explanation", "").find("comb2"), std::string::npos) << web.dump();
  EXPECT_EQ(bridge.value("explanation", "").find("No bridge observation was available"), std::string::npos)
      << web.dump();
  // The owner's own answer, whichever Comb was asked.
  json fromLeader = R("comb1", "TraceCellPath", {{"cell_id", "web"}, {"destination", "1.1.1.1"}});
  EXPECT_EQ(Stages(fromLeader), Stages(web));
  EXPECT_EQ(Step(fromLeader, "Owner-Comb bridge"), bridge);

  json flat = R("comb2", "TraceCellPath", {{"cell_id", "flat"}, {"destination", "1.1.1.1"}});
  EXPECT_EQ(Stages(flat), (std::vector<std::string>{"Cell", "Tap attachment", "Virtual interface", "Destination response"}))
      << flat.dump();
  json v6 = R("comb3", "TraceCellPath", {{"cell_id", "flat"}, {"destination", "::1"}});
  EXPECT_EQ(v6["error"], "IPv6 destinations are not supported in Cell Path Trace v1");
  EXPECT_EQ(v6["cell"]["id"], "flat");
  EXPECT_EQ(R("comb2", "TraceCellPath", {{"cell_id", "nope"}, {"destination", "1.1.1.1"}})["error"],
            "cell_id \"nope\" is not recognized");

  // With the leader's keeperd gone a follower answers tallyd's refusal and the hint, nothing more.
  EXPECT_EQ(k1_->Stop(), 0);
  json alone = R("comb3", "TraceCellPath", {{"cell_id", "web"}, {"destination", "1.1.1.1"}});
  EXPECT_EQ(alone.value("error", ""), "raft: this node is not the leader") << alone.dump();
  EXPECT_EQ(alone.value("leader_hint", ""), Bind("comb1"));
  EXPECT_FALSE(alone.contains("cell"));
}

TEST_F(KeeperdNodeOpsTest, SimulateNodeFailureWithOneKeeperdStopped) {
  StartColonyWithCells();
  EXPECT_EQ(k3_->Stop(), 0);

  json r = R("comb1", "SimulateNodeFailure", {{"node_id", "comb2"}});
  ASSERT_EQ(r.value("error", ""), "") << r.dump();
  const json& q = r["quorum"];
  EXPECT_TRUE(q["target_is_voter"].get<bool>());
  EXPECT_EQ(q["total_voters"], 3);
  EXPECT_EQ(q["remaining_reachable_voters"], 1);
  EXPECT_EQ(q["quorum_size"], 2);
  EXPECT_FALSE(q.value("survives", false));
  EXPECT_EQ(q["note"], "quorum is LOST - the confirmed-reachable remaining voters do not form a majority.");
  ASSERT_EQ(q["voters"].size(), 2u);
  EXPECT_EQ(q["voters"][0], (json{{"node_id", "comb1"}, {"reachability", "reachable"}}));
  EXPECT_EQ(q["voters"][1], (json{{"node_id", "comb3"}, {"reachability", "unreachable"}}));

  // The owned Cells, by id: db's replica Comb does not answer, the others have none.
  ASSERT_EQ(r["owned_resources"].size(), 3u) << r.dump();
  EXPECT_EQ(r["owned_resources"][0]["id"], "db");
  EXPECT_EQ(r["owned_resources"][0]["verdict"], "RECOVERY_VERDICT_REPLICA_UNOBSERVED");
  EXPECT_EQ(r["owned_resources"][0]["replica_sync"]["detail"].get<std::string>().rfind(
                "the replica node did not answer: ", 0),
            0u)
      << r.dump();
  EXPECT_EQ(r["owned_resources"][1]["verdict"], "RECOVERY_VERDICT_UNPROTECTED");
  ASSERT_EQ(r["image_availability"].size(), 1u);
  EXPECT_EQ(r["image_availability"][0]["verdict"], "IMAGE_AVAILABILITY_VERDICT_UNKNOWN");
  EXPECT_EQ(r["image_availability"][0]["unknown_nodes"], (json{"comb3"}));

  // A follower's answer is the leader keeperd's.
  json forwarded = R("comb2", "SimulateNodeFailure", {{"node_id", "comb2"}});
  EXPECT_EQ(forwarded["quorum"], q);

  const std::string unknown =
      "node_id \"nope\" is not recognized: it does not appear in the raft configuration or as an owner/replica "
      "placement for any VM or jail";
  EXPECT_EQ(R("comb1", "SimulateNodeFailure", {{"node_id", "nope"}})["error"], unknown);
  EXPECT_EQ(R("comb2", "SimulateNodeFailure", {{"node_id", "nope"}})["error"], unknown);

  json net = R("comb2", "SimulateNetworkFailure", {{"network_id", "net-1"}});
  ASSERT_EQ(net.value("error", ""), "") << net.dump();
  ASSERT_EQ(net["affected_resources"].size(), 1u);
  EXPECT_EQ(net["affected_resources"][0]["id"], "web");
  EXPECT_EQ(R("comb1", "SimulateNetworkFailure", {{"network_id", "net-9"}})["error"],
            "network_id \"net-9\" is not recognized");

  // The leader's keeperd gone: the follower reports tallyd's refusal with the failed forward.
  EXPECT_EQ(k1_->Stop(), 0);
  json failed = R("comb2", "SimulateNodeFailure", {{"node_id", "comb2"}});
  const std::string prefix =
      "raft: this node is not the leader (forwarding to leader hint \"" + Bind("comb1") + "\" also failed: ";
  EXPECT_EQ(failed.value("error", "").rfind(prefix, 0), 0u) << failed.dump();
  EXPECT_EQ(failed.value("leader_hint", ""), Bind("comb1"));
  EXPECT_FALSE(failed.contains("quorum"));
}

TEST_F(KeeperdNodeOpsTest, PackageInventoryFromTheCombsFixturesAndTheDeadmanDirectory) {
  // Only comb2 allows uplink bridging, with the exact phrase; comb3 has it padded.
  StartThreeCombColony({}, [](const std::string& comb) {
    json extra = {{"peer_tls", false}};
    if (comb == "comb2") extra["allow_uplink_bridging"] = "bok-fnjmx-kbhgde-jstevv";
    if (comb == "comb3") extra["allow_uplink_bridging"] = "bok-fnjmx-kbhgde-jstevv ";
    return extra;
  });
  struct stat st {};
  ASSERT_EQ(::stat(lab_->HostPath("comb2", "/var/db/varnel/deadman").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(::stat(lab_->HostPath("comb3", "/var/db/varnel/deadman").c_str(), &st), 0);

  const std::string dir = lab_->HostPath("comb2", "/var/varnel-sim/fixtures");
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  std::ofstream(dir + "/uname.json") << R"({"-r": {"stdout": "14.2-RELEASE-p1\n"}})";
  std::ofstream(dir + "/pkg.json")
      << R"({"version": {"stdout": "The base system is up to date\n"},
              "query %n|%v|%o": {"stdout": "dnsmasq|2.90_1,1|dns/dnsmasq\npy311-grpcio|1.62.1|devel/py-grpcio\n"},
              "outdated": {"stdout": "py311-grpcio-1.62.1 < py311-grpcio-1.64.0\n"}})";
  json inv = R("comb2", "HostPackages");
  ASSERT_EQ(inv.value("error", ""), "") << inv.dump();
  EXPECT_EQ(inv["base"]["kernel_release"], "14.2-RELEASE-p1") << inv.dump();
  ASSERT_EQ(inv["ports"].size(), 2u) << inv.dump();
  EXPECT_EQ(inv["ports"][0]["name"], "dnsmasq");
  EXPECT_EQ(inv["ports"][1]["name"], "py311-grpcio");
  EXPECT_EQ(inv["ports"][1]["candidate_version"], "1.64.0") << inv.dump();
  EXPECT_EQ(inv["ports"][1]["version"], "1.62.1") << inv.dump();
  bool listed = false;
  for (const auto& rec : lab_->Commands("comb2", "pkg")) {
    listed = listed || rec.argv == std::vector<std::string>{"pkg", "query", "%n|%v|%o"};
  }
  EXPECT_TRUE(listed);
  // comb1 has no fixtures: the model's release.
  EXPECT_EQ(R("comb1", "HostPackages")["base"]["kernel_release"], "14.1-RELEASE");
}

}  // namespace
}  // namespace varnel::e2e
