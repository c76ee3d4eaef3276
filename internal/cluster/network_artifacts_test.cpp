/*
 * Runs the network step of the Reconciler against fake VLAN and PF drivers and checks the driver
 * calls in their exact order, the text of the state file and the error messages. Both fakes write
 * to one shared call log, which can also be told to fail a named call. The fakes and the state
 * file outlive a pass, so several passes within one test behave like successive passes on one
 * node: what one creates, the next finds present. Bridge naming, rule conversion and the loading
 * and saving of the state file are tested without the fixture.
 */
#include "internal/cluster/network_artifacts.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/cluster/network_fakes_testing.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::cluster {
namespace {

using nettest::FakePF;
using nettest::FakeVLAN;
using nettest::Network;
using nettest::Networks;
using nettest::VMOn;
using L = std::vector<std::string>;

// A Reconciler wired to the fakes, with "em0" as uplink and a state file in a fresh temporary
// directory. A test changes the world between passes through vlan_.interfaces, log_.failures or
// the state file itself.
class NetworkStep : public ::testing::Test {
 protected:
  // The "db" directory is deliberately not created here: the first save has to make it, and its
  // absence later proves that a pass wrote nothing.
  void SetUp() override {
    dir_ = core::testutil::TempDir("netstate");
    r_.VLAN = &vlan_;
    r_.PF = &pf_;
    r_.Uplink = "em0";
    r_.NetworkStatePath = dir_ + "/db/network-artifacts.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs one pass. The log is emptied first, so log_.calls afterwards holds this pass's calls
  // alone, but log_.failures is kept and goes on applying until a test replaces or clears it. A
  // core::Error is true when it holds an error, so ASSERT_FALSE(Pass(...)) means that the pass
  // succeeded.
  core::Error Pass(const std::vector<VMPlacement>& vms, const NetworkMap& networks,
                   const std::vector<JailPlacement>& jails = {}) {
    log_.calls.clear();
    return r_.reconcileNetworkArtifacts(ctx_, vms, jails, &networks);
  }
  // A read error comes back as text in angle brackets, so a failed comparison shows the reason
  // instead of dereferencing an empty result.
  std::string StateText() {
    auto text = core::ReadFile(r_.NetworkStatePath);
    return text ? *text : "<" + text.error().message() + ">";
  }
  // Returns a fresh copy read from disk. Indexing it with an id that has no record yields a zero
  // record in the copy and leaves the file alone; where absence matters, a test has to use count
  // or size.
  NetworkArtifactState State() {
    auto s = loadNetworkArtifactState(r_.NetworkStatePath);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s ? *s : NetworkArtifactState{};
  }

  std::string dir_;
  // Must be declared before vlan_ and pf_, which are constructed with it: members are initialized
  // in order of declaration.
  nettest::CallLog log_;
  FakeVLAN vlan_{log_};
  FakePF pf_{log_};
  Reconciler r_;
  core::Context ctx_;
};

TEST(NetworkBridgeName, DerivedFromTheIdUnlessNamed) {
  EXPECT_EQ(networkBridgeName(Network("n1", 5, "10.20.0.0/24")), "vanet-676b8bb8");
  // Same tag and subnet as n1, yet another name: only the id enters the hash.
  EXPECT_EQ(networkBridgeName(Network("n2", 5, "10.20.0.0/24")), "vanet-0480a93d");
  EXPECT_EQ(networkBridgeName(Network("n1", 5, "10.20.0.0/24", "bridge7")), "bridge7");
}

TEST(CheckBridgeName, RefusesWhatIfconfigWouldReadAsAnOption) {
  // The last name is exactly 15 bytes, the longest that is allowed.
  for (const char* good : {"bridge0", "vanet-676b8bb8", "a.b_c-d", "b23456789012345"}) {
    EXPECT_FALSE(checkBridgeName(good)) << good;
  }
  // The digits name is 16 bytes, one too many. The others cover the empty name, a leading '-', and
  // a blank, ';', '/', newline or non-ASCII letter inside an otherwise good name.
  for (const char* bad : {"", "-a", "-", "b234567890123456", "br 0", "br;rm", "br/0", "br\n0", "brück"}) {
    core::Error e = checkBridgeName(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_TRUE(core::StartsWith(e.message(), "invalid bridge name ")) << e.message();
  }
}

TEST(ToPFRules, SortsStablyByPriorityAndSetsAny) {
  // The last field is the priority. The two rules with 10 tie and must keep their given order,
  // block before port 53; the rule with 20 moves from first to last.
  std::vector<FirewallRule> rules = {{"in", "pass", "tcp", "80", 20}, {"in", "block", "", "", 10},
                                     {"out", "pass", "udp", "53", 10}};
  auto out = toPFRules(rules);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Action, "block");
  EXPECT_EQ(out[1].PortRange, "53");
  EXPECT_EQ(out[1].Direction, "out");
  EXPECT_EQ(out[2].PortRange, "80");
  // A FirewallRule here carries no addresses or interface, so the pf rule matches any and leaves
  // those fields empty.
  for (const auto& p : out) {
    EXPECT_TRUE(p.Any);
    EXPECT_TRUE(p.Interface.empty() && p.Source.empty() && p.Destination.empty() && p.Comment.empty());
  }
  EXPECT_EQ(rules[0].Priority, 20);  // the caller's list keeps its order
}

TEST_F(NetworkStep, ATaggedNetworkIsBuiltRecordedAndKeptOwnedOnLaterPasses) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, nets));
  // Both missing, so recorded as this Comb's before they are made.
  EXPECT_EQ(log_.calls, (L{"InterfaceStatus vanet-676b8bb8", "InterfaceStatus vlan5", "EnsureVLAN 5",
                           "EnsureBridge vanet-676b8bb8", "EnsureMember vanet-676b8bb8 vlan5",
                           "EnsureBridgeAddress vanet-676b8bb8 10.20.0.0/24",
                           "ApplyNAT varnel/net-n1 10.20.0.0/24 em0"}));
  // Compared as whole text, so a change in key order, indentation or the missing final newline
  // fails here.
  const std::string want =
      "{\n"
      "  \"networks\": {\n"
      "    \"n1\": {\n"
      "      \"bridge\": \"vanet-676b8bb8\",\n"
      "      \"vlan_id\": 5,\n"
      "      \"own_bridge\": true,\n"
      "      \"own_vlan\": true,\n"
      "      \"outbound_nat\": true\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(StateText(), want);
  struct stat st {};
  ASSERT_EQ(::stat(r_.NetworkStatePath.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A temporary file left behind by the save would show up in this listing.
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/db"), L{"network-artifacts.json"});

  // The second pass finds everything in place; ownership learned once stays.
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, nets));
  // Both interfaces exist by now, so judging ownership afresh would turn both flags to false. The
  // text stays equal only because the recorded flags are carried over.
  EXPECT_EQ(StateText(), want);

  auto report = r_.NetworkArtifactStatus("n1");
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->present && report->own_bridge && report->own_vlan && report->outbound_nat);
  EXPECT_EQ(report->bridge, "vanet-676b8bb8");
}

