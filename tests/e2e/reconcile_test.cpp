// The reconciler in keeperd, in simulated Combs with the real tallyd: a VM defined through
// ManagerService reaches READY with its console answering, stops, restarts (also when its Comb's
// tallyd follows), and is deleted; a failing host tool shows up in keeperd's log and the VM's phase.
#include <thread>

#include "tests/e2e/reconcile_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

class ReconcileTest : public ReconcileLabTest {
 protected:
  template <class Pred>
  json AwaitVM(const std::string& comb, const std::string& id, Pred pred, const char* what) {
    return Await(comb, "VM", id, pred, what);
  }
  static bool Phase(const json& vm, const char* phase) { return !vm.is_null() && vm.value("phase", "") == phase; }
  // The VNC banner of the VM's console, read inside the Comb at the address GetVMConsole names
  // (empty while the console is not available).
  std::string ConsoleBanner(const std::string& comb, const std::string& id) {
    json c = Call(comb, "-", "GetVMConsole", {{"id", id}});
    const json& r = c["response"];
    if (!r.value("available", false)) return "";
    const std::string host = r.value("host", "").empty() ? "127.0.0.1" : r.value("host", "");
    auto got = lab_->Exec(comb, {Python(), "-c",
                                 "import socket,sys\ns=socket.create_connection(('" + host + "'," +
                                     std::to_string(r.value("port", 0)) + "),5)\nsys.stdout.write(s.recv(12).decode())"});
    return got.out;
  }
  // The console as it settles: a phase is recorded while bhyve is still coming up or going away,
  // and a busy machine stretches that, so the banner is polled until it is the one wanted.
  std::string AwaitBanner(const std::string& comb, const std::string& id, const std::string& want) {
    std::string got;
    for (Patience p; p.More() && (got = ConsoleBanner(comb, id)) != want;) std::this_thread::sleep_for(200ms);
    return got;
  }
  // HostStats once a pass has ended well: the pass that made a Cell ready may still be running.
  json AwaitPassSuccess(const std::string& comb) {
    json stats;
    for (Patience p; p.More(); std::this_thread::sleep_for(200ms)) {
      stats = R(comb, "HostStats");
      if (std::stoll(stats.value("last_reconcile_success_unix", "0")) > 0) break;
    }
    return stats;
  }
};

