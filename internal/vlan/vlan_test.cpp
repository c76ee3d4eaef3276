/*
 * Runs Manager against scripted ifconfig results and a fake bridge observer, so exact command
 * lines, their order and complete error texts are checked without touching the host. A test queues
 * the expected commands with their results, calls the method, then compares the calls made and
 * looks for unused expectations. The observer shares the runner with the Manager in order to note
 * how many commands had run when it was asked. The ifconfig samples feed both the Manager tests
 * and the direct tests of the parsers.
 */
#include "internal/vlan/vlan.h"

#include <gtest/gtest.h>
#include <map>

#include "internal/core/text.h"

namespace varnel::vlan {
namespace {

using Lines = std::vector<std::string>;

// ifconfig(8) as FreeBSD 14 prints it.
constexpr char kEm0[] =
    "em0: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
    "\toptions=4e504bb<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,JUMBO_MTU,VLAN_HWCSUM,LRO,VLAN_HWFILTER>\n"
    "\tether 58:9c:fc:00:11:22\n"
    "\tinet 192.168.1.10 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n"
    "\tstatus: active\n";
// A VLAN whose parent is named on its "vlan: " line. It becomes a Bridge SVI only where the fake
// observer also lists bridge0 as a bridge.
constexpr char kVlanOnBridge0[] =
    "vlan2: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
    "\toptions=0\n"
    "\tether 58:9c:fc:00:11:22\n"
    "\tgroups: vlan\n"
    "\tvlan: 2 vlanproto: 802.1q vlanpcp: 0 parent interface: bridge0\n"
    "\tmedia: Ethernet autoselect\n"
    "\tstatus: active\n";
// The ordinary case: the parent em0 is a NIC, so EnsureMember may add this VLAN to a bridge.
constexpr char kVlanOnEm0[] =
    "vlan5: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
    "\tvlan: 5 vlanproto: 802.1q vlanpcp: 0 parent interface: em0\n";
constexpr char kVlanNoParent[] =
    "vlan7: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
    "\tvlan: 7 vlanproto: 802.1q vlanpcp: 0 parent interface: <none>\n";
constexpr char kBridgeWithAddress[] =
    "vanet-1: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
    "\tinet 10.20.0.1 netmask 0xffffff00 broadcast 10.20.0.255\n"
    "\tgroups: bridge\n";
constexpr char kBridgeOtherAddress[] =
    "vanet-1: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
    "\tinet 10.20.0.10 netmask 0xffffff00 broadcast 10.20.0.255\n";

core::ExitResult Out(std::string out) { return {0, std::move(out), ""}; }
// Carries the words that DoesNotExist looks for. The final newline is like real stderr and must be
// gone from the messages expected below.
core::ExitResult Missing(const std::string& name) { return {1, "", "ifconfig: interface " + name + " does not exist\n"}; }
// A failure that must not be mistaken for absence, as long as the text passed in lacks "does not
// exist".
core::ExitResult Fail(std::string err) { return {1, "", std::move(err)}; }

// Bridges by name; every other interface is no bridge with no members.
class FakeObserver : public BridgeObserver {
 public:
  explicit FakeObserver(core::ScriptedRunner& runner) : runner_(runner) {}
  core::Result<BridgeView> BridgeMembers(const core::Context&, std::string_view iface) override {
    // The suffix records the order of events between observer and runner: "em0@0" means em0 was
    // asked about before the first command.
    asked.push_back(std::string(iface) + "@" + std::to_string(runner_.Calls().size()));
    // A scripted error wins over an entry in bridges for the same name.
    if (auto it = errors.find(std::string(iface)); it != errors.end()) return core::Error::New(it->second);
    if (auto it = bridges.find(std::string(iface)); it != bridges.end()) return BridgeView{it->second, true};
    return BridgeView{};
  }
  std::map<std::string, Lines> bridges;
  std::map<std::string, std::string> errors;
  Lines asked;  // "<iface>@<commands run before>"

