// Rows 16 to 22: the bridge probe fault by fault and the network fix on the simulated ifconfig
// and sysrc, the HAST release floor on uname fixtures, the token and the PAM file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/text.h"
#include "internal/install/install_testing.h"
#include "internal/install/rows.h"
#include "sim/tools/host.h"
#include "sim/tools/sim_runner.h"
#include "sim/tools/tooltest.h"

namespace varnel::install {
namespace {

using core::ScriptedRunner;
const core::Context kCtx = core::Context::Background();

// The minor number is compared as a number: "15.10-RELEASE" passes because 10 >= 1. Surrounding
// space and a suffix such as "-STABLE" are tolerated, but a missing minor ("15", "15."), a leading
// letter, an empty string or a major too large to take in ("99999999999.1") answers false, so an
// unreadable release counts as too old.
TEST(NetworkHelpers, ReleaseFloor) {
  struct Case {
    const char* release;
    bool want;
  } cases[] = {{"15.0-RELEASE", false}, {"15.1-RELEASE", true},   {"16.0-CURRENT", true},  {"14.3-RELEASE-p2", false},
               {" 15.2-STABLE\n", true}, {"15", false},           {"15.", false},          {"v15.1", false},
               {"", false},             {"99999999999.1", false}, {"15.10-RELEASE", true}, {"20.0", true}};
  for (const auto& c : cases) EXPECT_EQ(freebsdReleaseAtLeast151(c.release), c.want) << c.release;
}

// Matching is by whole word and ignores case. "NOSYNCDHCP" asks for DHCP without being SYNCDHCP,
// so it sets the first answer and not the second, while "DHCPX" sets neither.
TEST(NetworkHelpers, DHCPWordsAndFoldedWords) {
  struct Case {
    const char* value;
    bool dhcp;
    bool sync;
  } cases[] = {{"DHCP", true, false},          {"syncdhcp", true, true},         {"up NOSYNCDHCP", true, false},
               {"addm em0 up", false, false}, {"inet 10.0.0.2/24", false, false}, {"DHCPX", false, false},
               {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(hasDHCPToken(c.value), c.dhcp) << c.value;
    EXPECT_EQ(wordPresentFold(c.value, "SYNCDHCP"), c.sync) << c.value;
  }
  // A name counts only where it ends at a word boundary after the prefix, since "em0" is also the
  // beginning of "em01".
  EXPECT_TRUE(containsName("\tmember: em0 flags=143<LEARNING>", "member: ", "em0"));
  EXPECT_TRUE(containsName("addm em0", "addm ", "em0"));
  EXPECT_TRUE(containsName("x\n\tmember: em0\n", "member: ", "em0"));
  EXPECT_FALSE(containsName("\tmember: em01 flags=143<LEARNING>", "member: ", "em0"));
  EXPECT_FALSE(containsName("addm em01 up", "addm ", "em0"));
  // A first hit that turns out to be the longer name must not end the search; the real em0 follows
  // later in the same value.
  EXPECT_TRUE(containsName("addm em01 addm em0 up", "addm ", "em0"));
}

// Gives each test a newly saved simulated host and points the rows' file access at the test
// directory. Probes, fixes and the tests' own Run and Write calls therefore work on the same
// state, and what one command changes the next one sees.
class NetworkRows : public sim::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_FALSE(sim::SaveHost(env_, sim::FreshHost("comb1")));
    // The probes go on naming absolute paths such as /etc/pam.d/varnel, while the files they open
    // lie under dir_. Without this they would read the machine that runs the tests.
    testing::SetFileRoot(dir_);
    opts_.VLANUplink = "em0";
    opts_.BhyveBridge = "bridge0";
  }
  // The file root is set through a free function and not held by the fixture, so it is cleared
  // here before the base class tears down.
  void TearDown() override {
    testing::SetFileRoot("");
    ToolTest::TearDown();
  }
  Result Bridge() { return probeBhyveBridge(kCtx, runner_, opts_); }
  // Returns the output with its newline, which is why the expected values below end in "\n".
  std::string Rc(const std::string& name) { return Run({"sysrc", "-n", name}).out; }
  // Reads the address from the simulated host, so expectations about MAC pinning follow whatever
  // address that host gives em0.
  std::string EmMAC() { return interfaceMAC(Run({"ifconfig", "em0"}).out); }