TEST_F(NetworkStep, StateFileSortsIdsAndTakesUntaggedAndGatewayedNetworksAsTheyAre) {
  vlan_.interfaces.insert("br9");  // already there: not owned
  // The two networks differ in each respect that matters: zz has tag 0, a derived bridge name and
  // no gateway; aa has tag 7, a named bridge that exists and a gateway of its own.
  auto nets = Networks({Network("zz", 0, "10.1.0.0/24"), Network("aa", 7, "10.2.0.0/24", "br9", "10.2.0.254")});
  ASSERT_FALSE(Pass({VMOn("vm1", "zz"), VMOn("vm2", "aa")}, nets));
  // Networks are ensured in the order of the VMs, zz first. With tag 0 there is no VLAN interface
  // to look up, and the uplink em0 joins the bridge directly. For aa, which names its own gateway,
  // the bridge gets no address and no NAT rule is applied.
  EXPECT_EQ(log_.calls, (L{"InterfaceStatus " + networkBridgeName(nets["zz"]), "EnsureVLAN 0",
                           "EnsureBridge vanet-" + networkBridgeName(nets["zz"]).substr(6),
                           "EnsureMember " + networkBridgeName(nets["zz"]) + " em0",
                           "EnsureBridgeAddress " + networkBridgeName(nets["zz"]) + " 10.1.0.0/24",
                           "ApplyNAT varnel/net-zz 10.1.0.0/24 em0", "InterfaceStatus br9", "InterfaceStatus vlan7", "EnsureVLAN 7", "EnsureBridge br9",
                           "EnsureMember br9 vlan7"}));
  auto state = State();
  ASSERT_EQ(state.size(), 2u);
  // The fields are bridge, tag, own bridge, own VLAN and outbound NAT. zz owns its bridge but no
  // VLAN, having no tag; aa owns vlan7 but not br9, which was there before.
  EXPECT_EQ(state["zz"], (NetworkArtifact{networkBridgeName(nets["zz"]), 0, true, false, true}));
  EXPECT_EQ(state["aa"], (NetworkArtifact{"br9", 7, false, true, false}));
  EXPECT_LT(StateText().find("\"aa\""), StateText().find("\"zz\""));
}