 private:
  core::ScriptedRunner& runner_;
};

// Members are constructed in the order of declaration. The runner has to come first, because the
// observer and the Manager keep references to it, and the observer has to precede the Manager.
class VLANTest : public ::testing::Test {
 protected:
  core::ScriptedRunner runner_;
  FakeObserver observer_{runner_};
  Manager m_{runner_, observer_, "em0"};
  core::Context ctx_;
};

TEST_F(VLANTest, EnsureVLANProbesTheUplinkFirstThenCreatesTagsAndRaises) {
  // The missing interface is what makes EnsureVLAN go on to create; the three expectations after
  // it give no result and stand for success.
  runner_.Expect({"ifconfig", "vlan5"}, Missing("vlan5"));
  runner_.Expect({"ifconfig", "vlan5", "create"});
  runner_.Expect({"ifconfig", "vlan5", "vlan", "5", "vlandev", "em0"});
  runner_.Expect({"ifconfig", "vlan5", "up"});
  auto r = m_.EnsureVLAN(ctx_, 5);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "vlan5");
  EXPECT_TRUE(r->created);
  EXPECT_EQ(runner_.CallLines(),
            (Lines{"ifconfig vlan5", "ifconfig vlan5 create", "ifconfig vlan5 vlan 5 vlandev em0", "ifconfig vlan5 up"}));
  // Asked once, with no command run yet: the uplink is judged before vlan5 is even probed.
  EXPECT_EQ(observer_.asked, Lines{"em0@0"});
}

TEST_F(VLANTest, EnsureVLANOfZeroIsTheUplinkAndAnExistingOneIsTakenAsItIs) {
  EXPECT_EQ(m_.EnsureVLAN(ctx_, 0)->name, "em0");
  m_.Uplink = "";
  // With no uplink, VLAN 0 still succeeds and gives an empty name, while VLAN 5 is refused below.
  // This fixes the order of the two checks in EnsureVLAN.
  auto zero = m_.EnsureVLAN(ctx_, 0);
  EXPECT_EQ(zero->name, "");
  EXPECT_FALSE(zero->created);
  EXPECT_EQ(m_.EnsureVLAN(ctx_, 5).error().message(), "vlan: EnsureVLAN(5): no uplink interface configured");
  // Neither VLAN 0 nor the missing uplink is a reason to consult the observer.
  EXPECT_TRUE(observer_.asked.empty());
  m_.Uplink = "em0";
  runner_.Expect({"ifconfig", "vlan5"}, Out(kVlanOnEm0));
  auto r = m_.EnsureVLAN(ctx_, 5);
  EXPECT_EQ(r->name, "vlan5");
  EXPECT_FALSE(r->created);
  // An existing vlan5 costs the presence probe and nothing more: no create, no tagging, no up.
  EXPECT_EQ(runner_.CallLines(), Lines{"ifconfig vlan5"});
  EXPECT_EQ(observer_.asked, Lines{"em0@0"});
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and in
  // the tests below.
  EXPECT_FALSE(m_.DestroyVLAN(ctx_, 0));
  // The count is still the one probe from EnsureVLAN, so destroying VLAN 0 ran no command.
  EXPECT_EQ(runner_.Calls().size(), 1u);
}

TEST_F(VLANTest, EnsureVLANRefusesABridgeUplinkWithoutAnyCommand) {
  observer_.bridges["bridge0"] = {"em0"};
  m_.Uplink = "bridge0";
  auto r = m_.EnsureVLAN(ctx_, 5);
  ASSERT_FALSE(r.ok());
  // Callers can recognise the refusal by its cause and need not compare the long text.
  EXPECT_TRUE(core::Is(r.error(), ErrBridgeSVI()));
  EXPECT_EQ(r.error().message(), ErrBridgeSVI().message() +
                                     ": the configured uplink \"bridge0\" is a bridge, so tagging VLAN 5 onto it would "
                                     "create a Bridge SVI." + std::string(bridgeSVIAdvice));
  // Not even the presence probe of vlan5 may run once the uplink is known to be a bridge.
  EXPECT_TRUE(runner_.Calls().empty());
  // The text contains "does not exist", yet it comes from the observer and concerns the uplink. It
  // must end in a refusal and not be read as "no bridge, go ahead".
  observer_.errors["em1"] = "ifconfig em1: ifconfig: interface em1 does not exist";
  m_.Uplink = "em1";
  EXPECT_EQ(m_.EnsureVLAN(ctx_, 5).error().message(),
            "vlan: EnsureVLAN(5): cannot determine whether the configured uplink \"em1\" is a bridge, so refusing to "
            "tag a VLAN onto it: reading the configured uplink \"em1\": ifconfig em1: ifconfig: interface em1 does not "
            "exist");
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(VLANTest, ATaggingFailureDestroysTheNewInterfaceAndARaiseFailureLeavesIt) {
  runner_.Expect({"ifconfig", "vlan5"}, Missing("vlan5"));
  runner_.Expect({"ifconfig", "vlan5", "create"});
  runner_.Expect({"ifconfig", "vlan5", "vlan", "5", "vlandev", "em0"}, Fail("ifconfig: SIOCSETVLAN: File exists\n"));
  // The clean-up fails as well, and the caller must still receive the tagging error, not this one.
  runner_.Expect({"ifconfig", "vlan5", "destroy"}, Fail("ifconfig: whatever"));
  EXPECT_EQ(m_.EnsureVLAN(ctx_, 5).error().message(),
            "vlan: tagging vlan5 onto em0: ifconfig vlan5 vlan 5 vlandev em0: ifconfig: SIOCSETVLAN: File exists");
  // The destroy was scripted, so nothing left unused proves that it was attempted.
  EXPECT_TRUE(runner_.Unused().empty());

  // A fresh runner lets the call count below cover vlan6 alone.
  core::ScriptedRunner runner;
  Manager m(runner, observer_, "em0");
  runner.Expect({"ifconfig", "vlan6"}, Missing("vlan6"));
  runner.Expect({"ifconfig", "vlan6", "create"});
  runner.Expect({"ifconfig", "vlan6", "vlan", "6", "vlandev", "em0"});
  runner.Expect({"ifconfig", "vlan6", "up"}, Fail("ifconfig: SIOCSIFFLAGS: Device not configured"));
  EXPECT_EQ(m.EnsureVLAN(ctx_, 6).error().message(),
            "vlan: bringing up vlan6: ifconfig vlan6 up: ifconfig: SIOCSIFFLAGS: Device not configured");
  // Probe, create, tag and up make four; a fifth call would be a destroy, which belongs to the
  // tagging failure only.
  EXPECT_EQ(runner.Calls().size(), 4u);  // no destroy

  core::ScriptedRunner probe;
  Manager p(probe, observer_, "em0");
  // The probe fails without saying that the interface is missing, so EnsureVLAN has to stop. No
  // create is scripted for vlan7.
  probe.Expect({"ifconfig", "vlan7"}, Fail("ifconfig: ioctl (SIOCGIFINDEX): Permission denied"));
  EXPECT_EQ(p.EnsureVLAN(ctx_, 7).error().message(),
            "vlan: checking vlan7: ifconfig vlan7: ifconfig: ioctl (SIOCGIFINDEX): Permission denied");
  probe.Expect({"ifconfig", "vlan8"}, Missing("vlan8"));
  probe.Expect({"ifconfig", "vlan8", "create"}, Fail("ifconfig: SIOCIFCREATE2: File exists"));
  EXPECT_EQ(p.EnsureVLAN(ctx_, 8).error().message(),
            "vlan: creating vlan8: ifconfig vlan8 create: ifconfig: SIOCIFCREATE2: File exists");
}

TEST_F(VLANTest, NamesThatCouldBeOptionsNeverReachIfconfig) {
  // The first three are rejected by checkName itself: two begin with "-" and one is empty. The
  // others reach pf::validateInterface: a name with a blank, one of sixteen letters, the word
  // "any" and one with a semicolon.
  for (std::string bad : {"-a", "-", "", "em0 up", "abcdefghijklmnop", "any", "br;x"}) {
    std::string want = "vlan: invalid interface name " + core::Quote(bad);
    EXPECT_EQ(m_.InterfaceStatus(ctx_, bad).error().message(), want);
    EXPECT_EQ(m_.EnsureBridge(ctx_, bad).error().message(), want);
    // The subnet is valid, so the error can only come from the name.
    EXPECT_EQ(m_.EnsureBridgeAddress(ctx_, bad, "10.20.0.0/24").message(), want);
    EXPECT_EQ(m_.EnsureEpair(ctx_, bad).error().message(), want);
    // The two arguments are tried separately, each beside a valid partner, because EnsureMember
    // checks the bridge and the interface one after the other.
    EXPECT_EQ(m_.EnsureMember(ctx_, bad, "tap0").error.message(), want);
    EXPECT_EQ(m_.EnsureMember(ctx_, "vanet-1", bad).error.message(), want);
    EXPECT_EQ(m_.DestroyBridge(ctx_, bad).message(), want);
    // An empty name is left out because DestroyEpair treats it as nothing to do and returns no
    // error.
    if (!bad.empty()) {
      EXPECT_EQ(m_.DestroyEpair(ctx_, bad).message(), want);
    }
    m_.Uplink = bad;
    // An empty uplink is left out because EnsureVLAN answers it earlier, with its own "no uplink
    // interface configured" message.
    if (!bad.empty()) {
      EXPECT_EQ(m_.EnsureVLAN(ctx_, 5).error().message(), want);
    }
    // Restored so that the next round starts with a valid uplink.
    m_.Uplink = "em0";
  }
  EXPECT_TRUE(runner_.Calls().empty());
  // The observer runs ifconfig too in production, so bad names must not reach it either.
  EXPECT_TRUE(observer_.asked.empty());
}

TEST_F(VLANTest, EnsureBridgeBringsTheBridgeUpUnlessItIsUp) {
  runner_.Expect({"ifconfig", "vanet-1"}, Out(kBridgeWithAddress));
  EXPECT_FALSE(*m_.EnsureBridge(ctx_, "vanet-1"));
  EXPECT_EQ(runner_.Calls().size(), 1u);  // up already: nothing changes
  // The bridge is present but down. Bringing it up is a change, yet the result stays false because
  // the bridge was not created.
  runner_.Expect({"ifconfig", "vanet-1"}, Out("vanet-1: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"));
  runner_.Expect({"ifconfig", "vanet-1", "up"});
  EXPECT_FALSE(*m_.EnsureBridge(ctx_, "vanet-1"));
  // An absent bridge takes three commands, and true tells the caller that this call made it.
  runner_.Expect({"ifconfig", "vanet-2"}, Missing("vanet-2"));
  runner_.Expect({"ifconfig", "bridge", "create", "name", "vanet-2"}, Out("vanet-2\n"));
  runner_.Expect({"ifconfig", "vanet-2", "up"});
  EXPECT_TRUE(*m_.EnsureBridge(ctx_, "vanet-2"));
  runner_.Expect({"ifconfig", "vanet-3"}, Missing("vanet-3"));
  runner_.Expect({"ifconfig", "bridge", "create", "name", "vanet-3"}, Fail("ifconfig: SIOCIFCREATE2: Invalid argument"));
  EXPECT_EQ(m_.EnsureBridge(ctx_, "vanet-3").error().message(),
            "vlan: creating bridge vanet-3: ifconfig bridge create name vanet-3: ifconfig: SIOCIFCREATE2: Invalid "
            "argument");
  // A successful probe counts as present even with no output. Without a flag list isUp is false,
  // so "up" must follow.
  runner_.Expect({"ifconfig", "vanet-4"}, Out(""));
  // With empty stderr the message falls back to the exit status, as the expected text shows.
  runner_.Expect({"ifconfig", "vanet-4", "up"}, Fail(""));
  EXPECT_EQ(m_.EnsureBridge(ctx_, "vanet-4").error().message(),
            "vlan: bringing up bridge vanet-4: ifconfig vanet-4 up: exit status 1");
  EXPECT_TRUE(runner_.Unused().empty());
}

TEST_F(VLANTest, EnsureBridgeAddressNeedsTheGatewayFollowedByABlank) {
  runner_.Expect({"ifconfig", "vanet-1"}, Out(kBridgeWithAddress));
  EXPECT_FALSE(m_.EnsureBridgeAddress(ctx_, "vanet-1", "10.20.0.77/24"));
  runner_.Expect({"ifconfig", "vanet-1"}, Out(kBridgeOtherAddress));
  runner_.Expect({"ifconfig", "vanet-1", "inet", "10.20.0.1/24"});
  EXPECT_FALSE(m_.EnsureBridgeAddress(ctx_, "vanet-1", "10.20.0.0/24"));
  runner_.Expect({"ifconfig", "vanet-1"}, Out(kBridgeOtherAddress));
  runner_.Expect({"ifconfig", "vanet-1", "inet", "10.20.0.1/24"}, Fail("ifconfig: ioctl (SIOCAIFADDR): File exists"));
  EXPECT_EQ(m_.EnsureBridgeAddress(ctx_, "vanet-1", "10.20.0.0/24").message(),
            "vlan: assigning 10.20.0.1/24 to bridge vanet-1: ifconfig vanet-1 inet 10.20.0.1/24: ifconfig: ioctl "
            "(SIOCAIFADDR): File exists");
  // A missing bridge is an error for this method, unlike for EnsureBridge, since there is nothing
  // to put an address on.
  runner_.Expect({"ifconfig", "vanet-9"}, Missing("vanet-9"));
  EXPECT_EQ(m_.EnsureBridgeAddress(ctx_, "vanet-9", "10.20.0.0/24").message(),
            "vlan: checking bridge vanet-9 address: ifconfig vanet-9: ifconfig: interface vanet-9 does not exist");
  // No probe is scripted: the subnet is refused before the bridge is looked at.
  EXPECT_EQ(m_.EnsureBridgeAddress(ctx_, "vanet-1", "fd00::/64").message(), "vlan: subnet \"fd00::/64\" is not IPv4");
  EXPECT_TRUE(runner_.Unused().empty());
}

TEST(GatewayCIDR, IsTheFirstHostOfTheNetwork) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"10.20.0.0/24", "10.20.0.1/24", "10.20.0.1"},
      {"10.20.0.77/24", "10.20.0.1/24", "10.20.0.1"},
      {"192.168.4.8/30", "192.168.4.9/30", "192.168.4.9"},
      {"10.0.0.0/31", "10.0.0.1/31", "10.0.0.1"},
      {"172.16.0.0/12", "172.16.0.1/12", "172.16.0.1"},
  };
  for (const auto& [subnet, cidr, gw] : cases) {
    auto r = gatewayCIDR(subnet);
    ASSERT_TRUE(r.ok()) << subnet;
    EXPECT_EQ(r->first, cidr);
    EXPECT_EQ(r->second, gw);
  }
  // An address without a prefix length is rejected and not taken as a single host.
  EXPECT_EQ(gatewayCIDR("10.20.0.0").error().message(),
            "vlan: invalid subnet \"10.20.0.0\": invalid CIDR address: 10.20.0.0");
  EXPECT_EQ(gatewayCIDR("fd00::/64").error().message(), "vlan: subnet \"fd00::/64\" is not IPv4");
}

