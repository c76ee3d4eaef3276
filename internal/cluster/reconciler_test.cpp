/*
 * Runs single reconcile passes against in-memory fakes and checks three things after each: the
 * error the pass returns, the calls it made, and the state left in the fakes. All the fakes write
 * to one shared log, so a test can compare the order of steps across different drivers. A typical
 * test fills raft.vms, seeds the guests and datasets already on the host, calls RunOnce and then
 * reads the results. The Raft fake records commands without acting on them, so a test that needs a
 * second pass to see a change edits raft.vms itself. The last two suites check address and
 * snapshot-reference helpers without a pass.
 */
#include "internal/cluster/reconciler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/cluster/reconciler_testing.h"
#include "internal/core/clock.h"
#include "internal/core/testutil.h"

namespace varnel::cluster {
namespace {

using testing::Log;

class PassTest : public ::testing::Test {
 protected:
  // Only CloudflareDefault is set here; a test that wants exposures reconciled sets r.Cloudflare
  // itself. The peer port 17701 differs from the 17700 that resolvePeerKeeperdAddr uses for an
  // empty port, so an expected address ending in 17701 proves that the configured port was used.
  PassTest() : raft(log), zfs(log), bhyve(log), pf(log), peers(log), cloudflare(log) {
    r.Raft = &raft;
    r.ZFS = &zfs;
    r.LocalNodeID = "n1";
    r.Bhyve = &bhyve;
    r.PF = &pf;
    r.Peers = &peers;
    r.CloudflareDefault = &cloudflare;
    r.Clock = &clock;
    r.PeerKeeperdPort = "17701";
  }

  // The returned pointer is owned by raft.vms. Change the definition through it before RunOnce,
  // because the fake answers a listing with a copy of the list as it stands at that moment.
  v1::VMDefinition* AddVM(const std::string& id, const std::string& node, v1::VMState desired = v1::VM_STATE_RUNNING,
                          v1::VMPhase phase = v1::VM_PHASE_UNSPECIFIED) {
    v1::VMDefinition* vm = raft.vms.add_vms();
    vm->set_id(id);
    vm->set_node_id(node);
    vm->set_desired_state(desired);
    vm->set_phase(phase);
    return vm;
  }

  ~PassTest() override {
    std::error_code ignored;  // scratch only
    // The overload that takes an error code reports a failed removal through it; the other one may
    // throw, and a throw from a destructor ends the test program.
    for (const auto& [id, dir] : zfs.mountpoints) std::filesystem::remove_all(dir, ignored);
  }
  // The mountpoint of a VM's dataset, in a fresh directory.
  void Mount(const std::string& id) {
    // Table tests call this once per case, so a second call keeps the first directory and whatever
    // earlier cases wrote in it. Without a mount the ZFS fake answers with a path under
    // /nonexistent.
    if (zfs.mountpoints.count(id) != 0) return;
    std::string dir = core::testutil::TempDir("rec-" + id);
    zfs.mountpoints[id] = dir;
  }

  // Holds the commands handed to Raft in order, including those it answered with an error. Calls
  // to peers are not here; they appear only in the log.
  std::vector<std::string> Applied() const {
    std::vector<std::string> out;
    for (const auto& c : raft.applied) out.push_back(testing::FakeRaft::Describe(c));
    return out;
  }

