// Three Combs, each with tallyd and keeperd: VM writes and reads on followers answer what the
// leader's keeperd answers, reports are never forwarded, and a VM change is checked against the
// memory of the Comb that owns it.
#include <fstream>
#include <thread>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kNotLeader = "raft: this node is not the leader";

class KeeperdWorkloadTest : public KeeperdLabTest {
 protected:
  // comb1 leads; comb2 and comb3 follow as voters. comb2's host has 16 GiB of memory. The cases
  // share it, each with VMs of its own.
  void StartColony() {
    if (Reuse("three")) return;
    StartThreeCombColony([this] {
      std::ofstream sysctl(lab_->HostPath("comb2", "/var/varnel-sim/sysctl"), std::ios::app);
      sysctl << "hw.physmem=17179869184\n";
    });
  }
  // The in-band answer of a call that must not fail as a call.
  json R(const std::string& comb, const std::string& method, const json& req = json::object()) {
    json r = Call(comb, "-", method, req);
    EXPECT_EQ(r.value("code", ""), "OK") << method << " on " << comb << ": " << r.dump();
    return r["response"];
  }
  // SetVMConfig, asked again while its answer is that the owner's host stats did not come: keeperd
  // gives that peer HostStats call a fixed 3 s, which a host busy with the whole suite can miss.
  // Only an answer of the capacity check itself counts, within the test's own minute.
  json SetVMConfig(const std::string& comb, const json& req) {
    json r;
    for (Patience p; p.More();) {
      r = R(comb, "SetVMConfig", req);
      if (r.value("error", "").rfind("cannot verify host capacity on node ", 0) != 0) break;
    }
    return r;
  }
  json CreateVM(const std::string& comb, const std::string& id, const std::string& node, int memory_mb,
                json extra = json::object()) {
    json vm = {{"id", id}, {"name", id}, {"vcpus", 2}, {"memory_mb", memory_mb}, {"node_id", node}};
    vm.update(extra);
    return R(comb, "CreateVM", {{"vm", vm}});
  }
};

TEST_F(KeeperdWorkloadTest, FollowersAnswerTheLeadersAnswersAndReportsAreNotForwarded) {
  StartColony();
  ASSERT_EQ(R("comb1", "CreateNetwork",
              {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 41}, {"subnet", "10.40.41.0/24"}}}})["error"],
            "");

  json created = CreateVM("comb2", "web", "comb1", 1024, {{"network_id", "net-1"}});
  EXPECT_EQ(created["error"], "") << created.dump();
  EXPECT_EQ(created["leader_hint"], "");
  EXPECT_EQ(created["vm"]["id"], "web");
  EXPECT_EQ(CreateVM("comb3", "web", "comb1", 1024), CreateVM("comb1", "web", "comb1", 1024));  // same refusal

  // Server-owned fields set before an update sent to a follower survive it.
  ASSERT_EQ(R("comb3", "SetVMCloudflareExposure", {{"id", "web"}, {"hostname", "web.example.com"}, {"port", 8080}})["error"], "");
  ASSERT_EQ(R("comb2", "SetVMFirewallPaused", {{"id", "web"}, {"paused", true}})["error"], "");
  ASSERT_EQ(R("comb1", "ReportVMPhase", {{"id", "web"}, {"phase", "VM_PHASE_READY"}})["error"], "");
  json updated = R("comb3", "UpdateVM",
                   {{"vm", {{"id", "web"}, {"name", "web-renamed"}, {"vcpus", 2}, {"memory_mb", 1024},
                            {"node_id", "comb1"}, {"network_id", "net-1"}}}});
  EXPECT_EQ(updated["error"], "") << updated.dump();
  json got = R("comb2", "GetVM", {{"id", "web"}});
  EXPECT_EQ(got, R("comb1", "GetVM", {{"id", "web"}}));
  EXPECT_EQ(got["vm"]["name"], "web-renamed") << got.dump();
  EXPECT_EQ(got["vm"]["cloudflare_hostname"], "web.example.com");
  EXPECT_EQ(got["vm"]["cloudflare_port"], 8080);
  EXPECT_EQ(got["vm"]["firewall_paused"], true);
  EXPECT_EQ(got["vm"]["phase"], "VM_PHASE_READY");

  // A report sent to a follower answers tallyd's own words and the hint.
  json report = R("comb2", "ReportVMPhase", {{"id", "web"}, {"phase", "VM_PHASE_ERROR"}});
  EXPECT_EQ(report["error"], kNotLeader);
  EXPECT_EQ(report["leader_hint"], Bind("comb1"));
  EXPECT_EQ(R("comb1", "GetVM", {{"id", "web"}})["vm"]["phase"], "VM_PHASE_READY");

  // Migrations: to a third Comb without a replica, then to the replica.
  json third = R("comb3", "MigrateVM", {{"id", "web"}, {"target_node_id", "comb3"}});
  EXPECT_EQ(third["error"],
            "MigrateVM requires target_node_id (\"comb3\") to already be this VM's replica_node_id (currently \"\") - "
            "a synced HAST secondary. Set replica_node_id via UpdateVM first, confirm hastctl reports status: "
            "complete on the target, then migrate.");
  EXPECT_EQ(third["leader_hint"], "");
  EXPECT_EQ(third.value("vm", json()), json()) << third.dump();
  CreateVM("comb1", "db", "comb1", 1024, {{"replica_node_id", "comb2"}});
  json owner = R("comb2", "MigrateVM", {{"id", "db"}, {"target_node_id", "comb1"}});
  EXPECT_EQ(owner["error"], "VM \"db\" is already assigned to node \"comb1\"");
  json swapped = R("comb3", "MigrateVM", {{"id", "db"}, {"target_node_id", "comb2"}});
  EXPECT_EQ(swapped["error"], "") << swapped.dump();
  EXPECT_EQ(swapped["vm"]["node_id"], "comb2");
  EXPECT_EQ(swapped["vm"]["replica_node_id"], "comb1");

  // A marked VM force-purged from a follower.
  EXPECT_EQ(R("comb2", "ForcePurgeVM", {{"id", "db"}})["error"],
            "VM \"db\" is not marked for deletion - call DeleteVM first");
  ASSERT_EQ(R("comb3", "DeleteVM", {{"id", "db"}})["error"], "");
  json purged = R("comb3", "ForcePurgeVM", {{"id", "db"}});
  EXPECT_EQ(purged["error"], "") << purged.dump();
  EXPECT_EQ(purged["vm"]["id"], "db");
  EXPECT_EQ(R("comb1", "GetVM", {{"id", "db"}})["found"], false);

  // A rename, then the same rename again.
  CreateVM("comb1", "old", "comb1", 512);
  json rename_req = {{"source_id", "old"}, {"destination_id", "new"}, {"expected_node_id", "comb1"}};
  json renamed = R("comb2", "RenameVMIdentity", rename_req);
  EXPECT_EQ(renamed["error"], "") << renamed.dump();
  EXPECT_EQ(renamed["outcome"], "renamed");
  EXPECT_EQ(R("comb3", "RenameVMIdentity", rename_req)["outcome"], "already_renamed");
}