TEST_F(VLANTest, EnsureEpairJoinsTheHostEndAndDestroysThePairOnEveryLaterFailure) {
  // The newline has to be trimmed, or the name would not end in "a" and the pair would be refused.
  runner_.Expect({"ifconfig", "epair", "create"}, Out("epair3a\n"));
  runner_.Expect({"ifconfig", "epair3a", "up"});
  // This probe belongs to EnsureMember, which checks that the host end is no VLAN before it runs
  // addm.
  runner_.Expect({"ifconfig", "epair3a"}, Out("epair3a: flags=8843<UP> metric 0 mtu 1500\n\tgroups: epair\n"));
  runner_.Expect({"ifconfig", "vanet-1", "addm", "epair3a"});
  auto ends = m_.EnsureEpair(ctx_, "vanet-1");
  ASSERT_TRUE(ends.ok()) << ends.error().message();
  EXPECT_EQ(ends->host, "epair3a");
  EXPECT_EQ(ends->jail, "epair3b");
  EXPECT_TRUE(runner_.Unused().empty());

  // The script lists the commands of one call with their results, and want is the complete error
  // text.
  struct Case {
    std::vector<std::pair<Lines, core::ExitResult>> script;
    std::string want;
  };
  // The cases follow EnsureEpair from its first step to its last. Output "epair4" is a usable name
  // and is destroyed, while empty output or a failed create leaves nothing to destroy. From
  // "epair5a" on, each script ends with a destroy. In the last one the interface claims vanet-1 as
  // its parent; EnsureMember returns that without an error, so EnsureEpair's own check of the
  // state has to refuse it.
  const std::vector<Case> cases = {
      {{{{"ifconfig", "epair", "create"}, Out("epair4\n")}, {{"ifconfig", "epair4", "destroy"}, {}}},
       "vlan: unexpected epair create output \"epair4\""},
      {{{{"ifconfig", "epair", "create"}, Out("")}}, "vlan: unexpected epair create output \"\""},
      {{{{"ifconfig", "epair", "create"}, Fail("ifconfig: SIOCIFCREATE2: Invalid argument")}},
       "vlan: creating epair: ifconfig epair create: ifconfig: SIOCIFCREATE2: Invalid argument"},
      {{{{"ifconfig", "epair", "create"}, Out("epair5a")},
        {{"ifconfig", "epair5a", "up"}, Fail("ifconfig: SIOCSIFFLAGS: Invalid argument")},
        {{"ifconfig", "epair5a", "destroy"}, {}}},
       "vlan: bringing up epair5a: ifconfig epair5a up: ifconfig: SIOCSIFFLAGS: Invalid argument"},
      {{{{"ifconfig", "epair", "create"}, Out("epair6a")},
        {{"ifconfig", "epair6a", "up"}, {}},
        {{"ifconfig", "epair6a"}, Out("epair6a: flags=8843<UP> metric 0 mtu 1500\n")},
        {{"ifconfig", "vanet-1", "addm", "epair6a"}, Fail("ifconfig: BRDGADD epair6a: Device busy")},
        {{"ifconfig", "epair6a", "destroy"}, {}}},
       "vlan: adding epair6a to bridge vanet-1: ifconfig vanet-1 addm epair6a: ifconfig: BRDGADD epair6a: Device busy"},
      {{{{"ifconfig", "epair", "create"}, Out("epair7a")},
        {{"ifconfig", "epair7a", "up"}, {}},
        {{"ifconfig", "epair7a"}, Out("epair7a: flags=8843<UP>\n\tvlan: 0 parent interface: vanet-1\n")},
        {{"ifconfig", "epair7a", "destroy"}, {}}},
       "vlan: epair7a was reported as a Bridge SVI on vanet-1, which cannot happen for an epair(4) end and will not "
       "be treated as joined to bridge vanet-1"},
  };
  observer_.bridges["vanet-1"] = {};
  for (const auto& c : cases) {
    core::ScriptedRunner runner;
    FakeObserver observer(runner);
    observer.bridges["vanet-1"] = {};
    Manager m(runner, observer, "em0");
    for (const auto& [argv, res] : c.script) runner.Expect(argv, res);
    EXPECT_EQ(m.EnsureEpair(ctx_, "vanet-1").error().message(), c.want);
    // An expectation left over means that a step, often the closing destroy, did not run.
    EXPECT_TRUE(runner.Unused().empty()) << c.want << ": " << core::Join(runner.Unused(), ", ");
    // The count catches the opposite case, a command beyond the script.
    EXPECT_EQ(runner.Calls().size(), c.script.size()) << c.want;
  }
}