TEST_F(ReconcileTest, AVMRunsStopsRestartsAndIsDeleted) {
  StartColony({"comb1"});
  json created = R("comb1", "CreateVM", {{"vm", {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 256},
                                                 {"node_id", "comb1"}}}});
  ASSERT_EQ(created["error"], "") << created.dump();
  json vm = AwaitVM("comb1", "web", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready");
  EXPECT_EQ(AwaitBanner("comb1", "web", "RFB 003.008\n"), "RFB 003.008\n");
  json stats = AwaitPassSuccess("comb1");
  EXPECT_EQ(stats.value("reconcile_interval_seconds", 0), 1) << stats.dump();
  EXPECT_GT(std::stoll(stats.value("last_reconcile_success_unix", "0")), 0) << stats.dump();
  EXPECT_GT(std::stoll(stats.value("last_reconcile_attempt_unix", "0")), 0) << stats.dump();
  struct stat st;
  ASSERT_EQ(::stat(lab_->HostPath("comb1", "/zroot/varnel/web/disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64 * 1048576);

  ASSERT_EQ(R("comb1", "SetVMDesiredState", {{"id", "web"}, {"desired_state", "VM_STATE_STOPPED"}})["error"], "");
  AwaitVM("comb1", "web", [](const json& v) { return Phase(v, "VM_PHASE_STOPPED"); }, "stopped");
  EXPECT_EQ(AwaitBanner("comb1", "web", ""), "");

  ASSERT_EQ(R("comb1", "SetVMDesiredState", {{"id", "web"}, {"desired_state", "VM_STATE_RUNNING"}})["error"], "");
  AwaitVM("comb1", "web", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready again");
  ASSERT_EQ(R("comb1", "SetVMDesiredState", {{"id", "web"}, {"desired_state", "VM_STATE_RESTARTING"}})["error"], "");
  AwaitVM("comb1", "web",
          [](const json& v) { return Phase(v, "VM_PHASE_READY") && v.value("desired_state", "") == "VM_STATE_RUNNING"; },
          "restarted");
  EXPECT_EQ(AwaitBanner("comb1", "web", "RFB 003.008\n"), "RFB 003.008\n");

  ASSERT_EQ(R("comb1", "DeleteVM", {{"id", "web"}})["error"], "");
  AwaitVM("comb1", "web", [](const json& v) { return v.is_null(); }, "purged");
  EXPECT_NE(::stat(lab_->HostPath("comb1", "/zroot/varnel/web").c_str(), &st), 0);
}

TEST_F(ReconcileTest, AVMFromAQcow2BaseGetsAPrivateDiskAtItsEffectiveSize) {
  StartColony({"comb1"});
  ASSERT_TRUE(lab_->Exec("comb1", {"mkdir", "-p", "/var/db/varnel/isos/.metadata"}).ok());
  auto made = lab_->Exec("comb1", {"qemu-img", "create", "-q", "-f", "qcow2", "/var/db/varnel/isos/base.qcow2", "16M"});
  ASSERT_TRUE(made.ok()) << made.error << made.err;
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/db/varnel/isos/.metadata/base.qcow2",
                              R"({"virtual_size_bytes": 16777216, "disk_format": "qcow2"})", "0644"));
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "q"}, {"name", "q"}, {"node_id", "comb1"},
                                             {"base_image_name", "base.qcow2"}, {"disk_size_mb", 32}}}})["error"],
            "");
  AwaitVM("comb1", "q", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready");
  struct stat st;
  ASSERT_EQ(::stat(lab_->HostPath("comb1", "/zroot/varnel/q/disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = lab_->Exec("comb1", {"qemu-img", "info", "--output=json", "/zroot/varnel/q/disk.img"});
  ASSERT_TRUE(info.ok()) << info.error << info.err;
  // The Comb's default of 64 MiB is the largest of the VM's 32, the default and the image's 16.
  EXPECT_EQ(json::parse(info.out).value("virtual-size", int64_t{0}), int64_t{64} * 1048576) << info.out;
  EXPECT_EQ(json::parse(info.out).value("format", ""), "qcow2");
}

TEST_F(ReconcileTest, ARestartOnAFollowerCompletesThroughTheLeader) {
  StartColony({"comb1", "comb2"});
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb2"}}}})["error"], "");
  AwaitVM("comb1", "db", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready");
  ASSERT_EQ(R("comb2", "SetVMDesiredState", {{"id", "db"}, {"desired_state", "VM_STATE_RESTARTING"}})["error"], "");
  AwaitVM("comb1", "db",
          [](const json& v) { return Phase(v, "VM_PHASE_READY") && v.value("desired_state", "") == "VM_STATE_RUNNING"; },
          "restarted");
  EXPECT_EQ(AwaitBanner("comb2", "db", "RFB 003.008\n"), "RFB 003.008\n");
  // The other Comb holds nothing of it.
  EXPECT_EQ(ConsoleBanner("comb1", "db"), "");
}

TEST_F(ReconcileTest, AFailingZFSListIsLoggedAndRecordedAsThePhaseError) {
  StartColony({"comb1"});
  lab_->AddFault("comb1", {{"argv", {"zfs", "list", "-H", "-o", "name", "zroot/varnel/bad"}},
                           {"exit", 1},
                           {"stderr", "internal error: Input/output error\n"}});
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "bad"}, {"name", "bad"}, {"node_id", "comb1"}}}})["error"], "");
  const std::string cause = "checking dataset: zfs list -H -o name zroot/varnel/bad: internal error: Input/output error";
  json vm = AwaitVM("comb1", "bad", [](const json& v) { return Phase(v, "VM_PHASE_ERROR"); }, "failed");
  EXPECT_EQ(vm.value("phase_error", ""), cause);
  // The pass logs its error when it ends, a little after the phase is recorded.
  const std::string line = "keeperd: reconcile: cluster: reconciling VM bad: " + cause + "\n";
  for (Patience p; p.More() && keeperds_["comb1"]->Log().find(line) == std::string::npos;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(keeperds_["comb1"]->Log().find(line), std::string::npos) << keeperds_["comb1"]->Log();
}

}  // namespace
}  // namespace varnel::e2e