  // Declared ahead of the fakes, which keep references to it, so it is destroyed after them. The
  // reconciler comes after the fakes it points to for the same reason.
  Log log;
  testing::FakeRaft raft;
  testing::FakeZFS zfs;
  testing::FakeBhyve bhyve;
  testing::FakePF pf;
  testing::FakePeers peers;
  testing::FakeCloudflare cloudflare;
  core::FakeClock clock;
  Reconciler r;
  core::Context ctx;
};

TEST_F(PassTest, EmptyColonyStillRunsTheLaterStepsAndStampsBothTimes) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the pass
  // succeeded.
  EXPECT_FALSE(r.RunOnce(ctx));
  EXPECT_TRUE(r.LastReconcileAttempt().has_value());
  EXPECT_TRUE(r.LastReconcileSuccess().has_value());
  // The whole log is compared, so with no VMs and no jails a pass may not touch ZFS, bhyve or pf
  // at all.
  EXPECT_EQ(log, (Log{"raft list-vms", "raft list-jails", "cloudflare stop"}));
}

TEST_F(PassTest, AFailedListingEndsThePassBeforeAnyHostStep) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeRaft&)> arrange;
    std::string want;
  };
  // A listing can fail in two ways: the call itself returns an error, or it succeeds and the reply
  // carries one. Both must end the pass with the same "cluster: listing ..." prefix.
  const std::vector<Case> cases = {
      {"vms call", [](testing::FakeRaft& t) { t.listVMsError = core::Error::New("socket gone"); },
       "cluster: listing VMs: socket gone"},
      {"vms in-band", [](testing::FakeRaft& t) { t.vms.set_error("not ready"); }, "cluster: listing VMs: not ready"},
      {"jails call", [](testing::FakeRaft& t) { t.listJailsError = core::Error::New("socket gone"); },
       "cluster: listing jails: socket gone"},
      {"jails in-band", [](testing::FakeRaft& t) { t.jails.set_error("not ready"); }, "cluster: listing jails: not ready"},
  };
  for (const Case& c : cases) {
    log.clear();
    // Each case gets its own fake, so an error arranged for one does not leak into the next. It
    // lives for one iteration, so r.Raft is pointed at the new one before the pass runs.
    testing::FakeRaft fresh(log);
    r.Raft = &fresh;
    // A VM placed on the local node gives the pass real work, so the absence of host steps in the
    // log means something.
    v1::VMDefinition* vm = fresh.vms.add_vms();
    vm->set_id("a");
    vm->set_node_id("n1");
    c.arrange(fresh);
    core::Error err = r.RunOnce(ctx);
    EXPECT_EQ(err.message(), c.want) << c.name;
    for (const std::string& line : log) EXPECT_EQ(line.rfind("raft list", 0), 0u) << c.name << ": " << line;
    EXPECT_FALSE(r.LastReconcileSuccess().has_value()) << c.name;
    EXPECT_TRUE(r.LastReconcileAttempt().has_value()) << c.name;
  }
}

TEST_F(PassTest, AnEmptyNodeIDIsRefusedBeforeAnything) {
  // With an empty local id no VM would match this node, so "a" would look foreign and its dataset
  // would be open to reclaim. The empty log shows that the refusal comes even before the Raft
  // listings.
  AddVM("a", "n2");
  zfs.datasets = {"a"};
  r.LocalNodeID = "";
  core::Error err = r.RunOnce(ctx);
  EXPECT_NE(err.message().find("node id is empty"), std::string::npos) << err.message();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(zfs.datasets.count("a"), 1u);
}