TEST_F(VLANTest, EnsureMemberDecidesFromMembersAndTheInterfacesOwnState) {
  // An empty ifconfig_out means that the interface's own state is not expected to be read; addm
  // tells whether the add command must run.
  struct Case {
    std::string name, iface, uplink, ifconfig_out;
    MembershipState state;
    std::string parent, error;
    bool addm;
  };
  // The complete refusal for vlan2, made of the sentinel's text, the two bridges and the advice.
  const std::string svi_refusal = ErrBridgeSVI().message() + ": vlan2 is a Bridge SVI on bridge0, so it cannot be added "
                                                             "to vanet-1." + std::string(bridgeSVIAdvice);
  // The first two rows are members already, so nothing is probed, not even for the VLAN among
  // them. The next four are decided by the interface's own output: no VLAN, a NIC as parent,
  // another bridge, and the target bridge itself. The three vlan7 rows have no parent and differ
  // in the uplink alone, which gives a refusal, an add and an error. The last row has an empty
  // "Parent name:" line before the filled one.
  const std::vector<Case> cases = {
      {"member already", "tap0", "em0", "", MembershipState::present, "", "", false},
      {"SVI already a member", "vlan4", "em0", "", MembershipState::present, "", "", false},
      {"plain interface", "tap1", "em0", "tap1: flags=8802<BROADCAST> metric 0\n\tgroups: tap\n", MembershipState::added,
       "", "", true},
      {"VLAN on a NIC", "vlan5", "em0", kVlanOnEm0, MembershipState::added, "", "", true},
      {"VLAN on another bridge", "vlan2", "em0", kVlanOnBridge0, MembershipState::bridge_svi, "bridge0", svi_refusal,
       false},
      {"VLAN on the bridge itself", "vlan3", "em0", "vlan3: flags=0\n\tvlan: 3 parent interface: vanet-1\n",
       MembershipState::bridge_svi, "vanet-1", "", false},
      {"no parent, bridge uplink", "vlan7", "bridge0", kVlanNoParent, MembershipState::bridge_svi, "bridge0",
       ErrBridgeSVI().message() + ": vlan7 is a Bridge SVI on bridge0, so it cannot be added to vanet-1." +
           std::string(bridgeSVIAdvice),
       false},
      {"no parent, NIC uplink", "vlan7", "em0", kVlanNoParent, MembershipState::added, "", "", true},
      {"no parent, no uplink", "vlan7", "", kVlanNoParent, MembershipState::unknown, "",
       "determining whether vlan7 can be added to bridge vanet-1: ifconfig(8) did not report a parent for \"vlan7\" "
       "and this Manager has no configured uplink to fall back on",
       false},
      {"empty Parent name line skipped", "vlan9", "em0",
       "vlan9: flags=0\n\tvlan: 9\n\tParent name:   \n\tParent name: bridge0\n", MembershipState::bridge_svi, "bridge0",
       ErrBridgeSVI().message() + ": vlan9 is a Bridge SVI on bridge0, so it cannot be added to vanet-1." +
           std::string(bridgeSVIAdvice),
       false},
  };
  for (const auto& c : cases) {
    core::ScriptedRunner runner;
    FakeObserver observer(runner);
    // The target bridge and bridge0 are the two bridges here; em0 is not listed as one, so a VLAN
    // on it is ordinary.
    observer.bridges["vanet-1"] = {"tap0", "vlan4"};
    observer.bridges["bridge0"] = {"em0"};
    Manager m(runner, observer, c.uplink);
    if (!c.ifconfig_out.empty()) runner.Expect({"ifconfig", c.iface}, Out(c.ifconfig_out));
    if (c.addm) runner.Expect({"ifconfig", "vanet-1", "addm", c.iface});
    MemberResult r = m.EnsureMember(ctx_, "vanet-1", c.iface);
    EXPECT_EQ(r.membership.Bridge, "vanet-1") << c.name;
    EXPECT_EQ(r.membership.Iface, c.iface) << c.name;
    EXPECT_EQ(String(r.membership.State), String(c.state)) << c.name;
    EXPECT_EQ(r.membership.SVIParent, c.parent) << c.name;
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), c.error) << c.name;
    // A VLAN on the target bridge itself has the same state but no error, so the cause is checked
    // for actual refusals only.
    if (c.state == MembershipState::bridge_svi && !c.error.empty()) {
      EXPECT_TRUE(core::Is(r.error, ErrBridgeSVI()));
    }
    EXPECT_TRUE(runner.Unused().empty()) << c.name;
    // Where no add is expected, this searches all commands that ran, so an addm with different
    // arguments would be noticed as well.
    for (const auto& line : runner.CallLines()) {
      if (!c.addm) {
      EXPECT_EQ(line.find("addm"), std::string::npos) << c.name;
    }
    }
  }
}