TEST_F(NetworkStep, AnUnusableBridgeNameIsRefusedBeforeAnyCommand) {
  for (const char* name : {"-a", "b234567890123456", "br0;x"}) {
    auto nets = Networks({Network("n1", 5, "10.20.0.0/24", name)});
    core::Error e = Pass({VMOn("vm1", "n1")}, nets);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e.message(), "ensuring network \"n1\" before cleanup: invalid bridge name " + core::Quote(name) +
                               ": want 1 to 15 letters, digits, '.', '_' or '-', not beginning with '-'");
    EXPECT_TRUE(log_.calls.empty()) << core::Join(log_.calls, ", ");
    // ensureNetwork has to make the check itself, since it can be called without a pass. The log
    // is still empty from the Pass above, so a driver call made here would show.
    auto direct = r_.ensureNetwork(ctx_, nets["n1"]);
    EXPECT_FALSE(direct.ok());
    EXPECT_TRUE(log_.calls.empty());
  }
}

TEST_F(NetworkStep, AFailureAfterTheBridgeWasMadeRemovesItAgain) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24", "br1")});
  struct Case {
    std::string failing, context;
  };
  // The three calls that follow the creation of the bridge, in the order they run, each with the
  // prefix its error gets. The rollback removes br1 each time, so every round starts without it
  // and creates it anew.
  for (const Case& c : {Case{"EnsureMember br1 vlan5", "joining vlan5 to bridge br1"},
                        Case{"EnsureBridgeAddress br1 10.20.0.0/24", "assigning gateway address"},
                        Case{"ApplyNAT varnel/net-n1 10.20.0.0/24 em0", "applying outbound NAT"}}) {
    log_.failures = {{c.failing, core::Error::New("boom")}};
    auto got = r_.ensureNetwork(ctx_, nets["n1"]);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.context + ": boom");
    EXPECT_EQ(log_.calls.back(), "DestroyBridge br1");
    EXPECT_EQ(vlan_.interfaces.count("br1"), 0u);
    // The rollback undoes the bridge alone. vlan5 from the first round is therefore already
    // present in the later ones.
    EXPECT_EQ(vlan_.interfaces.count("vlan5"), 1u);  // the VLAN interface stays
    log_.calls.clear();
  }

  // The join fails and so does the rollback. The message keeps the original cause first and adds
  // the failed removal. br1 also stays in the fake, and the last part of this test relies on
  // finding it there.
  log_.failures = {{"EnsureMember br1 vlan5", core::Error::New("boom")},
                   {"DestroyBridge br1", core::Error::New("busy")}};
  auto got = r_.ensureNetwork(ctx_, nets["n1"]);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "joining vlan5 to bridge br1: boom (additionally, the bridge br1 this call created could not be removed: "
            "busy - it will be left behind and must be removed by hand)");

  // A bridge that was already there is never removed by the rollback.
  log_.failures = {{"EnsureMember br1 vlan5", core::Error::New("boom")}};
  log_.calls.clear();
  ASSERT_FALSE(r_.ensureNetwork(ctx_, nets["n1"]).ok());
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "DestroyBridge br1"), 0);
}