TEST_F(PassTest, PhasesPerDesiredState) {
  struct Case {
    std::string name;
    v1::VMState desired;
    v1::VMPhase phase;
    bool running;
    std::vector<std::string> applied;
  };
  // The running flag seeds both a guest and its dataset, and applied lists the exact commands
  // expected. "ready but gone" brings the guest back without a phase report, while "restart" ends
  // with the guest down and a desired-state command, leaving the start to a later pass.
  const std::vector<Case> cases = {
      {"new", v1::VM_STATE_RUNNING, v1::VM_PHASE_UNSPECIFIED, false, {"phase a creating", "phase a ready"}},
      {"ready and up", v1::VM_STATE_RUNNING, v1::VM_PHASE_READY, true, {}},
      {"ready but gone", v1::VM_STATE_RUNNING, v1::VM_PHASE_READY, false, {}},
      {"creating", v1::VM_STATE_RUNNING, v1::VM_PHASE_CREATING, false, {"phase a ready"}},
      {"error", v1::VM_STATE_RUNNING, v1::VM_PHASE_ERROR, false, {"phase a creating", "phase a ready"}},
      {"stop", v1::VM_STATE_STOPPED, v1::VM_PHASE_READY, true, {"phase a stopped"}},
      {"stopped", v1::VM_STATE_STOPPED, v1::VM_PHASE_STOPPED, false, {}},
      {"restart", v1::VM_STATE_RESTARTING, v1::VM_PHASE_READY, true, {"phase a stopped", "desired a 2"}},
      {"delete", v1::VM_STATE_DELETING, v1::VM_PHASE_READY, true, {"phase a deleting", "purge a"}},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all the cases, so leftovers from the previous one would change
    // which steps the pass takes.
    raft.vms.clear_vms();
    raft.applied.clear();
    bhyve.running.clear();
    zfs.datasets.clear();
    AddVM("a", "n1", c.desired, c.phase);
    Mount("a");
    if (c.running) {
      bhyve.running.insert("a");
      zfs.datasets.insert("a");
    }
    EXPECT_FALSE(r.RunOnce(ctx)) << c.name;
    EXPECT_EQ(Applied(), c.applied) << c.name;
    const bool wantRunning = c.desired == v1::VM_STATE_RUNNING;
    EXPECT_EQ(bhyve.running.count("a") != 0, wantRunning) << c.name;
    // A stop keeps the dataset: for "stop", not deleting and (false or true) gives true. "stopped"
    // starts with none and must not create one, giving false, and "delete" is false whatever was
    // seeded.
    EXPECT_EQ(zfs.datasets.count("a") != 0, c.desired != v1::VM_STATE_DELETING && (wantRunning || c.running))
        << c.name;
  }
}

TEST_F(PassTest, ANewVMGetsABlankPrivateDiskAndDefaults) {
  AddVM("a", "n1");
  Mount("a");
  r.DiskSizeMB = 8;
  ASSERT_FALSE(r.RunOnce(ctx));
  const bhyve::Config& cfg = bhyve.configs["a"];
  EXPECT_EQ(cfg.CPUs, 1);
  EXPECT_EQ(cfg.MemoryMB, 512u);
  EXPECT_TRUE(cfg.EnableVNC && cfg.EnableSerialLog);
  EXPECT_EQ(cfg.DiskPath, zfs.mountpoints["a"] + "/disk.img");
  struct stat st;
  ASSERT_EQ(::stat(cfg.DiskPath.c_str(), &st), 0);
  // DiskSizeMB of 8 must give a file of exactly 8 * 1048576 = 8388608 bytes.
  EXPECT_EQ(st.st_size, 8 * 1048576);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing must hold the disk alone, so a temporary file left behind by its creation would
  // fail here.
  EXPECT_EQ(core::testutil::ListDir(zfs.mountpoints["a"]), std::vector<std::string>{"disk.img"});
  EXPECT_EQ(pf.anchors.count("varnel/vm-a"), 1u);
}

TEST_F(PassTest, FollowerReportsReachTheLeadersKeeperd) {
  // Raft refuses each command but names a leader, so each report is sent to that host with the
  // Raft port 7000 replaced by 17701. The peer fake accepts them, which is why the pass still
  // succeeds.
  raft.applyAnswer.set_error("not the leader");
  raft.applyAnswer.set_leader_hint("10.0.0.9:7000");
  AddVM("a", "n1", v1::VM_STATE_RESTARTING, v1::VM_PHASE_READY);
  AddVM("b", "n1", v1::VM_STATE_DELETING, v1::VM_PHASE_DELETING);
  AddVM("c", "n1", v1::VM_STATE_STOPPED, v1::VM_PHASE_READY);
  EXPECT_FALSE(r.RunOnce(ctx));
  std::vector<std::string> peerLines;
  for (const std::string& l : log) {
    if (l.rfind("peer ", 0) == 0) peerLines.push_back(l);
  }
  EXPECT_EQ(peerLines, (std::vector<std::string>{"peer 10.0.0.9:17701 phase a stopped", "peer 10.0.0.9:17701 desired a 2",
                                                 "peer 10.0.0.9:17701 purge b", "peer 10.0.0.9:17701 phase c stopped"}));
}