TEST_F(VLANTest, EnsureMemberWrapsObserverAndCommandFailures) {
  // The first question, who the bridge's members are, already fails. The state must stay unknown,
  // since "not a member" was never established.
  observer_.errors["vanet-1"] = "ifconfig vanet-1: exit status 1";
  auto r = m_.EnsureMember(ctx_, "vanet-1", "tap0");
  EXPECT_EQ(r.error.message(), "reading bridge vanet-1's members to check tap0: ifconfig vanet-1: exit status 1");
  EXPECT_EQ(r.membership.State, MembershipState::unknown);
  observer_.errors.clear();
  observer_.bridges["vanet-1"] = {};
  // Now the members can be read, but the parent of vlan2 cannot. An unreadable parent must stop
  // the add, not pass for an ordinary NIC.
  observer_.errors["bridge0"] = "netif: no block";
  runner_.Expect({"ifconfig", "vlan2"}, Out(kVlanOnBridge0));
  EXPECT_EQ(m_.EnsureMember(ctx_, "vanet-1", "vlan2").error.message(),
            "determining whether vlan2 can be added to bridge vanet-1: reading \"vlan2\"'s parent \"bridge0\" to tell "
            "an SVI from an ordinary VLAN: netif: no block");
  // "does not exist" is no special case here: an interface that is absent cannot be joined, so the
  // probe's failure is returned.
  runner_.Expect({"ifconfig", "tap9"}, Missing("tap9"));
  EXPECT_EQ(m_.EnsureMember(ctx_, "vanet-1", "tap9").error.message(),
            "determining whether tap9 can be added to bridge vanet-1: reading \"tap9\"'s own interface state: ifconfig "
            "tap9: ifconfig: interface tap9 does not exist");
}

