// Rows 12 to 15 on the simulated tools, with /etc/pf.conf and /etc/services as byte fixtures in a
// scratch root: the exact bytes each fix leaves, its backups, and when pf is reloaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "internal/install/install_testing.h"
#include "internal/install/rows.h"
#include "sim/tools/host.h"
#include "sim/tools/sim_runner.h"
#include "sim/tools/tooltest.h"

namespace varnel::install {
namespace {

using core::ScriptedRunner;
// Runs the probes and fixes for pf, /etc/services and IP forwarding and compares their statuses,
// messages, file bytes and commands with exact expectations. The fixture sets up a simulated host
// and points file access at its scratch directory, so the fixes and the test's own Read and Write
// meet on the same files. Commands go through runner_ to the simulated tools, and ServiceCalls
// picks the service calls out of their log; emptying sim/commands.log starts a new count. A
// core::Error is true when it holds a failure, so EXPECT_FALSE around a fix means it succeeded.
const core::Context kCtx = core::Context::Background();
const std::string kAnchor = "anchor \"varnel/*\"";
// Written out apart from varnelServices, so a changed port, padding or comment in that table fails
// the byte comparisons below.
const std::string kTallyd = "varnel-tallyd   17600/tcp\t\t\t#Varnel tallyd Raft consensus";
const std::string kKeeperd = "varnel-keeperd  17700/tcp\t\t\t#Varnel keeperd RPC";
const std::string kFrontend = "varnel-frontend 8080/tcp\t\t\t#Varnel frontend web UI";
const std::string kFerryd = "varnel-ferryd   8081/tcp\t\t\t#Varnel ferryd REST API";

class PfRows : public sim::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_FALSE(sim::SaveHost(env_, sim::FreshHost("comb1")));
    Write("sim/rc.d/pf", "dir=/etc/rc.d\n");
    testing::SetFileRoot(dir_);
  }
  void TearDown() override {
    // The file root is kept outside the fixture object; without this reset, later tests in the
    // process would still resolve host paths under this test's directory.
    testing::SetFileRoot("");
    ToolTest::TearDown();
  }
  Result Probe(ProbeFunc f, const Options& o = {}) { return f(kCtx, runner_, o); }
  core::Error Apply(ApplyFunc f, const Options& o = {}) { return f(kCtx, runner_, o); }
  bool Exists(const std::string& rel) { return ::access((dir_ + "/" + rel).c_str(), F_OK) == 0; }
  std::vector<std::string> ServiceCalls() {
    std::vector<std::string> lines;
    for (const auto& rec : Log()) {
      auto argv = rec["argv"].get<std::vector<std::string>>();
      if (argv[0] == "service") lines.push_back(core::Join(argv, " "));
    }
    return lines;
  }

  sim::SimRunner runner_{env_};
};

TEST_F(PfRows, AnchorProbe) {
  struct Case {
    const char* conf;  // nullptr: no file
    const char* status;
    std::string detail, hint;
  } cases[] = {
      {nullptr, "missing", "/etc/pf.conf does not exist yet", "create /etc/pf.conf containing " + kAnchor},
      {"block in all\n", "missing", "anchor not found in /etc/pf.conf", "add " + kAnchor + " to /etc/pf.conf"},
      // A plain search: a comment or a longer line counts.
      {"# anchor \"varnel/*\" goes here\n", "ok", "anchor present", ""},
      {"anchor \"varnel/*\" in on em0", "ok", "anchor present", ""},
      {"anchor \"varnel\"\n", "missing", "anchor not found in /etc/pf.conf", "add " + kAnchor + " to /etc/pf.conf"},
  };
  for (const auto& c : cases) {
    ::unlink((dir_ + "/etc/pf.conf").c_str());
    if (c.conf != nullptr) Write("etc/pf.conf", c.conf);
    Result r = Probe(probePfAnchor);
    EXPECT_EQ(r.ID, "pf-anchor");
    EXPECT_EQ(r.Status, c.status) << (c.conf ? c.conf : "(none)");
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(r.FixHint, c.hint);
  }
  ::unlink((dir_ + "/etc/pf.conf").c_str());
  // A directory in the file's place exists but cannot be read as a file, not even by root, which
  // separates "unknown" from "missing".
  ASSERT_EQ(::mkdir((dir_ + "/etc/pf.conf").c_str(), 0755), 0);
  Result r = Probe(probePfAnchor);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.FixHint, "add " + kAnchor + " to /etc/pf.conf");
  core::Error err = Apply(applyPfAnchor);
  EXPECT_TRUE(core::StartsWith(err.message(), "reading /etc/pf.conf: ")) << err.message();
  EXPECT_FALSE(Exists("etc/pf.conf.bak"));
}