  Options opts_;
  sim::SimRunner runner_{env_};
};

TEST_F(NetworkRows, InterfaceMACFromTheSimulatedIfconfig) {
  std::string mac = EmMAC();
  // Six pairs of hex digits and five colons make 12 + 5 = 17 characters.
  EXPECT_EQ(mac.size(), 17u) << Run({"ifconfig", "em0"}).out;
  EXPECT_EQ(interfaceMAC(Run({"ifconfig", "lo0"}).out), "");
  // An ether line with no address or with an extra word is passed over, and the search goes on to
  // the well-formed third line.
  EXPECT_EQ(interfaceMAC("\tether\n\tether a b\n\tether 02:00:00:00:00:01\n"), "02:00:00:00:00:01");
  EXPECT_EQ(interfaceMAC(""), "");
}

TEST_F(NetworkRows, UplinkAndTunnelInterface) {
  Result r = probeVLANUplink(kCtx, runner_, opts_);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Detail, "em0 exists");
  Options o;
  o.VLANUplink = "igb9";
  o.HASTTunnelInterface = "wg0";
  r = probeVLANUplink(kCtx, runner_, o);
  EXPECT_EQ(r.Status, "missing");
  EXPECT_EQ(r.Detail, "ifconfig: interface igb9 does not exist");
  EXPECT_EQ(r.FixHint,
            "no interface named \"igb9\" on this host - Varnel cannot fabricate a NIC, pass the real uplink name via "
            "-vlan-uplink");
  r = probeHASTTunnelInterface(kCtx, runner_, o);
  EXPECT_EQ(r.Status, "missing");
  EXPECT_TRUE(core::StartsWith(r.FixHint, "no interface named \"wg0\" on this host - Varnel does not create"));
  // em0 stands in for a tunnel here because it exists on the simulated host; the row asks only
  // whether the named interface is there.
  o.HASTTunnelInterface = "em0";
  EXPECT_EQ(probeHASTTunnelInterface(kCtx, runner_, o).Detail, "interface \"em0\" exists");
}