TEST_F(PassTest, NoHintLeavesTheRestartAndPurgeFailing) {
  raft.applyAnswer.set_error("no leader");
  // The phase is already stopped, so no phase report comes first and the desired-state command is
  // the one that fails. VM b also meets the refusal, but only the first error is returned.
  AddVM("a", "n1", v1::VM_STATE_RESTARTING, v1::VM_PHASE_STOPPED);
  AddVM("b", "n1", v1::VM_STATE_DELETING, v1::VM_PHASE_DELETING);
  core::Error err = r.RunOnce(ctx);
  EXPECT_EQ(err.message(), "cluster: reconciling VM a: setting VM desired state: no leader");
}

TEST_F(PassTest, TheFirstFailingStepWinsAndTheRestStillRun) {
  AddVM("a", "n1");
  AddVM("b", "n1");
  bhyve.createError = core::Error::New("bhyve: out of memory");
  Mount("a");
  Mount("b");
  core::Error err = r.RunOnce(ctx);
  // Both VMs fail, and the pass returns the error of the first. The phase record holds the same
  // text without the "cluster: reconciling VM a:" prefix.
  EXPECT_EQ(err.message(), "cluster: reconciling VM a: creating bhyve VM: bhyve: out of memory");
  EXPECT_EQ(Applied(), (std::vector<std::string>{"phase a creating", "phase a error creating bhyve VM: bhyve: out of memory",
                                                 "phase b creating", "phase b error creating bhyve VM: bhyve: out of memory"}));
  EXPECT_EQ(log.back(), "cloudflare stop");
  EXPECT_FALSE(r.LastReconcileSuccess().has_value());
}

TEST_F(PassTest, AZFSFaultIsTheVMsPhaseError) {
  AddVM("a", "n1");
  zfs.existsError = core::Error::New("zfs list -H -o name zroot/varnel/a: I/O error");
  core::Error err = r.RunOnce(ctx);
  EXPECT_EQ(err.message(), "cluster: reconciling VM a: checking dataset: zfs list -H -o name zroot/varnel/a: I/O error");
  EXPECT_EQ(Applied().back(), "phase a error checking dataset: zfs list -H -o name zroot/varnel/a: I/O error");
}

TEST_F(PassTest, BadIdentifiersNeverReachATool) {
  AddVM("a", "n1")->set_resource_id("../x");
  AddVM("b", "n2")->set_resource_id("x;y");
  AddVM("c", "n1", v1::VM_STATE_DELETING)->set_resource_id("c/../..");
  core::Error err = r.RunOnce(ctx);
  // A VM being deleted under an unusable physical id still has its record purged, so it does not
  // stay in the list; no tool is called with that id.
  EXPECT_EQ(Applied().back(), "purge c");
  EXPECT_NE(err.message().find("cluster: reconciling VM a: VM \"a\": physical id \"../x\" is not a plain identifier"),
            std::string::npos)
      << err.message();
  for (const std::string& l : log) {
    if (l.rfind("raft ", 0) == 0) continue;  // the phase record names it; no tool does
    EXPECT_EQ(l.find("../x"), std::string::npos) << l;
    EXPECT_EQ(l.find("x;y"), std::string::npos) << l;
    EXPECT_EQ(l.find("c/"), std::string::npos) << l;
  }
}