TEST_F(PfRows, AnchorFixBytesBackupsAndReload) {
  // An empty file still gets the leading line feed, so "" becomes a blank line and then the anchor
  // line, whereas a file the fix creates starts with the anchor.
  struct Case {
    std::string before, after;
  } cases[] = {
      // The leading line feed is added also after a final one.
      {"block in all\n", "block in all\n\n" + kAnchor + "\n"},
      {"block in all", "block in all\n" + kAnchor + "\n"},
      {"", "\n" + kAnchor + "\n"},
  };
  for (const auto& c : cases) {
    Write("etc/pf.conf", c.before);
    ASSERT_EQ(::chmod((dir_ + "/etc/pf.conf").c_str(), 0600), 0);
    EXPECT_FALSE(Apply(applyPfAnchor));
    EXPECT_EQ(Read("etc/pf.conf"), c.after);
    EXPECT_EQ(Read("etc/pf.conf.bak"), c.before);
    struct stat st {};
    ::stat((dir_ + "/etc/pf.conf").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file keeps its mode";
    // The log is not emptied between cases: three fixes add up to three onestatus calls, which
    // also shows that this probe runs no service command.
    EXPECT_EQ(Probe(probePfAnchor).Status, "ok");
  }
  // pf is stopped: nothing reloads it; the fix only asked.
  EXPECT_EQ(ServiceCalls(), std::vector<std::string>(3, "service pf onestatus"));

  // A missing file is created with the anchor line alone; pf running, it is reloaded.
  ::unlink((dir_ + "/etc/pf.conf").c_str());
  ::unlink((dir_ + "/etc/pf.conf.bak").c_str());
  // pf is started while a conf is there and the file is removed afterwards, which leaves the fix
  // with a running pf and nothing on disk.
  Write("etc/pf.conf", "pass all\n");
  ASSERT_EQ(Run({"service", "pf", "onestart"}).code, 0);
  ::unlink((dir_ + "/etc/pf.conf").c_str());
  Write("sim/commands.log", "");
  EXPECT_FALSE(Apply(applyPfAnchor));
  EXPECT_EQ(Read("etc/pf.conf"), kAnchor + "\n");
  EXPECT_FALSE(Exists("etc/pf.conf.bak"));
  EXPECT_EQ(ServiceCalls(), std::vector<std::string>({"service pf onestatus", "service pf onereload"}));
  // pf runs while pf_enable is not YES: the running ruleset holds the anchor all the same.
  EXPECT_NE(Run({"pfctl", "-sr"}).out.find(kAnchor), std::string::npos);
  // An anchor already in place: no write, no reload.
  Write("sim/commands.log", "");
  EXPECT_FALSE(Apply(applyPfAnchor));
  EXPECT_EQ(ServiceCalls(), std::vector<std::string>{});
  EXPECT_FALSE(Exists("etc/pf.conf.bak"));
}

TEST_F(PfRows, ReplacedFileKeepsModeAndOwnerAndLeavesNoTemporary) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  Write("etc/services", "ssh 22/tcp\n");
  const std::string path = dir_ + "/etc/services";
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(Apply(applyEtcServices));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file newly created by root would belong to uid 0, so these ids show that owner and group
  // were carried over.
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::stat((path + ".bak").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const auto& name : core::testutil::ListDir(dir_ + "/etc")) {
    EXPECT_TRUE(name == "services" || name == "services.bak" || name == "defaults") << name;
  }
}