// Repairs one fault at a time, because the probe reports just the first it meets: bridge absent,
// member not attached, then the rc.conf settings. Each stage relies on the live state left by the
// one before.
TEST_F(NetworkRows, BridgeProbeFaultByFaultThenOK) {
  const std::string fixLine1 =
      "- Apply the persistent bridge layout: varnelinstall -apply-network yes-modify-network -vlan-uplink em0 "
      "-bhyve-bridge bridge0";
  Result r = Bridge();
  EXPECT_EQ(r.Status, "missing");
  EXPECT_EQ(r.Detail, "ifconfig: interface bridge0 does not exist");
  EXPECT_EQ(r.FixHint,
            "- Preferred: varnelinstall -apply-network yes-modify-network -vlan-uplink em0 -bhyve-bridge bridge0\n"
            "- Risk: this can interrupt an SSH session using em0. Use a console when possible.\n"
            "- Manual equivalent: ifconfig bridge0 create; ifconfig bridge0 addm em0 up");

  ASSERT_EQ(Run({"ifconfig", "bridge0", "create"}).code, 0);
  r = Bridge();
  EXPECT_EQ(r.Status, "misconfigured");
  EXPECT_EQ(r.Detail, "bridge0 exists but does not have em0 attached");
  EXPECT_EQ(r.FixHint, "ifconfig bridge0 addm em0");

  // From here the live bridge is right and stays so, which leaves rc.conf as the only source of
  // the remaining faults.
  ASSERT_EQ(Run({"ifconfig", "bridge0", "addm", "em0", "up"}).code, 0);
  r = Bridge();
  EXPECT_EQ(r.Detail, "bridge0 is live but is not listed in cloned_interfaces");
  EXPECT_EQ(r.FixHint,
            fixLine1 +
                "\n- If em0 currently uses DHCP, the installer moves that DHCP configuration to bridge0, pins the "
                "bridge MAC, and leaves the physical member addressless.\n- Risk: the live lease is not moved, but "
                "attaching em0 can still interrupt the current SSH session. Use a console when possible.");

  // The entries follow the probe's order of checks. Each rc.conf cures the fault of an earlier
  // entry and shows the next: no attachment, em01 in place of em0, DHCP left on the member, DHCP
  // without SYNC, and SYNCDHCP without a pinned MAC.
  struct Step {
    std::string rc;
    const char* status;
    std::string detail;
  } steps[] = {
      {"cloned_interfaces=\"bridge0\"\n", "misconfigured", "ifconfig_bridge0 does not persistently attach em0"},
      {"cloned_interfaces=\"bridge0\"\nifconfig_bridge0=\"addm em01 up\"\n", "misconfigured",
       "ifconfig_bridge0 does not persistently attach em0"},
      {"cloned_interfaces=\"bridge0\"\nifconfig_em0=\"DHCP\"\nifconfig_bridge0=\"addm em0 up\"\n", "misconfigured",
       "DHCP is configured on bridge member em0 instead of bridge0"},
      {"cloned_interfaces=\"bridge0\"\nifconfig_bridge0=\"addm em0 up DHCP\"\n", "misconfigured",
       "ifconfig_bridge0 uses asynchronous DHCP; SYNCDHCP is required for deterministic boot networking"},
      {"cloned_interfaces=\"bridge0\"\nifconfig_bridge0=\"addm em0 up SYNCDHCP\"\n", "misconfigured",
       "create_args_bridge0 must pin the bridge MAC to em0's MAC " + EmMAC()},
      {"cloned_interfaces=\"bridge0\"\nifconfig_bridge0=\"addm em0 up SYNCDHCP\"\ncreate_args_bridge0=\"ether " +
           core::ToLower(EmMAC()) + "\"\n",
       "ok", "bridge0 has em0 attached"},
      // Without DHCP on the bridge, create_args is not looked at.
      {"cloned_interfaces=\"lo1 bridge0\"\nifconfig_bridge0=\"addm em0 up\"\ncreate_args_bridge0=\"ether x\"\n", "ok",
       "bridge0 has em0 attached"},
  };
  for (const auto& s : steps) {
    // Replaces the whole file, so no setting carries over from the previous step.
    Write("etc/rc.conf", s.rc);
    r = Bridge();
    EXPECT_EQ(r.Status, s.status) << s.rc;
    EXPECT_EQ(r.Detail, s.detail) << s.rc;
  }
}

// Covers the prefix trap on a live bridge: a member called em01 must neither satisfy the probe nor
// make the fix skip attaching em0.
TEST_F(NetworkRows, BridgeHoldingEm01IsNotEm0) {
  // The kernel-style name tap0 is printed on creation and is needed for the rename in the next
  // line.
  ASSERT_EQ(Run({"ifconfig", "tap", "create"}).out, "tap0\n");
  ASSERT_EQ(Run({"ifconfig", "tap0", "name", "em01"}).code, 0);
  ASSERT_EQ(Run({"ifconfig", "bridge0", "create"}).code, 0);
  ASSERT_EQ(Run({"ifconfig", "bridge0", "addm", "em01", "up"}).code, 0);
  EXPECT_EQ(Bridge().Detail, "bridge0 exists but does not have em0 attached");
  // Emptied so that the search below sees what the fix ran and not the setup commands.
  Write("sim/commands.log", "");
  EXPECT_FALSE(applyBhyveBridge(kCtx, runner_, opts_));
  bool attached = false;
  for (const auto& rec : Log()) {
    attached = attached || rec["argv"] == nlohmann::json({"ifconfig", "bridge0", "addm", "em0"});
  }
  EXPECT_TRUE(attached);
  std::string out = Run({"ifconfig", "bridge0"}).out;
  // The space after the name keeps "member: em01" from passing for em0.
  EXPECT_NE(out.find("member: em0 "), std::string::npos) << out;
  EXPECT_NE(out.find("member: em01 "), std::string::npos) << out;
  EXPECT_EQ(Bridge().Status, "ok");
}

