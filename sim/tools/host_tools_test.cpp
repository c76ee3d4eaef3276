// pfctl, hastctl, the base services' rc.d hooks and the pass-through of real programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/tools/host.h"
#include "sim/tools/tooltest.h"

namespace varnel::sim {
namespace {

// Every test starts from a saved fresh host and has rc.d entries for the three services it may
// start. The base class's SetUp must run first because env_ is used right after it.
class HostToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // SaveHost returns an error object that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(SaveHost(env_, FreshHost("comb1")));
    for (const char* s : {"pf", "hastd", "dnsmasq"}) Write(std::string("sim/rc.d/") + s, "dir=/etc/rc.d\n");
  }
};

TEST_F(HostToolsTest, PfctlLoadsAnchorsEchoesThemAndReportsItsState) {
  // The repeated spaces, the trailing comment and the blank line are there to show that the
  // listing is built from the parsed rule and not echoed from the input.
  const std::string rules = "pass in quick on vnbr1   proto tcp to port 22   # ssh\n\nblock in on vnbr1 all\n";
  auto r = Run({"pfctl", "-a", "varnel/jail/j1", "-f", "-"}, rules);
  ASSERT_EQ(r.code, 0) << r.err;
  // The rows build on each other. Flushing j1 leaves the anchor in place, so the next listing is
  // empty with status 0, whereas j2 was never loaded and gives status 1. The second -e fails
  // because the first has already switched pf on.
  Check({
      // Shown as pfctl prints a loaded rule.
      {{"pfctl", "-a", "varnel/jail/j1", "-sr"}, 0,
       "pass in quick on vnbr1 proto tcp from any to any port = 22 flags S/SA keep state\nblock drop in on vnbr1 all\n",
       ""},
      {{"pfctl", "-a", "varnel/jail/j2", "-sr"}, 1, "", "pfctl: Anchor 'varnel/jail/j2': No such anchor\n"},
      {{"pfctl", "-a", "varnel/jail/j2", "-F", "rules"}, 1, "", "pfctl: Anchor 'varnel/jail/j2': No such anchor\n"},
      {{"pfctl", "-a", "varnel/jail/j1", "-F", "rules"}, 0, "", "rules cleared\n"},
      {{"pfctl", "-a", "varnel/jail/j1", "-sr"}, 0, "", ""},
      {{"pfctl", "-e"}, 0, "", "pf enabled\n"},
      {{"pfctl", "-e"}, 1, "", "pfctl: pf already enabled\n"},
      {{"pfctl", "-X"}, 1, "",
       "pfctl: illegal option -- X\nusage: pfctl [-AdeghMmNnOPqRrvz] [-a anchor] [-D macro=value] [-F modifier]\n"
       "\t[-f file] [-i interface] [-K host | network]\n\t[-k host | network | gateway | label | id] [-o level] "
       "[-p device]\n\t[-s modifier] [-t table -T command [address ...]] [-x level]\n"},
  });
  r = Run({"pfctl", "-a", "varnel/vm-x", "-f", "-"}, "pass all\nfrobnicate everything\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "stdin:2: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n");
  // The valid first line must not be loaded when the second one fails, so the anchor does not
  // exist afterwards.
  EXPECT_EQ(Run({"pfctl", "-a", "varnel/vm-x", "-sr"}).code, 1);
  r = Run({"pfctl", "-s", "info"});
  // Only the start is compared because the running time follows it. Enabled comes from the -e row
  // above.
  EXPECT_TRUE(core::StartsWith(r.out, "Status: Enabled for ")) << r.out;
  EXPECT_NE(r.out.find("\n  current entries                        0"), std::string::npos);
  EXPECT_NE(r.out.find("\n  match                      "), std::string::npos);
  // The main ruleset's report leaves its options out, as pf does.
  Write("etc/pf.conf", "ext_if = \"em0\"\nset skip on lo0\nset block-policy drop\nblock in all\nanchor \"varnel/*\"\n");
  ASSERT_EQ(Run({"pfctl", "-f", "/pf.conf"}).code, 1);  // relative to the Comb's root, which has none
  // pfctl -f looks up its path under root/, so the file has to be copied there first.
  Write("root/etc/pf.conf", Read("etc/pf.conf"));
  ASSERT_EQ(Run({"pfctl", "-f", "/etc/pf.conf"}).code, 0);
  // Of the five lines in the file, the macro and the two set lines do not appear in the listing.
  EXPECT_EQ(Run({"pfctl", "-sr"}).out, "block in all\nanchor \"varnel/*\"\n");
}

TEST_F(HostToolsTest, PfServiceLoadsPfConfAndStopDisables) {
  Check({
      {{"service", "pf", "onestart"}, 1, "", "/etc/rc.d/pf: WARNING: /etc/pf.conf is not readable.\n"},
  });
  Write("etc/pf.conf", "block in all\n");
  Check({
      {{"service", "pf", "onestart"}, 0, "Enabling pf.\n", ""},
      {{"pfctl", "-sr"}, 0, "block in all\n", ""},
      {{"service", "pf", "onestop"}, 0, "Disabling pf.\n", ""},
  });
  EXPECT_TRUE(core::StartsWith(Run({"pfctl", "-s", "info"}).out, "Status: Disabled"));
  // A bad file does not fail the start: the errors go to standard error, but the status stays 0.
  Write("etc/pf.conf", "nonsense here\n");
  Check({{{"service", "pf", "onestart"}, 0, "Enabling pf.\n",
          "/etc/pf.conf:1: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n"}});
  EXPECT_TRUE(core::StartsWith(Run({"pfctl", "-s", "info"}).out, "Status: Enabled"));  // rc.d/pf enables it anyway
}

TEST_F(HostToolsTest, PfReloadLoadsPfConfAgainAndKeepsTheSwitch) {
  Write("etc/pf.conf", "block in all\n");
  ASSERT_EQ(Run({"service", "pf", "onestart"}).code, 0);
  Write("etc/pf.conf", "block in all\nanchor \"varnel/*\"\n");
  Check({
      {{"service", "pf", "onereload"}, 0, "Reloading pf rules.\n", ""},
      {{"pfctl", "-sr"}, 0, "block in all\nanchor \"varnel/*\"\n", ""},
  });
  // A file pf cannot read keeps the rules loaded before.
  Write("etc/pf.conf", "nonsense here\n");
  // Unlike onestart, onereload returns 1 for the same bad file.
  Check({{{"service", "pf", "onereload"}, 1, "Reloading pf rules.\n",
          "/etc/pf.conf:1: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n"}});
  EXPECT_EQ(Run({"pfctl", "-sr"}).out, "block in all\nanchor \"varnel/*\"\n");
  EXPECT_TRUE(core::StartsWith(Run({"pfctl", "-s", "info"}).out, "Status: Enabled"));
}

TEST_F(HostToolsTest, HastRolesDevicesAndARestartThatDropsThemToInit) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  Write("etc/hast.conf", std::string("resource r1 {\n  on ") + host +
                             " {\n    local /zroot/hast-r1/backing.img\n    remote 10.0.0.2:8457\n  }\n"
                             "  on peer {\n    local /zroot/hast-r1/backing.img\n    remote 10.0.0.1:8457\n  }\n}\n");
  // Only the directory is made, so that the first create fails on the absent backing file.
  ASSERT_FALSE(core::MakeDirs(env_.root + "/zroot/hast-r1", 0755));
  // Three separate failures: no backing file, no running hastd, and a resource the configuration
  // does not have.
  Check({
      {{"hastctl", "create", "r1"}, 1, "", "[ERROR] [r1] Unable to open /zroot/hast-r1/backing.img: No such file or directory.\n"},
      {{"hastctl", "role", "primary", "r1"}, 1, "",
       "[ERROR] [hastctl] Unable to connect to hastd via /var/run/hastctl: No such file or directory.\n"},
      {{"hastctl", "create", "r9"}, 1, "", "[ERROR] [r9] Unknown resource r9.\n"},
  });
  Write("root/zroot/hast-r1/backing.img", "provider bytes");
  // The order counts: the role can be set only once hastd runs, as the failing row above shows.
  Check({
      {{"hastctl", "create", "r1"}, 0, "", ""},
      {{"service", "hastd", "onestart"}, 0, "Starting hastd.\n", ""},
      {{"hastctl", "role", "primary", "r1"}, 0, "", ""},
  });
  auto r = Run({"hastctl", "list", "r1"});
  EXPECT_TRUE(core::StartsWith(r.out, "r1:\n  role: primary\n  provname: r1\n  localpath: /zroot/hast-r1/backing.img\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n  remoteaddr: 10.0.0.2:8457\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  dirty: 0 (0B)\n"), std::string::npos);
  // As primary, the resource appears as a device with the backing file's content.
  EXPECT_EQ(Read("root/dev/hast/r1"), "provider bytes");
  Check({{{"hastctl", "role", "secondary", "r1"}, 0, "", ""}});
  // Leaving the primary role removes the device again.
  EXPECT_NE(::access((env_.root + "/dev/hast/r1").c_str(), F_OK), 0);
  // The resource is made primary once more so that the restart has a role and a device to take
  // away.
  Check({
      {{"hastctl", "role", "primary", "r1"}, 0, "", ""},
      {{"service", "hastd", "onerestart"}, 0, "Stopping hastd.\nStarting hastd.\n", ""},
  });
  EXPECT_NE(Run({"hastctl", "list", "r1"}).out.find("  role: init\n"), std::string::npos);
  EXPECT_NE(::access((env_.root + "/dev/hast/r1").c_str(), F_OK), 0);
}