TEST_F(PfRows, BackupThatCannotBeWrittenLeavesTheFile) {
  Write("etc/pf.conf", "block in all\n");
  // A directory at the backup's path blocks the write for root too, which permission bits would
  // not. The backup comes before the change, so a failure there must leave the original bytes.
  ASSERT_EQ(::mkdir((dir_ + "/etc/pf.conf.bak").c_str(), 0755), 0);
  core::Error err = Apply(applyPfAnchor);
  EXPECT_TRUE(core::StartsWith(err.message(), "backing up /etc/pf.conf: ")) << err.message();
  EXPECT_EQ(Read("etc/pf.conf"), "block in all\n");
  Write("etc/services", "ssh 22/tcp\n");
  ASSERT_EQ(::mkdir((dir_ + "/etc/services.bak").c_str(), 0755), 0);
  err = Apply(applyEtcServices);
  EXPECT_TRUE(core::StartsWith(err.message(), "backing up /etc/services: ")) << err.message();
  EXPECT_EQ(Read("etc/services"), "ssh 22/tcp\n");
}

TEST_F(PfRows, PfEnabled) {
  Write("etc/pf.conf", "pass all\n");
  Write("etc/rc.conf", "pf_enable=\"yes\"\n");
  Result r = Probe(probePfEnabled);
  EXPECT_EQ(r.Status, "misconfigured");
  // Two states are judged, the boot setting as rc.conf spells it and whether pf runs now; the hint
  // has one command for each.
  EXPECT_EQ(r.Detail, "pf_enable=\"yes\" running=false");
  EXPECT_EQ(r.FixHint, "sysrc pf_enable=YES; service pf onestart");
  Write("sim/commands.log", "");
  EXPECT_FALSE(Apply(applyPfEnabled));
  // The "one" prefix makes rc run the command whatever pf_enable says. The fix asks for the status
  // first and starts pf only when it is stopped, so the second run below calls onestatus alone.
  EXPECT_EQ(ServiceCalls(), std::vector<std::string>({"service pf onestatus", "service pf onestart"}));
  r = Probe(probePfEnabled);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Detail, "pf_enable=YES, pf running");
  EXPECT_EQ(Run({"sysrc", "-n", "pf_enable"}).out, "YES\n");
  // Running already: only the rc.conf assignment is made again.
  Write("sim/commands.log", "");
  EXPECT_FALSE(Apply(applyPfEnabled));
  EXPECT_EQ(ServiceCalls(), std::vector<std::string>({"service pf onestatus"}));
}