TEST_F(NetworkStep, AnUnknownMembershipWithoutErrorIsAFailure) {
  // The fake now answers the join with an unknown state and no error. The absence of an error is
  // not taken as success: the call fails and the new bridge is rolled back.
  vlan_.memberState = vlan::MembershipState::unknown;
  auto got = r_.ensureNetwork(ctx_, Network("n1", 5, "10.20.0.0/24", "br1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "joining vlan5 to bridge br1: bridge membership is unknown, not confirmed: state \"unknown\" with no error");
  EXPECT_EQ(log_.calls.back(), "DestroyBridge br1");
}

TEST_F(NetworkStep, ADeletedNetworkLosesBridgeNATAndVLANInThatOrder) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, nets));
  ASSERT_FALSE(Pass({}, Networks({})));
  EXPECT_EQ(log_.calls, (L{"DestroyBridge vanet-676b8bb8", "Flush varnel/net-n1", "DestroyVLAN vlan5"}));
  // The file is kept and rewritten with an empty object, not deleted.
  EXPECT_EQ(StateText(), "{\n  \"networks\": {}\n}");
  auto report = r_.NetworkArtifactStatus("n1");
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->present);
  // Nothing left to do on the next pass.
  ASSERT_FALSE(Pass({}, Networks({})));
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(NetworkStep, AnIdleNetworkKeepsItsArtefactsAndRecord) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, nets));
  const std::string before = StateText();
  VMPlacement deleting = VMOn("vm1", "n1");
  // A VM that is being deleted no longer uses its network, so nothing is ensured. The network is
  // still defined, so its record is not stale either and nothing is removed.
  deleting.Deleting = true;
  ASSERT_FALSE(Pass({deleting}, nets));
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(StateText(), before);
}

TEST_F(NetworkStep, CellsThatUseANetworkAreLiveVMsAndLiveVNETJails) {
  auto nets = Networks({Network("a", 1, "10.1.0.0/24"), Network("b", 2, "10.2.0.0/24"), Network("c", 3, "10.3.0.0/24")});
  // A stopped VM still counts as a user of its network; only deletion ends that.
  VMPlacement stopped = VMOn("vm1", "b");
  stopped.Stopped = true;
  JailPlacement vnet;
  vnet.ID = "j1";
  vnet.NetworkID = "a";
  vnet.VNET = true;
  JailPlacement plain = vnet;
  plain.NetworkID = "c";
  plain.VNET = false;
  // The VM on "missing" names a network that is not defined and is passed over without an error.
  // The jail without VNET does not bring up network c, so a and b remain.
  ASSERT_FALSE(Pass({stopped, VMOn("vm2", "missing")}, nets, {vnet, plain}));
  auto state = State();
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state.count("a") + state.count("b"), 2u);
  auto first = std::find_if(log_.calls.begin(), log_.calls.end(),
                            [](const std::string& c) { return c.rfind("EnsureVLAN ", 0) == 0; });
  ASSERT_NE(first, log_.calls.end());
  // The stopped VM is on b with tag 2, the VNET jail on a with tag 1. Sorting by id would have put
  // tag 1 first.
  EXPECT_EQ(*first, "EnsureVLAN 2");  // VMs first, in the order given
}

TEST_F(NetworkStep, AStaleOwnedBridgeThatADefinedNetworkStillNamesIsKept) {
  // n1 is ensured first and finds "shared" missing, so its record owns the bridge. When n2's turn
  // comes the bridge already exists.
  auto both = Networks({Network("n1", 5, "10.20.0.0/24", "shared"), Network("n2", 6, "10.21.0.0/24", "shared")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1"), VMOn("vm2", "n2")}, both));
  ASSERT_TRUE(State()["n1"].OwnBridge);

  // n1's record is stale now and owns the bridge, but n2 still names it, so only vlan5 is removed.
  // Destroying the bridge here would cut off vm2.
  ASSERT_FALSE(Pass({VMOn("vm2", "n2")}, Networks({both["n2"]})));
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "DestroyBridge shared"), 0) << core::Join(log_.calls, ", ");
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "DestroyVLAN vlan5"), 1);
  EXPECT_EQ(vlan_.interfaces.count("shared"), 1u);
  // n2 inherits the ownership, so the bridge goes with the last network on it.
  EXPECT_TRUE(State()["n2"].OwnBridge);
  ASSERT_FALSE(Pass({}, Networks({})));
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "DestroyBridge shared"), 1) << core::Join(log_.calls, ", ");
}