// With DHCP on the uplink the fix moves it: em0 is left with "up", the bridge gets SYNCDHCP even
// though em0 had plain DHCP, and create_args pins the bridge to em0's MAC. The probe must then
// accept the result.
TEST_F(NetworkRows, NetworkFixWithAndWithoutDHCP) {
  Write("etc/rc.conf", "ifconfig_em0=\"DHCP\"\n");
  const std::string mac = EmMAC();
  EXPECT_FALSE(applyBhyveBridge(kCtx, runner_, opts_));
  EXPECT_EQ(Rc("ifconfig_em0"), "up\n");
  EXPECT_EQ(Rc("create_args_bridge0"), "ether " + mac + "\n");
  EXPECT_EQ(Rc("ifconfig_bridge0"), "addm em0 up SYNCDHCP\n");
  EXPECT_EQ(Rc("cloned_interfaces"), "bridge0\n");
  EXPECT_NE(Run({"ifconfig", "bridge0"}).out.find("\tmember: em0 "), std::string::npos);
  Result r = Bridge();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Detail, "bridge0 has em0 attached");
  // Again: creation and attachment are skipped, the assignments made again.
  Write("sim/commands.log", "");
  // By now ifconfig_em0 is just "up", so ifconfig_bridge0 is the one place in rc.conf that still
  // says DHCP is in use.
  EXPECT_FALSE(applyBhyveBridge(kCtx, runner_, opts_));
  for (const auto& rec : Log()) {
    std::string line = core::Join(rec["argv"].get<std::vector<std::string>>(), " ");
    EXPECT_NE(line, "ifconfig bridge0 create");
    EXPECT_NE(line, "ifconfig bridge0 addm em0");
  }
}

// A static address stays on em0, and the bridge gets neither DHCP nor a pinned MAC.
TEST_F(NetworkRows, NetworkFixWithoutDHCPAndItsArgv) {
  Write("etc/rc.conf", "ifconfig_em0=\"inet 10.0.2.15/24\"\n");
  EXPECT_FALSE(applyBhyveBridge(kCtx, runner_, opts_));
  std::vector<std::string> lines;
  // Collected before the Rc calls below, so the list holds the fix's commands alone.
  for (const auto& rec : Log()) lines.push_back(core::Join(rec["argv"].get<std::vector<std::string>>(), " "));
  EXPECT_EQ(Rc("ifconfig_em0"), "inet 10.0.2.15/24\n");
  EXPECT_EQ(Rc("ifconfig_bridge0"), "addm em0 up\n");
  // sysrc exits with 1 for a variable that is not set, which shows that no create_args line was
  // written.
  EXPECT_EQ(Run({"sysrc", "-n", "create_args_bridge0"}).code, 1);
  // The order matters. Both rc values are read first to learn about DHCP, the bridge is looked at
  // before creation and again before attachment, and rc.conf is written last, once the live steps
  // have succeeded. The += form adds bridge0 to cloned_interfaces without dropping other names.
  EXPECT_EQ(lines, std::vector<std::string>({"sysrc -n ifconfig_em0", "sysrc -n ifconfig_bridge0", "ifconfig bridge0",
                                             "ifconfig bridge0 create", "ifconfig bridge0", "ifconfig bridge0 addm em0",
                                             "ifconfig bridge0 up", "ifconfig em0 up", "sysrc -n cloned_interfaces",
                                             "sysrc cloned_interfaces+=bridge0", "sysrc ifconfig_bridge0=addm em0 up"}));
}

TEST(NetworkFixScripted, AFailingStepEndsTheFix) {
  ScriptedRunner r;
  r.Expect({"sysrc", "-n", "ifconfig_em0"}, {0, "SYNCDHCP\n", ""});
  // An unset variable is no failure: the fix takes it as empty and goes on to look up the MAC.
  r.Expect({"sysrc", "-n", "ifconfig_bridge0"}, {1, "", "sysrc: unknown variable 'ifconfig_bridge0'\n"});
  // There is no ether line, so the MAC that DHCP on the bridge would need cannot be pinned. The
  // fix stops with an error before it touches the bridge.
  r.Expect({"ifconfig", "em0"}, {0, "em0: flags=8843<UP> metric 0 mtu 1500\n\tinet 10.0.2.15 netmask 0xffffff00\n", ""});
  Options o;
  o.VLANUplink = "em0";
  o.BhyveBridge = "bridge0";
  EXPECT_EQ(applyBhyveBridge(kCtx, r, o).message(), "ifconfig em0: no ether address found");

  ScriptedRunner up;
  up.Expect({"sysrc", "-n", "*"}, {0, "\n", ""}, true);
  // em0 is already a member, so creation and attachment are skipped and "ifconfig bridge0 up" is
  // the first live change, the one made to fail.
  up.Expect({"ifconfig", "bridge0"}, {0, "bridge0: flags=8802\n\tmember: em0 flags=143\n", ""}, true);
  up.Expect({"ifconfig", "bridge0", "up"}, {1, "", "ifconfig: SIOCSIFFLAGS: Device busy\n"});
  // The error carries the command followed by its stderr with the newline trimmed.
  EXPECT_EQ(applyBhyveBridge(kCtx, up, o).message(), "ifconfig bridge0 up: ifconfig: SIOCSIFFLAGS: Device busy");
}