TEST(ServicesLines, FormatAndMatching) {
  EXPECT_EQ(varnelServices[0].line(), kTallyd);
  EXPECT_EQ(varnelServices[2].line(), kFrontend);
  // The name has 24 characters, past the 16 columns, and still gets one blank. The port "1/x" goes
  // out unchanged, so line() does not check its fields.
  VarnelServiceEntry longName{"a-very-long-service-name", "1/x", "tcp", "c", {}};
  EXPECT_EQ(longName.line(), "a-very-long-service-name 1/x/tcp\t\t\t#c");
  const VarnelServiceEntry& keeperd = varnelServices[1];
  // A match needs the entry's own name and port/protocol; conflict is whichever name holds
  // 17700/tcp, the entry's own included. A non-empty conflict is therefore not yet a clash, and
  // the caller has to compare the name: "varnel-keeperd 17700/tcp # ours" yields both true and
  // "varnel-keeperd".
  struct Case {
    const char* line;
    bool match;
    const char* conflict;
  } cases[] = {
      {"varnel-keeperd 17700/tcp # ours", true, "varnel-keeperd"},
      {"varnel-keeperd\t17700/tcp keeperd-alias", true, "varnel-keeperd"},
      {"varnel-keeperd 17700/udp", false, ""},
      {"other 17700/tcp", false, "other"},
      {"# other 17700/tcp", false, ""},
      {"  other   17700/tcp  # x", false, "other"},
      {"varnel-keeperd", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(servicesLineMatch(c.line, keeperd), c.match) << c.line;
    EXPECT_EQ(servicesLinePortConflict(c.line, "17700", "tcp"), c.conflict) << c.line;
  }
}

TEST_F(PfRows, EtcServicesProbeAndFix) {
  const std::string all4 = kTallyd + "\n" + kKeeperd + "\n" + kFrontend + "\n" + kFerryd + "\n";
  // Only a file the fix creates gets the heading; an empty one does not. A missing final line feed
  // is supplied before the first entry, but no blank line follows an existing one, unlike in
  // pf.conf. A tcp entry with an alias counts as present, so where keeperd has one, only the other
  // three are appended, in table order.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    const char* status;
    std::string detail;
    std::optional<std::string> after;  // the file after -apply; nullopt: not written
  } cases[] = {
      {"missing file", std::nullopt, "missing", "/etc/services does not exist yet",
       "# Varnel service registrations - see docs/bootstrap.md\n" + all4},
      {"empty", "", "missing",
       "missing entries: varnel-tallyd, varnel-keeperd, varnel-frontend, varnel-ferryd", all4},
      {"no final newline", "ssh\t\t22/tcp", "missing",
       "missing entries: varnel-tallyd, varnel-keeperd, varnel-frontend, varnel-ferryd", "ssh\t\t22/tcp\n" + all4},
      {"comments and aliases", "# header\nvarnel-keeperd 17700/tcp keeperd # mine\nvarnel-keeperd 17700/udp\n",
       "missing", "missing entries: varnel-tallyd, varnel-frontend, varnel-ferryd",
       "# header\nvarnel-keeperd 17700/tcp keeperd # mine\nvarnel-keeperd 17700/udp\n" + kTallyd + "\n" + kFrontend +
           "\n" + kFerryd + "\n"},
      {"all present", all4, "ok", "all Varnel service entries present", std::nullopt},
  };
  for (const auto& c : cases) {
    ::unlink((dir_ + "/etc/services").c_str());
    ::unlink((dir_ + "/etc/services.bak").c_str());
    if (c.before) Write("etc/services", *c.before);
    Result r = Probe(probeEtcServices);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Detail, c.detail) << c.name;
    EXPECT_FALSE(Apply(applyEtcServices)) << c.name;
    if (c.after) {
      EXPECT_EQ(Read("etc/services"), *c.after) << c.name;
      if (c.before) {
        EXPECT_EQ(Read("etc/services.bak"), *c.before) << c.name;
      }
      EXPECT_EQ(Probe(probeEtcServices).Status, "ok") << c.name;
    } else {
      // Nothing was written, so the old bytes must stand. A case without after must have before
      // set, or this would dereference an empty optional.
      EXPECT_EQ(Read("etc/services"), *c.before) << c.name;
    }
    // A backup needs both an earlier file and a write: neither the created file nor the complete
    // one leaves any.
    EXPECT_EQ(Exists("etc/services.bak"), c.after.has_value() && c.before.has_value()) << c.name;
  }
}

