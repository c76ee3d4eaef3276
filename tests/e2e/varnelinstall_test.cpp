// varnelinstall as a process in a simulated Comb: what a bare run reports and leaves alone, what
// -apply changes on the host, and the command line's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

// A line of the date-time prefix the logger writes: "YYYY/MM/DD HH:MM:SS ".
bool HasLogPrefix(const std::string& line) {
  // The size test comes first and makes the fixed positions valid. The prefix is 20 characters
  // long, and "> 20" also asks for some text after it: in "2024/01/02 03:04:05 x" the separators
  // sit at 4, 7, 10, 13, 16 and 19, and the message starts at 20. The digits themselves are not
  // checked.
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
         line[19] == ' ';
}

// Runs varnelinstall in one Comb that the whole suite shares, so what a case leaves on the host is
// what the next one finds. The cases compare three things: the program's output, the files and
// settings on the Comb, and the tool calls recorded since a count taken before the run. The last
// is how they show that something was not done.
class VarnelinstallE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    std::string err;
    // The suite owns the lab through a raw static pointer, which TearDownTestSuite deletes; after
    // a failed start or without root it is null, and deleting null does nothing.
    lab_ = Lab::Start({.combs = {"comb1"}, .netns = false}, &err).release();
    ASSERT_NE(lab_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the null check: without root no lab is started, and the cases should be
    // skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
    ASSERT_NE(lab_, nullptr);
  }
  RunResult Install(std::vector<std::string> args) {
    args.insert(args.begin(), detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelinstall/varnelinstall");
    return lab_->Exec("comb1", args);
  }
  // The argv of every tool call after the first `from` records.
  std::vector<std::string> CallsSince(size_t from) {
    std::vector<std::string> lines;
    auto all = lab_->Commands("comb1");
    // `from` is the number of records before the run, so with 3 earlier records the first line
    // returned is the one at index 3.
    for (size_t k = from; k < all.size(); ++k) lines.push_back(core::Join(all[k].argv, " "));
    return lines;
  }

  static Lab* lab_;
};
Lab* VarnelinstallE2E::lab_ = nullptr;

// The table line of a check with its runs of blanks made single.
std::string Row(const std::string& table, const std::string& id) {
  for (const auto& line : core::Split(table, "\n")) {
    // The blank after the id keeps an id from matching a longer one that begins with it, and the
    // same letters with a hyphen after them.
    if (core::StartsWith(line, id + " ")) return core::Join(core::Fields(line), " ");
  }
  // Returned as text so that a failed comparison names the check whose line is absent.
  return "(no line for " + id + ")";
}

