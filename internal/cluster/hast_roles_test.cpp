/*
 * Runs the HAST half of the reconciler against in-memory fakes for raft, ZFS and hastd. The
 * fixture wires them into one Reconciler and shares a single log among them, so a test calls Step
 * and then reads the order of driver calls from that log. Node n1 is the local node throughout,
 * and the backing files are real ones in a temporary directory that the destructor removes. The
 * remaining tests cover the two inputs of that step: the tunnel address plan and the role list
 * built from placements.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cluster/reconciler.h"
#include "internal/cluster/reconciler_testing.h"
#include "internal/core/testutil.h"

namespace varnel::cluster {
namespace {

TEST(HASTTunnelPlan, ParsesEntriesAndRefusesMalformedOnes) {
  core::Result<HASTTunnelConfig> ok = HASTTunnelConfigFromPlan(true, " a=10.0.0.1:8870 , ,b=h:1, a=10.0.0.9:8870");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->Enabled);
  EXPECT_EQ(ok->Addrs, (std::map<std::string, std::string>{{"a", "10.0.0.9:8870"}, {"b", "h:1"}}));

  struct Case {
    std::string plan, want;
  } bad[] = {
      {"a10.0.0.1:1", "HAST tunnel plan entry \"a10.0.0.1:1\" is not in nodeid=host:port form"},
      {"=h:1", "HAST tunnel plan entry \"=h:1\" has an empty node id or address"},
      {"a= ", "HAST tunnel plan entry \"a=\" has an empty node id or address"},
      {"a=host", "HAST tunnel plan entry \"a=host\" address \"host\" is not host:port: "},
  };
  for (const Case& c : bad) {
    core::Result<HASTTunnelConfig> r = HASTTunnelConfigFromPlan(true, c.plan);
    ASSERT_FALSE(r.ok()) << c.plan;
    // Only the start is compared, because the message for "a=host" goes on after ": " with the
    // address parser's own reason.
    EXPECT_TRUE(core::StartsWith(r.error().message(), c.want)) << r.error().message();
  }
  // A disabled tunnel must not fail on its plan, so text that would be refused when enabled is
  // accepted here.
  core::Result<HASTTunnelConfig> off = HASTTunnelConfigFromPlan(false, "garbage");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->Enabled);
}

class HASTTest : public ::testing::Test {
 protected:
  HASTTest() : raft(log), zfs(log), hast(log) {
    dir = core::testutil::TempDir("hast");
    r.Raft = &raft;
    r.ZFS = &zfs;
    r.HAST = &hast;
    r.LocalNodeID = "n1";
    // Tiny waits keep the tests fast: a device missing from `present` costs one millisecond before
    // it is given up.
    r.HASTRestartSettleDelay = std::chrono::nanoseconds(1);
    r.HASTDeviceAppearTimeout = std::chrono::milliseconds(1);
    // An empty Error means the device node exists; tests decide that by filling `present`.
    r.HASTDeviceStat = [this](const std::string& path) {
      return present.count(path) ? core::Error() : core::Error::New("absent");
    };
    raft.members = {{"n1", "10.0.0.1:7000"}, {"n2", "10.0.0.2:7000"}};
    // Backing files are created under the dataset's mountpoint, so each resource needs a real
    // directory before the first Step.
    for (const char* res : {"hast-jail-1", "hast-vm-10", "hast-vm-9"}) {
      std::filesystem::create_directories(dir + "/" + res);
      zfs.mountpoints[res] = dir + "/" + res;
    }
  }
  ~HASTTest() override { std::filesystem::remove_all(dir); }

  // Deliberately not in name order, so the tests can tell whether the reconciler sorts. The third
  // value is the size in MB, the last one whether n1 is primary.
  std::vector<HASTRole> Roles() {
    return {{"vm-9", "n2", 1, true}, {"vm-10", "n2", 1, false}, {"jail-1", "n2", 2, true}};
  }
  // Clears `devices` first, so a value found afterwards was set by this call and not by an earlier
  // one.
  core::Error Step(std::vector<HASTRole> roles) {
    devices.reset();
    return r.reconcileHASTRoles(ctx, std::move(roles), devices);
  }
  std::vector<std::string> Hast() const {
    std::vector<std::string> out;
    for (const std::string& l : log) {
      if (core::StartsWith(l, "hast ")) out.push_back(l);
    }
    return out;
  }

  std::string dir;
  // Must stay declared above the fakes, which receive it in the constructor's initializer list;
  // members are built in declaration order.
  testing::Log log;
  testing::FakeRaft raft;
  testing::FakeZFS zfs;
  testing::FakeHAST hast;
  std::set<std::string> present;
  std::optional<HASTDeviceMap> devices;
  Reconciler r;
  core::Context ctx;
};

// Name order is plain string order, so vm-10 comes before vm-9. The first pass creates all three,
// even vm-9 whose device node is already present.
TEST_F(HASTTest, RolesGoInNameOrderAndCreateRunsOnlyForNewProviders) {
  present = {"/dev/hast/vm-9"};
  ASSERT_FALSE(Step(Roles()));
  EXPECT_EQ(Hast(), (std::vector<std::string>{"hast write 3", "hast restart", "hast create jail-1",
                                              "hast role primary jail-1", "hast create vm-10",
                                              "hast role secondary vm-10", "hast create vm-9",
                                              "hast role primary vm-9"}));
  EXPECT_EQ(*devices, (HASTDeviceMap{{"vm-9", "/dev/hast/vm-9"}}));  // jail-1's device never appeared
  ASSERT_EQ(hast.written.size(), 3u);
  const hast::Resource& first = hast.written[0];
  EXPECT_EQ(first.Name, "jail-1");
  ASSERT_EQ(first.Nodes.size(), 2u);
  EXPECT_EQ(first.Nodes[0].Name, "n1");
  EXPECT_EQ(first.Nodes[0].Remote, "10.0.0.2");
  EXPECT_EQ(first.Nodes[1].Name, "n2");
  EXPECT_EQ(first.Nodes[1].Remote, "10.0.0.1");
  EXPECT_EQ(first.Nodes[0].Local, dir + "/hast-jail-1/backing.img");
  struct stat st;
  ASSERT_EQ(::stat(first.Nodes[0].Local.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * 1048576);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second pass: no write, restart or create.
  log.clear();
  ASSERT_FALSE(Step(Roles()));
  for (const std::string& l : Hast()) EXPECT_TRUE(core::StartsWith(l, "hast role ")) << l;
}

// A new Reconciler remembers nothing of what it wrote, so it has to judge by the file on disk and
// the service state. Same file and running means no restart; a stopped service or a different file
// means exactly one.
TEST_F(HASTTest, AFreshProcessRestartsHastdOnlyWhenTheFileOrServiceDiffers) {
  ASSERT_FALSE(Step(Roles()));
  struct Case {
    std::string onDisk;
    bool running;
    bool wantRestart;
  } cases[] = {{hast.onDisk, true, false}, {hast.onDisk, false, true}, {"resource old {\n}\n", true, true}};
  for (const Case& c : cases) {
    Reconciler fresh;
    fresh.Raft = &raft;
    fresh.ZFS = &zfs;
    fresh.HAST = &hast;
    fresh.LocalNodeID = "n1";
    fresh.HASTRestartSettleDelay = r.HASTRestartSettleDelay;
    fresh.HASTDeviceAppearTimeout = r.HASTDeviceAppearTimeout;
    fresh.HASTDeviceStat = r.HASTDeviceStat;
    hast.onDisk = c.onDisk;
    hast.running = c.running;
    log.clear();
    ASSERT_FALSE(fresh.reconcileHASTRoles(ctx, Roles(), devices));
    EXPECT_EQ(std::count(log.begin(), log.end(), "hast restart"), c.wantRestart ? 1 : 0) << c.onDisk << c.running;
    for (const std::string& l : log) EXPECT_FALSE(core::StartsWith(l, "hast create")) << l;
  }
}

// `devices` tells two kinds of failure apart: after a failed role it is set but lacks that device,
// while an unresolved peer address stops the step before it is set.
TEST_F(HASTTest, RoleFailuresAndMembership) {
  hast.stuck["jail-1"] = "init";
  core::Error err = Step(Roles());
  EXPECT_EQ(err.message(),
            "provisioning jail-1: role primary did not take effect for jail-1 (hastd reports \"init\") - see its own "
            "logs for why");
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());

  raft.members = {{"n1", "10.0.0.1:7000"}};
  err = Step(Roles());
  EXPECT_EQ(err.message(),
            "resolving address for peer node \"n2\" (resource jail-1): not found in raft cluster membership");
  EXPECT_FALSE(devices.has_value());
}

// Unlike raft addresses, plan addresses keep their port. Both nodes need an entry, so a plan
// without n1 fails although the peer resolves.
TEST_F(HASTTest, WithTheTunnelTheRemotesArePlanAddresses) {
  r.HASTTunnel = *HASTTunnelConfigFromPlan(true, "n1=172.16.0.1:8870,n2=172.16.0.2:8870");
  ASSERT_FALSE(Step({{"vm-9", "n2", 1, true}}));
  EXPECT_EQ(hast.written[0].Nodes[0].Remote, "172.16.0.2:8870");
  EXPECT_EQ(hast.written[0].Nodes[1].Remote, "172.16.0.1:8870");
  r.HASTTunnel = *HASTTunnelConfigFromPlan(true, "n2=172.16.0.2:8870");
  EXPECT_TRUE(core::StartsWith(Step({{"vm-9", "n2", 1, true}}).message(),
                               "resolving this node's HAST tunnel address: node \"n1\" has no HAST tunnel address"));
}

TEST_F(HASTTest, TheRoleListFollowsThePlansAndSkipsCellsThatGetNoResource) {
  auto vm = [](std::string id, std::string node, std::string replica) {
    VMPlacement p;
    p.ID = std::move(id);
    p.NodeID = std::move(node);
    p.ReplicaNodeID = std::move(replica);
    return p;
  };
  VMPlacement deleting = vm("gone", "n1", "n2"), clone = vm("c", "n1", "n2"), odd = vm("x/y", "n1", "n2");
  deleting.Deleting = true;
  clone.CloneFromSnapshot = "src@s";
  JailPlacement jail;
  jail.ID = "j";
  jail.NodeID = "n1";
  jail.ReplicaNodeID = "n2";
  testing::FakeJail jails(log);
  r.Jail = &jails;
  r.JailProvisioningDisabled = true;
  // Only "a" and "r" survive: "b" has no replica, "gone" is being deleted, "c" is a snapshot
  // clone, "x/y" is not a plain id, and jails are disabled.
  std::vector<HASTRole> roles = r.hastRoles({vm("a", "n1", "n2"), vm("b", "n1", ""), deleting, clone, odd},
                                            {vm("r", "n2", "n1")}, {jail}, {});
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].resourceName, "vm-a");
  // The placement sets no size, so this is the default for VMs; a jail gets 2048 further down.
  EXPECT_EQ(roles[0].sizeMB, 20480u);
  EXPECT_TRUE(roles[0].isPrimary);
  EXPECT_EQ(roles[1].resourceName, "vm-r");
  // For a replica held here the peer is the owning node.
  EXPECT_EQ(roles[1].peerNodeID, "n2");
  EXPECT_FALSE(roles[1].isPrimary);
  r.JailProvisioningDisabled = false;
  roles = r.hastRoles({}, {}, {jail}, {});
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].resourceName, "jail-j");
  EXPECT_EQ(roles[0].sizeMB, 2048u);
}

}  // namespace
}  // namespace varnel::cluster