TEST_F(KeeperdWorkloadTest, SetVMConfigAsksTheOwnersHostAndTheLeaderWritesTheAuditLine) {
  StartColony();
  CreateVM("comb1", "vm-a", "comb2", 2048);
  CreateVM("comb1", "running", "comb2", 4096);
  CreateVM("comb1", "stopped", "comb2", 2048, {{"desired_state", "VM_STATE_STOPPED"}});
  CreateVM("comb1", "leaving", "comb2", 8192);
  ASSERT_EQ(R("comb1", "DeleteVM", {{"id", "leaving"}})["error"], "");

  json refused = SetVMConfig("comb3", {{"id", "vm-a"}, {"vcpus", 2}, {"memory_mb", 10241}});
  EXPECT_EQ(refused["error"],
            "memory_mb 10241 does not fit on node comb2: it has 16384 MB of physical memory and 6144 MB is already "
            "committed to its other VMs, so at most 10240 MB is available to this VM")
      << refused.dump();
  json ok = SetVMConfig("comb3", {{"id", "vm-a"}, {"vcpus", 2}, {"memory_mb", 10240}});
  EXPECT_EQ(ok["error"], "") << ok.dump();
  EXPECT_EQ(ok["vm"]["memory_mb"], "10240");
  const std::string audit =
      "varnel: audit: SetVMConfig vm=vm-a key= vcpus 2->2 memory_mb 2048->10240 (applies on next launch)\n";
  EXPECT_NE(k1_->Log().find(audit), std::string::npos) << k1_->Log();
  EXPECT_EQ(k3_->Log().find("varnel: audit:"), std::string::npos) << k3_->Log();

  // An unknown id meets the state machine's refusal and leaves no audit line.
  json ghost = R("comb2", "SetVMConfig", {{"id", "ghost"}, {"vcpus", 2}, {"memory_mb", 1024}});
  EXPECT_NE(ghost["error"], "");
  EXPECT_EQ(k1_->Log().find("vm=ghost"), std::string::npos);

  // The owner reports 4 cores from its simulated sysctl.
  json cpus = SetVMConfig("comb1", {{"id", "vm-a"}, {"vcpus", 5}, {"memory_mb", 10240}});
  EXPECT_EQ(cpus["error"], "vcpus 5 exceeds the 4 logical CPUs on node comb2; choose at most 4");
}

}  // namespace
}  // namespace varnel::e2e