// One Comb carried from fresh to installed: the cases run in this order and build on each other.
TEST_F(VarnelinstallE2E, CommandLineRefusals) {
  size_t before = lab_->Commands("comb1").size();
  // The phrase is compared with its case: the right words in capitals are refused.
  RunResult r = Install({"-apply-network", "YES-MODIFY-NETWORK"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(HasLogPrefix(r.err)) << r.err;
  // Cuts off the 20-character time stamp; the assertion above has already made sure that the text
  // is longer than that.
  EXPECT_EQ(r.err.substr(20),
            "-apply-network value \"YES-MODIFY-NETWORK\" does not match the required confirmation phrase "
            "\"yes-modify-network\" - nothing was done\n");
  r = Install({"-h"});
  // Asking for help ends with 2, the same code as an unknown flag.
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("-apply-network"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("flag: help requested"), std::string::npos) << r.err;
  EXPECT_EQ(Install({"-no-such-flag"}).exit, 2);
  // None of the three runs may start a tool, not even one that only reads.
  EXPECT_EQ(CallsSince(before), std::vector<std::string>{});
}

TEST_F(VarnelinstallE2E, BareRunReportsAndChangesNothing) {
  size_t before = lab_->Commands("comb1").size();
  RunResult r = Install({});
  // The exit code follows the checks, not the run: 7 of 15 are ok, so a report that worked still
  // ends with 1.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_TRUE(core::StartsWith(r.out, "ID  ")) << r.out;
  EXPECT_EQ(Row(r.out, "vmm-loaded"), "vmm-loaded missing vmm.ko not loaded kldload vmm; sysrc kld_list+=vmm");
  // The Comb's /etc/services is the Debian one, which names 8080/tcp http-alt.
  EXPECT_EQ(Row(r.out, "etc-services").substr(0, 39), "etc-services informational 8080/tcp is ");
  // The start and the end of the line are compared and the middle is left open, because the
  // service name there comes from the Comb's own file.
  EXPECT_TRUE(core::EndsWith(Row(r.out, "etc-services"), " no action needed")) << Row(r.out, "etc-services");
  EXPECT_EQ(Row(r.out, "pf-enabled"), "pf-enabled misconfigured pf_enable=\"NO\" running=false sysrc pf_enable=YES; service pf onestart");
  EXPECT_TRUE(core::EndsWith(r.out, "\n\n7/15 checks ok\n")) << r.out;
  auto calls = CallsSince(before);
  // Without this the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(calls.empty());
  for (const auto& line : calls) {
    // A list of allowed queries, so a new command in a bare run fails until it is added here.
    // sysrc is let through only with -n, which reads, and service only as the full status line,
    // since it can also start and stop things.
    EXPECT_TRUE(core::StartsWith(line, "zpool list -H ") || core::StartsWith(line, "zfs list -H ") ||
                core::StartsWith(line, "kldstat -") || core::StartsWith(line, "pkg info ") ||
                core::StartsWith(line, "which ") || core::StartsWith(line, "sysrc -n ") ||
                line == "service pf onestatus")
        << line;
  }

  // Names a pool that does not exist, which gives the zfs-pool check a known detail and hint to
  // compare below.
  r = Install({"-json", "-zfs-pool", "tank"});
  EXPECT_EQ(r.exit, 1);
  // With exceptions turned off, bad JSON gives a discarded value that is not an array, so the
  // assertion can print the output.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.out;
  ASSERT_EQ(j.size(), 15u);
  for (const auto& o : j) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    // nlohmann sorts keys, so the order is read from the text below.
    EXPECT_EQ(keys.size(), 4u);
  }
  EXPECT_NE(r.out.find("  {\n    \"ID\": \"zfs-pool\",\n    \"Status\": \"missing\",\n    \"Detail\": \"cannot open "
                       "'tank': no such pool\",\n    \"FixHint\": \"zpool create tank \\u003cvdev...\\u003e - disk "
                       "layout is host-specific, Varnel will not choose this for you\"\n  },\n"),
            std::string::npos)
      << r.out;
}

TEST_F(VarnelinstallE2E, PlaceholderNodeIDIsMisconfigured) {
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/keeperd.json", R"({"node_id": "<node-id>"})", "0600"));
  RunResult r = Install({"-json"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.out;
  // The check is found by its place in the array, so the order of the checks is part of what is
  // tested.
  EXPECT_EQ(j[0]["ID"], "keeperd-node-id");
  EXPECT_EQ(j[0]["Status"], "misconfigured");
  EXPECT_EQ(j[0]["Detail"],
            "node_id in /usr/local/etc/varnel/keeperd.json is the unsubstituted sample placeholder \"<node-id>\" - raft "
            "identity is committed on first start and cannot be corrected afterwards");
  // Leaves a real node id behind, which the next case needs to reach 15 of 15.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/keeperd.json", R"({"node_id": "comb1"})", "0600"));
}

TEST_F(VarnelinstallE2E, ApplyMendsTheHost) {
  // dnsmasq starts out enabled so that the NO read near the end of this case can only come from a
  // change.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/etc/rc.conf", "hostname=\"comb1\"\ndnsmasq_enable=\"YES\"\n"));
  // The last line has no newline on purpose: the entries added must start on a line of their own
  // and not run on after "www".
  const std::string services = "# local\nssh\t\t22/tcp\nhttp\t\t80/tcp\t\twww";
  ASSERT_TRUE(lab_->WriteFile("comb1", "/etc/services", services));
  // The token is supplied by the test; the hint for this check, compared in a later case, sends
  // the operator to varnelctl for it.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/restart-guardrail-token", "tok\n", "0600"));
  size_t before = lab_->Commands("comb1").size();
  RunResult r = Install({"-apply"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(core::EndsWith(r.out, "\n15/15 checks ok\n")) << r.out;
  // The backup must hold the earlier text byte for byte, still without a final newline.
  EXPECT_EQ(lab_->ReadFile("comb1", "/etc/services.bak"), services);
  EXPECT_EQ(lab_->ReadFile("comb1", "/etc/services"),
            services +
                "\nvarnel-tallyd   17600/tcp\t\t\t#Varnel tallyd Raft consensus\n"
                "varnel-keeperd  17700/tcp\t\t\t#Varnel keeperd RPC\n"
                "varnel-frontend 8080/tcp\t\t\t#Varnel frontend web UI\n"
                "varnel-ferryd   8081/tcp\t\t\t#Varnel ferryd REST API\n");
  // pf.conf is created with the anchor line alone; pf was stopped then, so it is started, not reloaded.
  EXPECT_EQ(lab_->ReadFile("comb1", "/etc/pf.conf"), "anchor \"varnel/*\"\n");
  std::vector<std::string> service;
  for (const auto& line : CallsSince(before)) {
    if (core::StartsWith(line, "service ")) service.push_back(line);
  }
  EXPECT_EQ(service, std::vector<std::string>({"service pf onestatus", "service pf onestatus", "service pf onestatus",
                                               "service pf onestart", "service pf onestatus"}));
  EXPECT_TRUE(lab_->Exec("comb1", {"service", "pf", "onestatus"}).ok());
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "pf_enable"}).out, "YES\n");
  EXPECT_TRUE(core::StartsWith(lab_->Exec("comb1", {"pfctl", "-s", "info"}).out, "Status: Enabled"));
  // The packages as pkg lists them, the firmware with the file bhyve boots from.
  EXPECT_EQ(lab_->Exec("comb1", {"pkg", "query", "%n"}).out, "bhyve-firmware\ndnsmasq\nedk2-bhyve\npkg\n");
  EXPECT_FALSE(lab_->ReadFile("comb1", "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd").empty());

  // With pf running, an anchor added to pf.conf is loaded at once.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/etc/pf.conf", "pass all\n"));
  // The file was just replaced by one without the anchor while pf keeps running, so this apply
  // takes the reload path and not the start path.
  before = lab_->Commands("comb1").size();
  r = Install({"-apply"});
  EXPECT_EQ(r.exit, 0) << r.out;
  // The existing rule stays first and a blank line parts it from the anchor.
  EXPECT_EQ(lab_->ReadFile("comb1", "/etc/pf.conf"), "pass all\n\nanchor \"varnel/*\"\n");
  EXPECT_EQ(lab_->ReadFile("comb1", "/etc/pf.conf.bak"), "pass all\n");
  service.clear();
  for (const auto& line : CallsSince(before)) {
    // Keeps the reloads alone, so the number of status queries does not matter in this half.
    if (line.find("reload") != std::string::npos) service.push_back(line);
  }
  EXPECT_EQ(service, std::vector<std::string>({"service pf onereload"}));
  // Reads the rules pf has loaded, which shows that the reload took effect and not just that the
  // file changed.
  EXPECT_NE(lab_->Exec("comb1", {"pfctl", "-sr"}).out.find("anchor \"varnel/*\""), std::string::npos);
  EXPECT_EQ(Row(r.out, "vmm-loaded"), "vmm-loaded ok vmm.ko loaded");
  EXPECT_EQ(Row(r.out, "nmdm-loaded"), "nmdm-loaded ok nmdm.ko loaded");
  // Both modules must be in the one list: a plain assignment for the second would have dropped
  // vmm.
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "kld_list"}).out, "vmm nmdm\n");
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "dnsmasq_enable"}).out, "NO\n");
  EXPECT_TRUE(lab_->Exec("comb1", {"zfs", "list", "-H", "zroot/varnel"}).ok());
  EXPECT_TRUE(lab_->Exec("comb1", {"pkg", "info", "-e", "bhyve-firmware"}).ok());
  EXPECT_TRUE(lab_->Exec("comb1", {"pkg", "info", "-e", "dnsmasq"}).ok());
  EXPECT_TRUE(core::StartsWith(lab_->Exec("comb1", {"kldstat", "-n", "vmm"}).out, "Id Refs"));
  std::string rc = lab_->ReadFile("comb1", "/etc/rc.conf");
  EXPECT_NE(rc.find("kld_list=\"vmm nmdm\""), std::string::npos) << rc;

  // Once mended, a second -apply only probes.
  before = lab_->Commands("comb1").size();
  r = Install({"-apply"});
  EXPECT_EQ(r.exit, 0) << r.out;
  for (const auto& line : CallsSince(before)) {
    // "+=" is looked for anywhere in the line because it sits inside the argument of sysrc, as in
    // "sysrc kld_list+=vmm"; the other commands are known by how they begin.
    EXPECT_FALSE(core::StartsWith(line, "kldload") || core::StartsWith(line, "zfs create") ||
                 core::StartsWith(line, "pkg install") || line.find("+=") != std::string::npos ||
                 core::StartsWith(line, "service pf re"))
        << line;
  }
}