TEST_F(HostToolsTest, RealProgramsRunThroughTheToolWithFaultsAndLogs) {
  Write("root/a.txt", "some text\n");
  auto r = Run({"gzip", "-c", env_.root + "/a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // These are the two magic bytes that open every gzip stream, so the real program's output came
  // through unchanged.
  EXPECT_EQ(r.out.substr(0, 2), "\x1f\x8b");
  // The prefix match covers any xz command line, whatever its arguments.
  Write("sim/faults", "{\"argv\": [\"xz\"], \"match\": \"prefix\", \"stderr\": \"xz: out of memory\\n\", \"exit\": 1}\n");
  // The input file does not exist, yet the message expected below is the configured one, so the
  // fault takes the place of a real run.
  r = Run({"xz", "-dc", "/nothing.xz"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "xz: out of memory\n");
  // Both runs are logged in order, the faulted one included.
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"][0], "gzip");
  EXPECT_EQ(log[1]["fault"], true);
}

TEST_F(HostToolsTest, DnsmasqStartChecksItsConfigurationWithTheRealDnsmasq) {
  // The check needs the real binary, so the test is skipped on machines without it.
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq-base is not installed";
  ASSERT_FALSE(core::MakeDirs(env_.root + "/usr/local/etc", 0755));
  // The unknown option stands on the third line, which is the line number the error must report.
  Write("root/usr/local/etc/dnsmasq.conf", "port=0\ndhcp-range=10.20.0.100,10.20.0.200,12h\nno-such-option=1\n");
  auto r = Run({"service", "dnsmasq", "onestart"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "dnsmasq: bad option at line 3 of " + env_.root + "/usr/local/etc/dnsmasq.conf\n");
  // The same text without its third line must start, which shows that nothing else in it was
  // refused.
  Write("root/usr/local/etc/dnsmasq.conf", "port=0\ndhcp-range=10.20.0.100,10.20.0.200,12h\n");
  Check({{{"service", "dnsmasq", "onestart"}, 0, "Starting dnsmasq.\n", ""}});
}

}  // namespace
}  // namespace varnel::sim