TEST_F(NetworkStep, AnOwnedVLANTagGoesOnlyWhenNoRecordedNetworkCarriesIt) {
  auto three = Networks({Network("n1", 5, "10.20.0.0/24"), Network("n2", 5, "10.21.0.0/24"),
                         Network("n3", 5, "10.22.0.0/24")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1"), VMOn("vm2", "n2"), VMOn("vm3", "n3")}, three));
  // Only n1's ensure created vlan5; n2's tag is the same, so merging its own record does not own it.
  EXPECT_TRUE(State()["n1"].OwnVLAN);
  EXPECT_FALSE(State()["n2"].OwnVLAN);

  // n1 goes while n3 still records tag 5: kept.
  ASSERT_FALSE(Pass({VMOn("vm3", "n3")}, Networks({three["n2"], three["n3"]})));
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "DestroyVLAN vlan5"), 0);

  // Write two stale owned records of one tag by hand: destroyed once.
  NetworkArtifactState s;
  s["x1"] = NetworkArtifact{"bx1", 9, false, true, false};
  s["x2"] = NetworkArtifact{"bx2", 9, false, true, false};
  // This replaces the whole file, so the records of n2 and n3 vanish while their interfaces remain
  // in the fake. Cleanup goes by the records alone and leaves those interfaces untouched.
  ASSERT_FALSE(saveNetworkArtifactState(r_.NetworkStatePath, s));
  ASSERT_FALSE(Pass({}, Networks({})));
  // Both records claim tag 9 but neither a bridge nor NAT, hence a single call and no
  // DestroyBridge or Flush.
  EXPECT_EQ(log_.calls, L{"DestroyVLAN vlan9"});
}

TEST_F(NetworkStep, ABridgeThisCombDidNotCreateStaysWhenItsNetworkGoes) {
  vlan_.interfaces.insert("bridge0");
  // Tag 0, an existing bridge and a gateway of its own: the record has nothing to own and no NAT,
  // so the later cleanup just drops it without a driver call.
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, Networks({Network("n1", 0, "10.20.0.0/24", "bridge0", "10.20.0.254")})));
  ASSERT_FALSE(Pass({}, Networks({})));
  EXPECT_TRUE(log_.calls.empty()) << core::Join(log_.calls, ", ");
  EXPECT_FALSE(r_.NetworkArtifactStatus("n1")->present);
}

TEST_F(NetworkStep, AFailureLeavesTheStateFileAndStaleRecordsForTheNextPass) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24", "br1"), Network("n2", 6, "10.21.0.0/24", "br2")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, nets));
  const std::string before = StateText();

  // An ensure failure: nothing cleaned up; only what the ensure was about to make is recorded (as
  // this Comb's, since it may have been made before the failure).
  log_.failures = {{"EnsureVLAN 6", core::Error::New("no uplink")}};
  // n1 is already stale in this pass, yet the calls below contain no removal: cleanup starts only
  // after the networks in use have been ensured.
  core::Error e = Pass({VMOn("vm2", "n2")}, Networks({nets["n2"]}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "ensuring network \"n2\" before cleanup: ensuring vlan interface: no uplink");
  EXPECT_EQ(log_.calls, (L{"InterfaceStatus br2", "InterfaceStatus vlan6", "EnsureVLAN 6"}));
  NetworkArtifactState claimed = State();
  // The NAT flag is false because the failure came before the NAT rule was reached, while the two
  // ownership flags were saved ahead of the calls.
  EXPECT_EQ(claimed["n2"], (NetworkArtifact{"br2", 6, true, true, false}));
  // Takes n2's claim out again, which shows that n1's record was left unchanged and limits the
  // following passes to n1.
  claimed.erase("n2");
  ASSERT_FALSE(saveNetworkArtifactState(r_.NetworkStatePath, claimed));
  EXPECT_EQ(StateText(), before);

  // A cleanup failure: the record stays, and the next pass repeats the cleanup.
  log_.failures = {{"Flush varnel/net-n1", core::Error::New("pfctl: busy")}};
  e = Pass({}, Networks({}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "flushing stale NAT for network \"n1\": pfctl: busy");
  EXPECT_EQ(StateText(), before);
  log_.failures = {{"DestroyVLAN vlan5", core::Error::New("busy")}};
  e = Pass({}, Networks({}));
  EXPECT_EQ(e.message(), "destroying stale VLAN 5 for network \"n1\": busy");
  log_.failures = {{"DestroyBridge br1", core::Error::New("busy")}};
  e = Pass({}, Networks({}));
  EXPECT_EQ(e.message(), "destroying stale bridge for network \"n1\": busy");
  log_.failures.clear();
  ASSERT_FALSE(Pass({}, Networks({})));
  // The full sequence runs again although earlier passes had completed parts of it. Removing what
  // is already gone must therefore succeed, or a half-finished cleanup could never end.
  EXPECT_EQ(log_.calls, (L{"DestroyBridge br1", "Flush varnel/net-n1", "DestroyVLAN vlan5"}));
}

// What a pass made before a later network failed is this Comb's all the same: the next pass finds
// the bridge present, and only the record says it goes with its network.
TEST_F(NetworkStep, WhatAFailedPassMadeIsRecordedAsThisCombs) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24", "br1"), Network("n2", 6, "10.21.0.0/24", "br2")});
  // n1 comes first and is built completely; the pass then stops at n2's VLAN interface.
  log_.failures = {{"EnsureVLAN 6", core::Error::New("no uplink")}};
  core::Error e = Pass({VMOn("vm1", "n1"), VMOn("vm2", "n2")}, nets);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "ensuring network \"n2\" before cleanup: ensuring vlan interface: no uplink");
  NetworkArtifactState state = State();
  ASSERT_EQ(state.count("n1"), 1u);
  EXPECT_TRUE(state["n1"].OwnBridge && state["n1"].OwnVLAN);
  // n2's were recorded before its ensure, which failed before making them.
  EXPECT_EQ(state["n2"], (NetworkArtifact{"br2", 6, true, true, false}));

  log_.failures.clear();
  ASSERT_FALSE(Pass({VMOn("vm2", "n2")}, Networks({nets["n2"]})));
  // There is no InterfaceStatus before it: n2's record already claims both interfaces, so their
  // presence need not be looked up again.
  EXPECT_EQ(log_.calls.front(), "EnsureVLAN 6");
  EXPECT_NE(std::find(log_.calls.begin(), log_.calls.end(), "DestroyBridge br1"), log_.calls.end());
  EXPECT_NE(std::find(log_.calls.begin(), log_.calls.end(), "DestroyVLAN vlan5"), log_.calls.end());
}