TEST_F(VarnelinstallE2E, NetworkFixMovesDHCPToTheBridge) {
  // Gives em0 the DHCP setting that the network fix must move to the bridge.
  ASSERT_TRUE(lab_->Exec("comb1", {"sysrc", "ifconfig_em0=DHCP"}).ok());
  // Without the confirmation phrase the bridge is only reported as missing, with the full command
  // that would create it as the hint.
  RunResult r = Install({"-vlan-uplink", "em0", "-bhyve-bridge", "bridge0"});
  EXPECT_EQ(Row(r.out, "bhyve-bridge"), "bhyve-bridge missing ifconfig: interface bridge0 does not exist - Preferred: "
                                        "varnelinstall -apply-network yes-modify-network -vlan-uplink em0 -bhyve-bridge bridge0");
  r = Install({"-apply-network", "yes-modify-network", "-vlan-uplink", "em0", "-bhyve-bridge", "bridge0"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(Row(r.out, "vlan-uplink"), "vlan-uplink ok em0 exists");
  EXPECT_EQ(Row(r.out, "bhyve-bridge"), "bhyve-bridge ok bridge0 has em0 attached");
  std::string em0 = lab_->Exec("comb1", {"ifconfig", "em0"}).out;
  size_t at = em0.find("\tether ");
  ASSERT_NE(at, std::string::npos) << em0;
  // "\tether " is 7 characters, and a MAC address is 17: six pairs of hex digits and five colons.
  const std::string ether = em0.substr(at + 7, 17);
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "ifconfig_em0"}).out, "up\n");
  // The bridge takes over em0's hardware address, so a DHCP server that goes by that address sees
  // the same client as before.
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "create_args_bridge0"}).out, "ether " + ether + "\n");
  // The address now belongs to the bridge, so em0 itself is just "up"; SYNCDHCP makes the boot
  // wait for the lease.
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "ifconfig_bridge0"}).out, "addm em0 up SYNCDHCP\n");
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "cloned_interfaces"}).out, "bridge0\n");
  // The sysrc values above take effect at boot; this one reads the live bridge. The blank after
  // em0 keeps a longer name such as em01 from matching.
  EXPECT_NE(lab_->Exec("comb1", {"ifconfig", "bridge0"}).out.find("\tmember: em0 "), std::string::npos);
}