TEST_F(PassTest, ReclaimKeepsCloneSourcesAndClearsSnapshotsLater) {
  AddVM("src", "n2")->set_resource_id("r1");
  v1::VMDefinition* clone = AddVM("c", "n1", v1::VM_STATE_RUNNING, v1::VM_PHASE_READY);
  // The clone on this node names src, whose physical id is r1. That reference is what keeps the
  // foreign dataset r1 here although src belongs to n2.
  clone->set_clone_from_snapshot("src@s1");
  zfs.datasets = {"r1", "c"};
  zfs.snapshots["r1"] = {"s1"};
  bhyve.running = {"c"};
  ASSERT_FALSE(r.RunOnce(ctx));
  EXPECT_EQ(zfs.datasets.count("r1"), 1u);

  // Once the clone is gone, the source's fetched snapshot goes first, then its dataset.
  raft.vms.mutable_vms(1)->set_desired_state(v1::VM_STATE_DELETING);
  zfs.snapshots["r1"] = {"s1"};
  ASSERT_FALSE(r.RunOnce(ctx));  // tears c down; r1 is still kept this pass
  // The fake does not act on the purge command, so the test drops the clone's record by hand; c
  // was added last.
  raft.vms.mutable_vms()->RemoveLast();
  log.clear();
  ASSERT_FALSE(r.RunOnce(ctx));
  EXPECT_EQ(zfs.datasets.count("r1"), 0u);
  // Gives the position of a line, or log.size() when it is absent. A missing snapshot removal
  // therefore fails the comparison, and the dataset check above covers a missing destroy.
  auto at = [&](const std::string& l) { return std::find(log.begin(), log.end(), l) - log.begin(); };
  EXPECT_LT(at("zfs destroy-snapshot r1@s1"), at("zfs destroy r1"));
}

// zfs refuses a dataset that still holds snapshots: a deleted VM's own go first, so it does not
// stay "deleting" for ever.
TEST_F(PassTest, ADeletedVMsSnapshotsGoBeforeItsDataset) {
  AddVM("a", "n1", v1::VM_STATE_DELETING, v1::VM_PHASE_DELETING);
  zfs.datasets = {"a"};
  zfs.snapshots["a"] = {"before-upgrade", "nightly"};
  ASSERT_FALSE(r.RunOnce(ctx));
  EXPECT_EQ(zfs.datasets.count("a"), 0u);
  EXPECT_TRUE(zfs.snapshots["a"].empty());
  EXPECT_EQ(Applied(), (std::vector<std::string>{"purge a"}));
}

TEST_F(PassTest, ReclaimOfForeignVMsListsDatasetsOnce) {
  for (int i = 0; i < 20; ++i) AddVM("v" + std::to_string(i), "n2");
  zfs.datasets = {"v3", "hast-vm-v4"};
  ASSERT_FALSE(r.RunOnce(ctx));
  int zfsRuns = 0;
  for (const std::string& l : log) zfsRuns += l.rfind("zfs ", 0) == 0;
  // The count must not grow with the 20 foreign VMs: one existence check for each would already
  // add 20 lines.
  EXPECT_EQ(zfsRuns, 1 + 3);  // the listing, then v3's snapshots and destroy, and hast-vm-v4's destroy
  EXPECT_TRUE(zfs.datasets.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), "pf anchors"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("pf flush", 0) == 0; }), 0);
}

TEST_F(PassTest, AConvergedCombMakesNoChange) {
  for (int i = 0; i < 5; ++i) AddVM("own" + std::to_string(i), "n1", v1::VM_STATE_RUNNING, v1::VM_PHASE_READY);
  AddVM("off", "n1", v1::VM_STATE_STOPPED, v1::VM_PHASE_STOPPED);
  for (int i = 0; i < 50; ++i) AddVM("far" + std::to_string(i), "n2");
  for (int i = 0; i < 5; ++i) Mount("own" + std::to_string(i));
  ASSERT_FALSE(r.RunOnce(ctx));  // converges
  raft.applied.clear();
  for (auto& vm : *raft.vms.mutable_vms()) {
    if (vm.node_id() == "n1" && vm.phase() == v1::VM_PHASE_UNSPECIFIED) vm.set_phase(v1::VM_PHASE_READY);
  }
  log.clear();
  ASSERT_FALSE(r.RunOnce(ctx));
  for (const std::string& l : log) {
    // The leading space ties the match to the operation: " destroy" also catches "zfs
    // destroy-snapshot". The pf fake logs no apply for an unchanged anchor, so a repeated Apply
    // passes.
    for (const char* verb : {"create", "destroy", "clone", "apply", "flush", "nat"}) {
      EXPECT_EQ(l.find(std::string(" ") + verb), std::string::npos) << l;
    }
  }
}