// The row needs both a bridge and an uplink name. Once it has them it still answers "manual" with
// no hint, leaving the decision to the operator.
TEST_F(NetworkRows, UplinkBridgingIsNeverSettledHere) {
  Options o;
  o.AllowUplinkBridging = "anything";
  EXPECT_EQ(probeUplinkBridging(kCtx, runner_, o).Status, "misconfigured");
  o.BhyveBridge = "bridge0";
  EXPECT_EQ(probeUplinkBridging(kCtx, runner_, o).Status, "misconfigured");
  o.VLANUplink = "em0";
  Result r = probeUplinkBridging(kCtx, runner_, o);
  EXPECT_EQ(r.Status, "manual");
  EXPECT_TRUE(core::StartsWith(r.Detail, "this node will attach uplink_bridged VMs' taps directly to bridge0, "));
  EXPECT_EQ(r.FixHint, "");
  // The answers come from the options alone; no command was run for any of the three probes.
  EXPECT_TRUE(Log().empty());
}

TEST_F(NetworkRows, HastdAndTheReleaseFloor) {
  Result r = probeHastdEnable(kCtx, runner_, {});
  EXPECT_EQ(r.Status, "manual");
  EXPECT_EQ(r.Detail, "hastd_enable=\"\"");
  EXPECT_EQ(r.FixHint, "sysrc hastd_enable=YES");
  // Lower case is accepted and reported as YES. With the variable settled, the status now depends
  // on the release.
  Write("etc/rc.conf", "hastd_enable=\"yes\"\n");
  struct Case {
    const char* release;
    const char* status;
  } cases[] = {{"15.0-RELEASE", "manual"}, {"15.1-RELEASE", "ok"}, {"16.0-CURRENT", "ok"}};
  for (const auto& c : cases) {
    // In the raw string \n stays a JSON escape, so the simulated uname prints a real newline,
    // which the expected detail shows to be trimmed.
    Write("sim/fixtures/uname.json", std::string(R"({"-r": {"stdout": ")") + c.release + R"(\n"}})");
    r = probeHastdEnable(kCtx, runner_, {});
    EXPECT_EQ(r.Status, c.status) << c.release;
    EXPECT_EQ(r.Detail, std::string("hastd_enable=YES, running ") + c.release);
    EXPECT_EQ(r.FixHint.empty(), std::string(c.status) == "ok");
  }
  // A release that cannot be read gives "manual" and not "ok", with the tool's stderr in the
  // detail.
  Write("sim/fixtures/uname.json", R"({"-r": {"stderr": "uname: broken\n", "exit": 1}})");
  r = probeHastdEnable(kCtx, runner_, {});
  EXPECT_EQ(r.Status, "manual");
  EXPECT_EQ(r.Detail, "hastd_enable=YES, but the running release could not be read (`uname -r`): uname: broken");
}

TEST_F(NetworkRows, TokenNeverShown) {
  const std::string token = "/usr/local/etc/varnel/restart-guardrail-token";
  Result r = probeRestartGuardrailToken(kCtx, runner_, {});
  EXPECT_EQ(r.Status, "missing");
  EXPECT_EQ(r.Detail, token + " does not exist");
  // Content made only of white space counts as empty.
  Write("usr/local/etc/varnel/restart-guardrail-token", " \n\t\n");
  r = probeRestartGuardrailToken(kCtx, runner_, {});
  EXPECT_EQ(r.Status, "misconfigured");
  EXPECT_EQ(r.Detail, token + " exists but is empty");
  Write("usr/local/etc/varnel/restart-guardrail-token", "s3cr3t-token-value\n");
  r = probeRestartGuardrailToken(kCtx, runner_, {});
  EXPECT_EQ(r.Status, "ok");
  // Comparing the whole detail, and the empty hint below, proves that the token's value appears in
  // neither.
  EXPECT_EQ(r.Detail, token + " present");
  EXPECT_EQ(r.FixHint, "");
  ::unlink((dir_ + token).c_str());
  // The old file had to be unlinked first, as mkdir fails on an existing path. A directory there
  // makes the read fail for a reason other than absence, which shows in the detail while the
  // status stays "missing".
  ASSERT_EQ(::mkdir((dir_ + token).c_str(), 0700), 0);  // unreadable even for root
  r = probeRestartGuardrailToken(kCtx, runner_, {});
  EXPECT_EQ(r.Status, "missing");
  EXPECT_TRUE(core::StartsWith(r.Detail, "reading " + token + ": ")) << r.Detail;
}

// An absent file is "manual" and not "missing", because the installer has no fix for it: it does
// not write PAM configuration.
TEST_F(NetworkRows, PamServiceFile) {
  Options o;
  o.PAMService = "varnel";
  Result r = probePAMService(kCtx, runner_, o);
  EXPECT_EQ(r.Status, "manual");
  EXPECT_EQ(r.Detail, "stat /etc/pam.d/varnel: no such file or directory");
  EXPECT_EQ(r.FixHint,
            "create /etc/pam.d/varnel (e.g. pam_unix.so for auth/account) - Varnel never generates PAM or account "
            "configuration itself");
  Write("etc/pam.d/varnel", "auth required pam_unix.so\n");
  r = probePAMService(kCtx, runner_, o);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Detail, "/etc/pam.d/varnel present");
}