TEST_F(VLANTest, DestroysCountAMissingInterfaceAsGone) {
  // Each of the three destroys meets an interface that is already gone and must report success,
  // which makes a repeated clean-up harmless.
  runner_.Expect({"ifconfig", "epair3a", "destroy"}, Missing("epair3a"));
  runner_.Expect({"ifconfig", "vanet-1", "destroy"}, Missing("vanet-1"));
  runner_.Expect({"ifconfig", "vlan5", "destroy"}, Missing("vlan5"));
  EXPECT_FALSE(m_.DestroyEpair(ctx_, "epair3a"));
  EXPECT_FALSE(m_.DestroyBridge(ctx_, "vanet-1"));
  EXPECT_FALSE(m_.DestroyVLAN(ctx_, 5));
  EXPECT_FALSE(m_.DestroyEpair(ctx_, ""));
  // The same three commands now fail for another reason, and each method has to return the failure
  // under its own prefix.
  runner_.Expect({"ifconfig", "epair3a", "destroy"}, Fail("ifconfig: SIOCIFDESTROY: Device busy"));
  runner_.Expect({"ifconfig", "vanet-1", "destroy"}, Fail("ifconfig: SIOCIFDESTROY: Device busy"));
  runner_.Expect({"ifconfig", "vlan5", "destroy"}, Fail("ifconfig: SIOCIFDESTROY: Device busy"));
  EXPECT_EQ(m_.DestroyEpair(ctx_, "epair3a").message(),
            "vlan: destroying epair epair3a: ifconfig epair3a destroy: ifconfig: SIOCIFDESTROY: Device busy");
  EXPECT_EQ(m_.DestroyBridge(ctx_, "vanet-1").message(),
            "vlan: destroying bridge vanet-1: ifconfig vanet-1 destroy: ifconfig: SIOCIFDESTROY: Device busy");
  EXPECT_EQ(m_.DestroyVLAN(ctx_, 5).message(),
            "vlan: destroying vlan5: ifconfig vlan5 destroy: ifconfig: SIOCIFDESTROY: Device busy");
  // Three runs on missing interfaces and three that failed make six; the empty epair name added
  // none.
  EXPECT_EQ(runner_.Calls().size(), 6u);
}