TEST_F(PassTest, CloudflareExposesRunningVMsWithAnAddress) {
  r.Cloudflare = &cloudflare;
  auto expose = [&](v1::VMDefinition* vm, const std::string& ip) {
    vm->set_cloudflare_hostname(vm->id() + ".example.com");
    vm->set_cloudflare_port(8080);
    vm->set_ip_address(ip);
  };
  expose(AddVM("a", "n1", v1::VM_STATE_RUNNING, v1::VM_PHASE_READY), "10.0.0.2");
  expose(AddVM("b", "n1", v1::VM_STATE_STOPPED, v1::VM_PHASE_STOPPED), "10.0.0.3");
  expose(AddVM("c", "n1", v1::VM_STATE_RUNNING, v1::VM_PHASE_READY), "");
  expose(AddVM("d", "n1", v1::VM_STATE_DELETING, v1::VM_PHASE_DELETING), "10.0.0.5");
  bhyve.running = {"a", "c"};
  zfs.datasets = {"a", "c"};
  r.CloudflareTunnelID = "t1";
  ASSERT_FALSE(r.RunOnce(ctx));
  // b is stopped and c has no address, so neither is passed on. d is being deleted and is still in
  // the list, after a, following the order of the VMs.
  ASSERT_EQ(cloudflare.last.size(), 2u);
  EXPECT_EQ(cloudflare.last[0], (DesiredExposure{"a", "a.example.com", "10.0.0.2:8080"}));
  EXPECT_EQ(cloudflare.last[1].VMID, "d");
  EXPECT_EQ(cloudflare.lastTarget, "t1.cfargotunnel.com");
}

TEST(PeerAddress, FromRaftAddressesAndHints) {
  EXPECT_EQ(resolvePeerKeeperdAddr("10.0.0.1:7000", ""), "10.0.0.1:17700");
  EXPECT_EQ(resolvePeerKeeperdAddr("10.0.0.1", "9"), "10.0.0.1:9");
  EXPECT_EQ(resolvePeerKeeperdAddr("[fd00::1]:7000", "9"), "[fd00::1]:9");
  // A bare IPv6 address has several colons, so its last group must not be taken for a port;
  // brackets are added before the new port is joined on.
  EXPECT_EQ(resolvePeerKeeperdAddr("fd00::1", "9"), "[fd00::1]:9");
  EXPECT_EQ(resolvePeerKeeperdAddr("[fd00::1]", "9"), "[fd00::1]:9");
  EXPECT_EQ(resolvePeerKeeperdAddr("comb-b:7000", "9"), "comb-b:9");
}

TEST(SnapshotRefs, SplitAndResolve) {
  // A reference needs exactly one "@" with text on both sides; each of these breaks one part of
  // that.
  for (const std::string bad : {"a", "@s", "a@", "a@b@c"}) {
    EXPECT_EQ(splitSnapshotRef(bad).error().message(),
              "invalid snapshot reference \"" + bad + "\": must be \"<source_vm_id>@<snapshot_name>\"");
  }
  PhysicalIDMap ids{{"a", "r"}};
  EXPECT_EQ(*resolveSnapshotRefToPhysical("a@s", ids), "r@s");
  // A source that is not in the map keeps its own id as the physical one.
  EXPECT_EQ(*resolveSnapshotRefToPhysical("b@s", ids), "b@s");
}

}  // namespace
}  // namespace varnel::cluster