TEST_F(VarnelinstallE2E, AMemberNamedEm01IsNotEm0AndABlankTokenIsEmpty) {
  // The name tap0 is the first free one, so this case relies on the earlier ones having left no
  // tap behind.
  ASSERT_EQ(lab_->Exec("comb1", {"ifconfig", "tap", "create"}).out, "tap0\n");
  // The new name contains "em0", so a search for a mere substring would wrongly find the uplink in
  // this bridge.
  ASSERT_TRUE(lab_->Exec("comb1", {"ifconfig", "tap0", "name", "em01"}).ok());
  ASSERT_TRUE(lab_->Exec("comb1", {"ifconfig", "bridge1", "create"}).ok());
  ASSERT_TRUE(lab_->Exec("comb1", {"ifconfig", "bridge1", "addm", "em01", "up"}).ok());
  // Blanks and newlines give the file a size above zero, so the check must look at the trimmed
  // content and not at the size.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/restart-guardrail-token", "  \n\n", "0600"));
  RunResult r = Install({"-vlan-uplink", "em0", "-bhyve-bridge", "bridge1"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Row(r.out, "bhyve-bridge"),
            "bhyve-bridge misconfigured bridge1 exists but does not have em0 attached ifconfig bridge1 addm em0");
  EXPECT_EQ(Row(r.out, "restart-guardrail-token"),
            "restart-guardrail-token misconfigured /usr/local/etc/varnel/restart-guardrail-token exists but is empty "
            "an empty file is the same operational situation as a missing one - run `varnelctl "
            "restart-guardrail-provision` on any Comb that already has a real token, or re-run varnelctl install on a "
            "standalone Comb, then restart keeperd everywhere");
  // Puts a usable token back, as the Comb is shared with the case that follows.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/restart-guardrail-token", "tok\n", "0600"));
}

TEST_F(VarnelinstallE2E, HastdReleaseFloorFromUname) {
  // The service is enabled for all three releases, so the status can differ only by the release:
  // 15.0 gives manual, 15.1 and later give ok.
  ASSERT_TRUE(lab_->Exec("comb1", {"sysrc", "hastd_enable=YES"}).ok());
  const std::string fixture = sim::CombLayout{lab_->StateDir("comb1")}.Sim() + "/fixtures/uname.json";
  std::filesystem::create_directories(std::filesystem::path(fixture).parent_path());
  for (auto [release, status] : {std::pair<const char*, const char*>{"15.0-RELEASE", "manual"},
                                 {"15.1-RELEASE", "ok"}, {"16.0-CURRENT", "ok"}}) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program runs. In the raw string \n stays a backslash and an n, which JSON then
    // reads as the newline after the release.
    std::ofstream(fixture) << R"({"-r": {"stdout": ")" << release << R"(\n"}})";
    RunResult r = Install({"-enable-hast", "-json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_array()) << r.out;
    // -enable-hast adds one check to the usual 15, and it stands at index 14, second from the end.
    ASSERT_EQ(j.size(), 16u);
    EXPECT_EQ(j[14]["ID"], "hastd-enable");
    EXPECT_EQ(j[14]["Status"], status) << release;
    EXPECT_EQ(j[14]["Detail"], std::string("hastd_enable=YES, running ") + release);
  }
  // Takes the made-up release away again so that it does not outlive this case in the shared Comb.
  std::filesystem::remove(fixture);
}

}  // namespace
}  // namespace varnel::e2e
