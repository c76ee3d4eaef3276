/*
 * Tests how a Reconciler provisions, reuses and tears down jails on one node, with the tools it
 * drives replaced by in-memory fakes. Two plain tests call the address and firewall-outcome
 * functions directly; the rest share a fixture that wires the fakes into a Reconciler and passes
 * it a JailPlacement. The ZFS, jail, mount, peer and raft fakes write text lines to one log, the
 * VLAN and pf fakes to another, and the tests compare those lines exactly. Several tests call
 * reconcileJail repeatedly on the same fixture, so state left by one pass is the input of the
 * next.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cluster/network_fakes_testing.h"
#include "internal/cluster/reconciler.h"
#include "internal/cluster/reconciler_testing.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::cluster {
namespace {

// An empty gateway leaves the network without a named one, so the jail's gateway has to be derived
// from the subnet.
v1::NetworkDefinition Net(const std::string& subnet, const std::string& gateway = "") {
  v1::NetworkDefinition n = nettest::Network("net1", 7, subnet, "bridge7");
  n.set_external_gateway(gateway);
  return n;
}

TEST(JailAddressing, GatewayIsTheNetworkAddressWithItsLowBitUnlessNamed) {
  struct Case {
    std::string subnet, gateway;
    int64_t prefix;
    std::string wantGateway;
  } cases[] = {
      {"10.1.2.0/24", "", 24, "10.1.2.1"},
      {"10.1.2.4/30", "", 30, "10.1.2.5"},
      {"10.1.2.0/24", "10.1.2.254", 24, "10.1.2.254"},
  };
  for (const Case& c : cases) {
    core::Result<JailAddressing> a = jailSubnetAddressing(Net(c.subnet, c.gateway));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->PrefixLen, c.prefix) << c.subnet;
    EXPECT_EQ(a->Gateway, c.wantGateway) << c.subnet;
  }
  core::Result<JailAddressing> v6 = jailSubnetAddressing(Net("fd00::/64"));
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().message(), "network \"net1\"'s subnet \"fd00::/64\" is not IPv4");
  EXPECT_TRUE(core::StartsWith(jailSubnetAddressing(Net("nonsense")).error().message(),
                               "network \"net1\" has an invalid subnet \"nonsense\": "));
}

// The Reconciler gets raw pointers to the fakes, which the fixture owns, so both live for one
// test. The log and netlog members are declared ahead of the fakes that take them because members
// are constructed in declaration order. The HAST fake is not wired in here; a test that needs
// replication sets r.HAST itself.
class JailTest : public ::testing::Test {
 protected:
  JailTest() : raft(log), zfs(log), peers(log), jails(log), mounts(log), hast(log), archives(log) {
    dir = core::testutil::TempDir("jails");
    r.Raft = &raft;
    r.ZFS = &zfs;
    r.LocalNodeID = "n1";
    r.Peers = &peers;
    r.PeerKeeperdPort = "17701";
    r.Jail = &jails;
    r.JailProvisioningDisabled = false;
    r.Mount = &mounts;
    r.ISOs = &isos;
    r.JailArchives = &archives;
    r.VLAN = &vlan;
    r.PF = &pf;
    r.Uplink = "em0";
    r.JailEpairStatePath = dir + "/jail-epairs.json";
    isos.paths["base.txz"] = "/isos/base.txz";
    // Puts the dataset's mountpoint inside the temporary directory, so an unreplicated jail's root
    // is dir/j1 and is removed with it.
    zfs.mountpoints["j1"] = dir + "/j1";
    networks["net1"] = Net("10.1.2.0/24");
  }
  ~JailTest() override { std::filesystem::remove_all(dir); }

  // A jail with its own network stack on net1, built from a base archive. Phase, Deleting and
  // Restarting keep their defaults, so a test sets just the ones its scenario needs.
  JailPlacement VNETJail() {
    JailPlacement j;
    j.ID = "j1";
    j.NodeID = "n1";
    j.Hostname = "web";
    j.VNET = true;
    j.NetworkID = "net1";
    j.IPAddress = "10.1.2.10";
    j.BaseArchiveName = "base.txz";
    return j;
  }
  std::vector<std::string> Applied() const {
    std::vector<std::string> out;
    for (const auto& c : raft.applied) out.push_back(testing::FakeRaft::Describe(c));
    return out;
  }
  // Matches a whole line, not a part of one, so an expected string must carry every argument the
  // fake writes.
  bool Logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  bool Called(const std::string& line) const {
    return std::find(netlog.calls.begin(), netlog.calls.end(), line) != netlog.calls.end();
  }
  // A read failure comes back as its message in angle brackets, so a comparison fails with the
  // reason shown instead of dereferencing an empty result.
  std::string EpairFile() {
    auto text = core::ReadFile(r.JailEpairStatePath);
    return text ? *text : "<" + text.error().message() + ">";
  }

  std::string dir;
  testing::Log log;
  nettest::CallLog netlog;
  testing::FakeRaft raft;
  testing::FakeZFS zfs;
  testing::FakePeers peers;
  testing::FakeJail jails;
  testing::FakeMount mounts;
  testing::FakeHAST hast;
  testing::FakeISOs isos;
  testing::FakeArchives archives;
  nettest::FakeVLAN vlan{netlog};
  nettest::FakePF pf{netlog};
  NetworkMap networks;
  Reconciler r;
  core::Context ctx;
};

TEST_F(JailTest, AVNETJailGetsRootEpairAddressAndAnEmptyAnchor) {
  // The returned core::Error is true when it holds a failure, so ASSERT_FALSE here means the pass
  // succeeded. The nullptr is the HAST device map, which an unreplicated jail does not need.
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, VNETJail()));
  EXPECT_TRUE(Logged("zfs create j1"));
  EXPECT_TRUE(Logged("extract /isos/base.txz " + dir + "/j1"));
  EXPECT_TRUE(Logged("jail create j1 vnet epair0b 10.1.2.10/24 gw 10.1.2.1"));
  // With no rules the anchor is flushed, which clears whatever an earlier jail of the same id left
  // in it.
  EXPECT_TRUE(Called("Flush varnel/jail/j1"));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"jail-phase j1 creating", "jail-phase j1 ready"}));
  EXPECT_EQ(EpairFile(), "{\n  \"epairs\": {\n    \"j1\": {\n      \"host_side\": \"epair0a\",\n      \"jail_side\": "
                         "\"epair0b\"\n    }\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(r.JailEpairStatePath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(JailTest, RulesGoIntoTheJailsAnchor) {
  JailPlacement j = VNETJail();
  j.FirewallRules = {{"in", "pass", "tcp", "8000-8080", 0}};
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_TRUE(Called("Apply varnel/jail/j1 1"));
  EXPECT_FALSE(Called("Flush varnel/jail/j1"));
}

// Covers three ways the firewall step can fail: pf refuses the load, the rules cannot be rendered,
// and pf refuses the flush of an empty rule set. The same text must reach the caller and the
// jail's error phase in raft.
TEST_F(JailTest, AFailingPfNamesTheJailsAnchorInTheErrorAndThePhase) {
  const core::Error pfctl = core::Error::Sentinel("pfctl -a varnel/jail/j1 -f -: syntax error");
  struct Case {
    std::vector<FirewallRule> rules;
    std::string failing;  // the pf call that fails, if any
    std::string want;
  } cases[] = {
      {{{"in", "pass", "tcp", "22", 0}},
       "Apply varnel/jail/j1 1",
       "applying jail firewall rules: loading rules into jail \"j1\"'s pf anchor varnel/jail/j1: " + pfctl.message()},
      {{{"in", "pass", "icmp", "22", 0}},
       "",
       "applying jail firewall rules: jail \"j1\"'s firewall rules do not render: pf: port_range \"22\" requires "
       "protocol \"tcp\" or \"udp\""},
      {{},
       "Flush varnel/jail/j1",
       "flushing jail firewall rules: flushing jail \"j1\"'s pf anchor varnel/jail/j1: " + pfctl.message()},
  };
  for (const Case& c : cases) {
    jails.running.clear();
    netlog.calls.clear();
    netlog.failures.clear();
    raft.applied.clear();
    // Failures are keyed by the call's recorded text, so exactly that call fails and other pf and
    // VLAN calls still succeed.
    if (!c.failing.empty()) netlog.failures[c.failing] = pfctl;
    JailPlacement j = VNETJail();
    j.FirewallRules = c.rules;
    core::Error err = r.reconcileJail(ctx, &networks, nullptr, j);
    EXPECT_EQ(err.message(), c.want);
    // Wrapping must keep the pf error as the cause, not just copy its text. The rendering failure
    // arises before pf is called, so it must not match.
    EXPECT_EQ(core::Is(err, pfctl), !c.failing.empty()) << c.want;
    EXPECT_EQ(Applied(), (std::vector<std::string>{"jail-phase j1 creating", "jail-phase j1 error " + c.want}));
  }
  // Rules that do not render never reach pf.
  EXPECT_FALSE(Called("Apply varnel/jail/j1 1"));

  // Teardown: the flush fails, so the dataset stays and the record is not purged.
  netlog.failures.clear();
  jails.running.clear();
  JailPlacement j = VNETJail();
  // A clean pass first gives the teardown a real dataset to keep; the flush is made to fail
  // afterwards.
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  netlog.failures["Flush varnel/jail/j1"] = pfctl;
  j.Deleting = true;
  j.Phase = kPhaseReady;
  raft.applied.clear();
  core::Error err = r.reconcileJail(ctx, &networks, nullptr, j);
  const std::string want =
      "flushing jail firewall rules: flushing jail \"j1\"'s pf anchor varnel/jail/j1: " + pfctl.message();
  EXPECT_EQ(err.message(), want);
  EXPECT_TRUE(core::Is(err, pfctl));
  // Keeping the dataset and the raft record leaves the deletion something to resume from on a
  // later pass.
  EXPECT_EQ(zfs.datasets.count("j1"), 1u);
  EXPECT_EQ(Applied(), (std::vector<std::string>{"jail-phase j1 deleting", "jail-phase j1 error " + want}));
}

// A status can arrive as a value or as an error. The value "unknown" is turned into an error even
// though nothing reported one, so unconfirmed filtering does not pass as success. With an empty id
// the message leaves the anchor out.
TEST(JailFirewallOutcome, AnUnknownStatusWithoutACauseIsRefused) {
  struct Case {
    std::string id;
    core::Result<std::string> status;
    std::string want;  // empty: no error
  } cases[] = {
      {"j1", std::string("unknown"), "jail \"j1\" firewall rules are unknown (pf anchor varnel/jail/j1)"},
      {"", std::string("unknown"), "jail \"\" firewall rules are unknown"},
      {"j1", core::Error::New("no jail id"), "applying jail firewall rules: no jail id"},
      {"j1", std::string("filtered"), ""},
  };
  for (const Case& c : cases) {
    core::Error err = jailFirewallOutcome(c.id, c.status);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST_F(JailTest, ARecordedEpairIsReusedOnlyWhileIntact) {
  JailPlacement j = VNETJail();
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  ASSERT_FALSE(r.stopJail(ctx, j));
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  // The counter still stands at 1 after two starts, so the second start took epair0 from the
  // record and made no new pair.
  EXPECT_EQ(vlan.nextEpair, 1);  // the same pair again
  EXPECT_EQ(jails.running["j1"].VNETInterface, "epair0b");

  // The host end left the bridge: what is left goes and a new pair is recorded.
  ASSERT_FALSE(r.stopJail(ctx, j));
  // Empties the bridge membership but leaves the interfaces, so the recorded epair0 exists without
  // being usable. It is destroyed and epair1 takes its place.
  vlan.members.clear();
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_TRUE(Called("DestroyEpair epair0a"));
  EXPECT_EQ(jails.running["j1"].VNETInterface, "epair1b");
  EXPECT_NE(EpairFile().find("\"host_side\": \"epair1a\""), std::string::npos);

  // After a reboot numbering starts over: epair1 is gone, and a name another jail's record holds
  // now is never destroyed.
  ASSERT_FALSE(r.stopJail(ctx, j));
  vlan.interfaces.erase("epair1a");
  vlan.interfaces.erase("epair1b");
  JailEpairState state = *loadJailEpairState(r.JailEpairStatePath);
  // Now j1's old record and j2's record both name epair1. The interfaces put back below exist
  // under that name but belong to j2, so j1 must take a new pair, epair2, and leave them alone.
  state["j2"] = JailEpairRecord{"epair1a", "epair1b"};
  vlan.members.clear();
  vlan.interfaces.insert("epair1a");  // j2's, inside no bridge of ours
  vlan.interfaces.insert("epair1b");
  ASSERT_FALSE(saveJailEpairState(r.JailEpairStatePath, state));
  // Forgets the earlier calls, so the check for DestroyEpair sees this last pass alone.
  netlog.calls.clear();
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_FALSE(Called("DestroyEpair epair1a"));
  EXPECT_EQ(jails.running["j1"].VNETInterface, "epair2b");
}

TEST_F(JailTest, AnUnreadableEpairFileCreatesAndDestroysNothing) {
  // Truncated JSON stands for a damaged file. Treating it as empty would lose track of which pairs
  // belong to which jails, so both provisioning and deletion must stop at the parse error.
  ASSERT_FALSE(core::WriteFileAtomic(r.JailEpairStatePath, "{\"epairs\": [", 0644));
  JailPlacement j = VNETJail();
  core::Error err = r.reconcileJail(ctx, &networks, nullptr, j);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "provisioning VNET interface: parsing jail epair state: ")) << err.message();
  EXPECT_FALSE(Called("EnsureEpair bridge7"));
  j.Deleting = true;
  err = r.reconcileJail(ctx, &networks, nullptr, j);
  EXPECT_TRUE(core::StartsWith(err.message(), "destroying VNET interface: parsing jail epair state: ")) << err.message();
  // Deletion stops at the interface step, before the dataset is destroyed.
  EXPECT_EQ(zfs.datasets.count("j1"), 1u);
}

TEST_F(JailTest, AFailedSaveDestroysTheNewEpair) {
  // The parent directory does not exist, so writing the record fails after the pair has been made.
  // Left in place, epair0 would be an interface that no record names.
  r.JailEpairStatePath = dir + "/missing/jail-epairs.json";
  core::Error err = r.reconcileJail(ctx, &networks, nullptr, VNETJail());
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "provisioning VNET interface: writing jail epair state: ")) << err.message();
  EXPECT_TRUE(Called("DestroyEpair epair0a"));
  EXPECT_TRUE(jails.running.empty());
}

TEST_F(JailTest, DeletingRemovesEveryArtefactThenPurges) {
  JailPlacement j = VNETJail();
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  j.Deleting = true;
  j.Phase = kPhaseReady;
  raft.applied.clear();
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_TRUE(jails.running.empty());
  EXPECT_TRUE(Called("DestroyEpair epair0a"));
  EXPECT_EQ(EpairFile(), "{\n  \"epairs\": {}\n}");
  // The calls are not cleared between passes: one flush comes from provisioning without rules, the
  // other from teardown.
  EXPECT_EQ(std::count(netlog.calls.begin(), netlog.calls.end(), "Flush varnel/jail/j1"), 2);
  EXPECT_EQ(zfs.datasets.count("j1"), 0u);
  // The purge comes last, since once the record is gone nothing would lead a later pass back to
  // unfinished cleanup.
  EXPECT_EQ(Applied(), (std::vector<std::string>{"jail-phase j1 deleting", "purge-jail j1"}));
}

TEST_F(JailTest, AFollowerHandsRestartAndPurgeToTheLeadersKeeperd) {
  raft.applyAnswer.set_error("not the leader");
  raft.applyAnswer.set_leader_hint("10.0.0.2:7000");
  JailPlacement j = VNETJail();
  j.Restarting = true;
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_TRUE(Logged("peer 10.0.0.2:17701 jail-phase j1 stopped"));
  ASSERT_FALSE(peers.limits.empty());
  // The forwarded call must carry a time limit of at most ten seconds, so an unresponsive leader
  // cannot hold up the pass indefinitely.
  EXPECT_LE(*peers.limits[0].second, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("peer 10.0.0.2:17701 jail-desired j1 2"));
  j.Restarting = false;
  j.Deleting = true;
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_TRUE(Logged("peer 10.0.0.2:17701 purge-jail j1"));
}

TEST_F(JailTest, AMissingTemplateIsFetchedAndMustThenBeHere) {
  raft.members = {{"n1", "10.0.0.1:7000"}, {"n2", "10.0.0.2:7000"}};
  // The listing is keyed by n2's keeperd address, the raft member's host with port 17701, because
  // that is where templates are looked up.
  peers.listings.insert_or_assign("10.0.0.2:17701", testing::FakePeers::Names(std::vector<std::string>{"t1"}));
  JailPlacement j;
  j.ID = "j1";
  j.BaseTemplate = "t1";
  // The fake peer reports a successful push but no snapshot appears here, so the pass must check
  // locally again instead of trusting the answer.
  core::Error err = r.reconcileJail(ctx, &networks, nullptr, j);
  EXPECT_EQ(err.message(), "jail \"j1\" names base template \"t1\": jail base template \"t1\" still not found locally "
                           "after a reported-successful fetch from a peer");
  EXPECT_TRUE(Logged("peer 10.0.0.2:17701 push template t1 n1"));
  zfs.snapshots["templates/t1"] = {"varnel-template"};
  std::filesystem::create_directories(dir + "/j1/bin");
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, nullptr, j));
  EXPECT_TRUE(Logged("zfs clone templates/t1@varnel-template j1"));
}

TEST_F(JailTest, NamesThatAreNotPlainAreRefusedBeforeAnyTool) {
  struct Case {
    std::string id, templ, archive, want;
  } cases[] = {
      {"../etc", "", "", "jail \"../etc\": id is not a plain identifier"},
      {"j1", "../t", "", "jail \"j1\": base template \"../t\" is not a plain name"},
      {"j1", "", "-x.txz", "jail \"j1\": base archive \"-x.txz\" is not a plain name"},
  };
  for (const Case& c : cases) {
    log.clear();
    JailPlacement j;
    j.ID = c.id;
    j.BaseTemplate = c.templ;
    j.BaseArchiveName = c.archive;
    core::Error err = r.reconcileJail(ctx, &networks, nullptr, j);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), c.want)) << err.message();
    // Raft commands are allowed, since the failure may be recorded as a phase. Any other line
    // would mean that a name such as "../etc" or "-x.txz" had reached a tool as a path or an
    // option.
    for (const std::string& l : log) EXPECT_TRUE(core::StartsWith(l, "raft apply")) << l;
  }
}

TEST_F(JailTest, AReplicatedJailFormatsOnlyABlankDeviceAndMountsUnderTheBase) {
  JailPlacement j = VNETJail();
  j.VNET = false;
  j.ReplicaNodeID = "n2";
  r.HAST = &hast;
  // Devices are keyed by "jail-" and the jail's id. The first pass below gets no map and must fail
  // rather than fall back to an unreplicated root.
  HASTDeviceMap devices{{"jail-j1", "/dev/hast/jail-j1"}};
  r.JailBase = dir + "/jails";
  core::Error err = r.reconcileJail(ctx, &networks, nullptr, j);
  EXPECT_EQ(err.message(), "HAST device for replicated jail \"j1\" was not provisioned this tick");
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, &devices, j));
  ASSERT_FALSE(r.stopJail(ctx, j));
  ASSERT_FALSE(r.reconcileJail(ctx, &networks, &devices, j));
  // Two successful starts with a stop between them must format and extract once; a second newfs
  // would wipe the jail's data.
  EXPECT_EQ(std::count(log.begin(), log.end(), "newfs /dev/hast/jail-j1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "extract /isos/base.txz " + dir + "/jails/j1"), 1);
  EXPECT_TRUE(Logged("mount /dev/hast/jail-j1 " + dir + "/jails/j1"));
}

}  // namespace
}  // namespace varnel::cluster