TEST(Table, ApplicabilityAndOrder) {
  std::vector<std::string> ids;
  for (const auto& c : Checks) ids.push_back(c.ID);
  // Pins the order as well as the names. Fixes depend on it: pf-anchor, for one, comes before
  // pf-enabled, so that a stopped pf starts with the anchor already in its file.
  EXPECT_EQ(ids, std::vector<std::string>({"keeperd-node-id", "transport-encryption", "tls-dir-old-location",
                                           "zfs-pool", "zfs-base-dataset", "vmm-loaded", "nmdm-loaded",
                                           "bhyve-firmware-pkg", "bhyve-binaries", "dnsmasq-pkg", "dnsmasq-rc-enable",
                                           "pf-anchor", "pf-enabled", "etc-services", "gateway-enable", "vlan-uplink",
                                           "bhyve-bridge", "uplink-bridging", "hastd-enable", "hast-tunnel-interface",
                                           "restart-guardrail-token", "pam-service"}));
  // A row without an Applicable function applies on every host, so it is counted whatever the
  // options.
  auto count = [](const Options& o) {
    size_t n = 0;
    for (const auto& c : Checks) n += (!c.Applicable || c.Applicable(o)) ? 1 : 0;
    return n;
  };
  // Of the 22 rows, 15 apply with default options; the other 7 wait for an option to call for
  // them.
  EXPECT_EQ(count({}), 15u);
  // The values are positional, so adding or moving a field in Options shifts their meaning here.
  Options all{"", "", "", "em0", "bridge0", true, true, "wg0", "varnel", "x"};
  EXPECT_EQ(count(all), 22u);
  Options bridgeOnly;
  bridgeOnly.BhyveBridge = "bridge0";
  // A bridge name without an uplink brings in no further row, so the count stays at 15.
  EXPECT_EQ(count(bridgeOnly), 15u);
  // Indexes start at zero: Checks[20] is row 21, the token, and Checks[16] is row 17, the bridge.
  EXPECT_EQ(Checks[20].Description, "/usr/local/etc/varnel/restart-guardrail-token exists and is non-empty (ADR-0103)");
  EXPECT_FALSE(Checks[20].Applicable);
  EXPECT_EQ(Checks[16].Risk, "network");
}

}  // namespace
}  // namespace varnel::install