TEST_F(NetworkStep, UplinkBridgedNetworksUseTheNodesBridgeOnlyWithTheOptIn) {
  v1::NetworkDefinition n = Network("up", 0, "192.168.1.0/24");
  n.set_uplink_bridged(true);
  // Reduces a result to one string, "ok" or the error message, so the checks below read as a
  // sequence in which each setting clears one refusal and uncovers the next.
  auto message = [&] {
    auto got = r_.ensureNetwork(ctx_, n);
    return got.ok() ? std::string("ok") : got.error().message();
  };
  EXPECT_EQ(message(),
            "network \"up\" is uplink_bridged but this node has not opted in via -allow-uplink-bridging (ADR-0101) - "
            "refusing to attach any VM tap to this node's own management bridge");
  r_.UplinkBridgingEnabled = true;
  EXPECT_EQ(message(), "network \"up\" is uplink_bridged but this node has no -bhyve-bridge configured");
  r_.Bridge = "bridge0";
  EXPECT_EQ(message(), "network \"up\" is uplink_bridged but this node's configured bridge \"bridge0\" does not exist");
  // bridge0 is still missing here, but a lookup that fails is reported as its own error and not as
  // a missing bridge.
  log_.failures = {{"InterfaceStatus bridge0", core::Error::New("ifconfig: boom")}};
  EXPECT_EQ(message(), "checking uplink bridge \"bridge0\": ifconfig: boom");
  log_.failures.clear();
  vlan_.interfaces.insert("bridge0");
  EXPECT_EQ(message(), "ok");

  log_.calls.clear();
  ASSERT_FALSE(Pass({VMOn("vm1", "up")}, Networks({n})));
  EXPECT_EQ(State()["up"], (NetworkArtifact{"bridge0", 0, false, false, false}));
  // A single lookup: the node's own bridge gets no member, address or NAT rule from this step. The
  // record owns nothing, so the network's removal below makes no driver call.
  EXPECT_EQ(log_.calls, L{"InterfaceStatus bridge0"});
  ASSERT_FALSE(Pass({}, Networks({})));
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(NetworkStep, WithoutAVLANDriverOrStatePathNothingHappens) {
  // Without a VLAN driver, or without a state path, the step succeeds and does nothing; it neither
  // calls a driver nor creates the "db" directory.
  r_.VLAN = nullptr;
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, Networks({Network("n1", 5, "10.20.0.0/24")})));
  r_.VLAN = &vlan_;
  r_.NetworkStatePath.clear();
  ASSERT_FALSE(Pass({VMOn("vm1", "n1")}, Networks({Network("n1", 5, "10.20.0.0/24")})));
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/db"));
  auto report = r_.NetworkArtifactStatus("n1");
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->present);
}