TEST_F(VLANTest, InterfaceStatusReadsTheUpFlag) {
  runner_.Expect({"ifconfig", "em0"}, Out(kEm0));
  runner_.Expect({"ifconfig", "vlan7"}, Out(kVlanNoParent));
  runner_.Expect({"ifconfig", "vanet-9"}, Missing("vanet-9"));
  // A failure that says nothing about existence is returned as ifconfig gave it; the expected text
  // below has no "vlan:" prefix.
  runner_.Expect({"ifconfig", "em1"}, Fail("ifconfig: socket: Protocol not supported"));
  auto em0 = m_.InterfaceStatus(ctx_, "em0");
  EXPECT_TRUE(em0->exists);
  EXPECT_TRUE(em0->up);
  auto down = m_.InterfaceStatus(ctx_, "vlan7");
  // Existing and being up are separate answers: this sample has flags, but UP is not among them.
  EXPECT_TRUE(down->exists);
  EXPECT_FALSE(down->up);
  auto missing = m_.InterfaceStatus(ctx_, "vanet-9");
  EXPECT_FALSE(missing->exists);
  EXPECT_FALSE(missing->up);
  EXPECT_EQ(m_.InterfaceStatus(ctx_, "em1").error().message(), "ifconfig em1: ifconfig: socket: Protocol not supported");
}