TEST_F(PfRows, EtcServicesConflicts) {
  // http-alt on 8080/tcp is the standard name: informational, and it ends the probe.
  Write("etc/services", "http-alt\t8080/tcp\thttp-proxy\t# HTTP Alternate\n");
  Result r = Probe(probeEtcServices);
  // The other three daemons have no entry either, yet the status is not "missing": the tolerated
  // name alone decides the result.
  EXPECT_EQ(r.Status, "informational");
  EXPECT_EQ(r.Detail,
            "8080/tcp is registered to the standard name \"http-alt\", not \"varnel-frontend\" - this is not a conflict "
            "to resolve: Varnel's own daemons bind by fixed port number, never by looking the port up under either "
            "name, so varnel-frontend does not need this registration to work");
  EXPECT_EQ(r.FixHint, "no action needed");

  Write("etc/services", "ssh 22/tcp\nsomething 17700/tcp\n");
  r = Probe(probeEtcServices);
  // varnel-tallyd has no entry here as well, but a foreign name on a wanted port outranks missing
  // entries.
  EXPECT_EQ(r.Status, "misconfigured");
  EXPECT_EQ(r.Detail, "17700/tcp is already registered to \"something\", not \"varnel-keeperd\"");
  EXPECT_EQ(r.FixHint,
            "resolve the conflicting 17700/tcp entry in /etc/services by hand - Varnel will not overwrite an existing "
            "service registration");
  EXPECT_EQ(Apply(applyEtcServices).message(),
            "17700/tcp is already registered to \"something\", not \"varnel-keeperd\" - resolve this by hand before "
            "re-running");
  // The fix refuses as a whole: even varnel-tallyd, whose port is free, is not added, and with
  // nothing written there is no backup.
  EXPECT_EQ(Read("etc/services"), "ssh 22/tcp\nsomething 17700/tcp\n");
  EXPECT_FALSE(Exists("etc/services.bak"));
}

TEST(GatewayEnable, ProbeAndFix) {
  ScriptedRunner r;
  r.Expect({"sysrc", "-n", "gateway_enable"}, {0, "NO\n", ""});
  r.Expect({"sysctl", "-n", "net.inet.ip.forwarding"}, {0, "0\n", ""});
  Result res = probeGatewayEnable(kCtx, r, {});
  EXPECT_EQ(res.Status, "misconfigured");
  // gateway_enable counts for the next boot and the sysctl for the running kernel. The line feed
  // of "NO\n" is trimmed before the value is quoted.
  EXPECT_EQ(res.Detail, "gateway_enable=\"NO\" live-forwarding=false");
  EXPECT_EQ(res.FixHint, "sysrc gateway_enable=YES; sysctl net.inet.ip.forwarding=1");

  ScriptedRunner fix;
  fix.Expect({"sysrc", "gateway_enable=YES"}, {0, "gateway_enable: NO -> YES\n", ""});
  fix.Expect({"sysctl", "-n", "net.inet.ip.forwarding"}, {0, "0\n", ""});
  // The rc.conf assignment has already succeeded when the live one fails. The message is the
  // command line, a colon and the trimmed error output, hence "sysctl" appears twice.
  fix.Expect({"sysctl", "net.inet.ip.forwarding=1"}, {1, "", "sysctl: net.inet.ip.forwarding=1: Operation not permitted\n"});
  EXPECT_EQ(applyGatewayEnable(kCtx, fix, {}).message(),
            "sysctl net.inet.ip.forwarding=1: sysctl: net.inet.ip.forwarding=1: Operation not permitted");

  ScriptedRunner ok;
  // A lower-case yes counts as enabled, and the detail then prints YES rather than the value read.
  ok.Expect({"sysrc", "-n", "gateway_enable"}, {0, "yes\n", ""});
  ok.Expect({"sysctl", "-n", "net.inet.ip.forwarding"}, {0, "1\n", ""});
  EXPECT_EQ(probeGatewayEnable(kCtx, ok, {}).Detail, "gateway_enable=YES, net.inet.ip.forwarding=1 (live)");
  Options nat;
  EXPECT_FALSE(enableNAT(nat));
  nat.EnableNAT = true;
  EXPECT_TRUE(enableNAT(nat));
}

}  // namespace
}  // namespace varnel::install