TEST_F(NetworkStep, ABrokenStateFileStopsTheStepAndTheStatusUntilRepaired) {
  // No save has run yet, so the directory has to be made by hand before the broken file can be put
  // there.
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  ASSERT_FALSE(core::WriteFileAtomic(r_.NetworkStatePath, "{\"networks\": [", 0644));
  core::Error e = Pass({VMOn("vm1", "n1")}, Networks({Network("n1", 5, "10.20.0.0/24")}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(core::StartsWith(e.message(), "parsing network artifact state: ")) << e.message();
  // The file is read before the first driver call. Carrying on as if it were empty would lose
  // track of which interfaces this Comb owns.
  EXPECT_TRUE(log_.calls.empty());
  auto report = r_.NetworkArtifactStatus("n1");
  ASSERT_FALSE(report.ok());
  EXPECT_TRUE(core::StartsWith(report.error().message(), "parsing network artifact state: "));
}

TEST(NetworkArtifactStateFile, LoadsWhatAnOrdinaryReaderWould) {
  const std::string dir = core::testutil::TempDir("netstate-load");
  const std::string path = dir + "/network-artifacts.json";
  struct Case {
    std::string text;  // empty: no file
    // Compared only when ok is true.
    size_t records;
    bool ok;
  };
  // An empty record {} still counts as one. Refused are a negative tag, a string where a boolean
  // belongs, an array in place of either object, and text after the closing brace.
  const Case cases[] = {
      {"", 0, true},
      {" \n\t", 0, true},
      {"null", 0, true},
      {"{}", 0, true},
      {"{\"networks\": null}", 0, true},
      {"{\"networks\": {\"n1\": {\"bridge\": \"b\", \"extra\": 1}}, \"other\": [1]}", 1, true},
      {"{\"networks\": {\"n1\": {}}}", 1, true},
      {"{\"networks\": {\"n1\": {\"vlan_id\": -1}}}", 0, false},
      {"{\"networks\": {\"n1\": {\"own_bridge\": \"yes\"}}}", 0, false},
      {"{\"networks\": []}", 0, false},
      {"[1]", 0, false},
      {"{\"networks\": {}} trailing", 0, false},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous round, so that a case with empty text really runs without
    // one. Removing a file that does not exist is no error here.
    std::filesystem::remove(path);
    if (!c.text.empty()) {
      ASSERT_FALSE(core::WriteFileAtomic(path, c.text, 0644));
    }
    auto got = loadNetworkArtifactState(path);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.records) << c.text;
    } else {
      EXPECT_TRUE(core::StartsWith(got.error().message(), "parsing network artifact state: ")) << got.error().message();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(NetworkArtifactStateFile, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  const std::string dir = core::testutil::TempDir("netstate-save");
  const std::string path = dir + "/network-artifacts.json";
  NetworkArtifactState s;
  s["n1"] = NetworkArtifact{"br1", 5, true, true, true};
  ASSERT_FALSE(saveNetworkArtifactState(path, s));
  const std::string before = *core::ReadFile(path);

  // A directory in the way of the rename.
  s["n2"] = NetworkArtifact{"br2", 6, true, true, true};
  // A plain file cannot be renamed over a directory, so the temporary file is written in full and
  // only the last step fails. The temporary lies in dir, beside "blocked", where the final listing
  // would reveal it.
  const std::string blocked = dir + "/blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((blocked + "/x").c_str(), 0755), 0);
  core::Error e = saveNetworkArtifactState(blocked, s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(core::StartsWith(e.message(), "installing network artifact state: ")) << e.message();

  // A file where the directory should be.
  e = saveNetworkArtifactState(path + "/inner.json", s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(core::StartsWith(e.message(), "creating network artifact state directory: ")) << e.message();

  // Text that is not UTF-8 cannot be a JSON string.
  NetworkArtifactState bad;
  // The byte 0xff never occurs in UTF-8. The target is the good file from above, which must
  // survive the rendering error.
  bad["n\xff"] = NetworkArtifact{};
  e = saveNetworkArtifactState(path, bad);
  ASSERT_TRUE(e);
  EXPECT_TRUE(core::StartsWith(e.message(), "rendering network artifact state: ")) << e.message();

  // Covers the three failed saves together: the old content is unchanged and nothing was added to
  // the directory but the obstacle the test put there.
  EXPECT_EQ(*core::ReadFile(path), before);
  EXPECT_EQ(core::testutil::ListDir(dir), (L{"blocked", "network-artifacts.json"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::cluster