TEST(Parsers, ReadFreeBSDsBlocks) {
  EXPECT_TRUE(isUp(kEm0));
  EXPECT_TRUE(isUp("vlan5: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500"));
  // "UP" on the second line does not count, because the flags are on the first.
  EXPECT_FALSE(isUp("vlan5: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n\tstatus: <UP>"));
  EXPECT_FALSE(isUp("vlan5: flags=8843 UP"));
  // The brackets are in reverse order, which must give false and not a broken substring.
  EXPECT_FALSE(isUp("vlan5: flags=8843>UP<"));
  // The comparison is exact: neither lower case "up" nor " UP " with blanks around it is the flag.
  EXPECT_FALSE(isUp("x: flags=1<up, UP >"));
  EXPECT_TRUE(isVLANInterface(kVlanOnEm0));
  EXPECT_FALSE(isVLANInterface(kEm0));
  // Without the blank after the colon the line is not taken for a VLAN's.
  EXPECT_FALSE(isVLANInterface("x: flags=0\n\tvlan:5\n"));
  EXPECT_EQ(vlanParentName(kVlanOnBridge0), "bridge0");
  EXPECT_EQ(vlanParentName(kVlanNoParent), "");
  // Both forms are present with different values, and "Parent name:" takes precedence.
  EXPECT_EQ(vlanParentName("x\n\tParent name: em1\n\tvlan: 5 parent interface: em0\n"), "em1");
  // An empty "Parent name:" does not hide the other form, so the answer is em0.
  EXPECT_EQ(vlanParentName("x\n\tParent name:\n\tvlan: 5 parent interface: em0\n"), "em0");
  EXPECT_EQ(String(MembershipState::bridge_svi), "bridge_svi");
  EXPECT_EQ(String(MembershipState::unknown), "unknown");
  // The value lies outside the enumerators, so String has to show the number.
  EXPECT_EQ(String(static_cast<MembershipState>(7)), "MembershipState(7)");
}

}  // namespace
}  // namespace varnel::vlan
