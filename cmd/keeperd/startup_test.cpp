/*
 * Checks the start-up helpers against literal expected values, including the exact error texts and
 * the form of the start-up line. Cases mostly start from a configuration that has been through
 * applyKeeperdDefaults and then change one thing, so that a failure points at a single rule. Tests
 * that need files work in temporary directories and look at the resulting modes and contents on
 * the real file system.
 */
#include "cmd/keeperd/startup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::keeperd {
namespace {

using namespace std::chrono_literals;

// Gives each case a fresh configuration that passes the checks, so the field a case changes is the
// one that decides the outcome.
nodeconfig::Config Defaults() {
  nodeconfig::Config c;
  applyKeeperdDefaults(c);
  return c;
}

// umask can only be read by setting it, so this puts in 0 and restores the old value at once. In
// between, files created by another thread would get the wider mode.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Covers both sides of the phrase check, the modes of the directories created, the narrowing of an
// existing directory, and a path that cannot be created.
TEST(KeeperdStartup, TheDeadmanSwitchOnlyForTheExactPhrase) {
  core::ScriptedRunner runner;
  const std::string base = core::testutil::TempDir("deadman");
  // A leading space and a change of case are each enough to leave the switch off, which pins the
  // comparison as exact.
  struct Case {
    std::string value;
    bool built;
  } cases[] = {{kAllowUplinkBridgingPhrase, true},
               {std::string(" ") + kAllowUplinkBridgingPhrase, false},
               {"BOK-FNJMX-KBHGDE-JSTEVV", false},
               {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    nodeconfig::Config cfg;
    cfg.AllowUplinkBridging = c.value;
    // Each case gets its own numbered parent that does not exist yet, so both levels have to be
    // created and no case sees the directory of another.
    const std::string dir = base + "/" + std::to_string(n++) + "/deadman";
    auto sw = buildDeadmanSwitch(cfg, runner, dir);
    // Holds for the refused phrases as well: bridging left off is a normal result without a
    // manager, not an error.
    ASSERT_TRUE(sw.ok()) << sw.error().message();
    EXPECT_EQ(sw->manager != nullptr, c.built) << c.value;
    struct stat st {};
    // Without the phrase nothing may appear on disk, so stat has to fail exactly when no switch
    // was built.
    EXPECT_EQ(::stat(dir.c_str(), &st) == 0, c.built) << c.value;
    if (c.built) {
      // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
      // that st_mode also carries.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::stat(core::DirOf(dir).c_str(), &st), 0);
      // The parent's mode is subject to the umask: with 027 it comes out as 0750. The inner
      // directory is set by chmod, so its expected value above needs no such correction.
      EXPECT_EQ(st.st_mode & 07777, 0755u & ~CurrentUmask());
    }
  }

  nodeconfig::Config on;
  on.AllowUplinkBridging = kAllowUplinkBridgingPhrase;
  // A directory that already exists with a wider mode has to end up at 0700, not merely be
  // accepted.
  const std::string wide = base + "/wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  ASSERT_TRUE(buildDeadmanSwitch(on, runner, wide).ok());
  struct stat st {};
  ASSERT_EQ(::stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A regular file stands where the parent directory is needed, so creation fails for any user,
  // root included. Only the start of the message is compared, as the cause after it comes from the
  // system.
  const std::string blocked = base + "/file";
  std::ofstream(blocked) << "in the way";
  auto failed = buildDeadmanSwitch(on, runner, blocked + "/deadman");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("creating dead-man switch directory " + blocked + "/deadman: "))
      << failed.error().message();
}

// Pins each default, then shows that values already set, negative ones among them, survive the
// call.
TEST(KeeperdStartup, DefaultsFillOnlyEmptyFields) {
  nodeconfig::Config c = Defaults();
  EXPECT_EQ(c.RPCAddr, "127.0.0.1:17700");
  EXPECT_EQ(c.TallydSocket, "/var/run/varnel/tallyd.sock");
  EXPECT_EQ(c.ZFSBase, "zroot/varnel");
  EXPECT_EQ(c.ReconcileInterval, 30s);
  EXPECT_EQ(c.BhyvePrefix, "varnel-");
  EXPECT_EQ(c.ISODir, "/var/db/varnel/isos");
  EXPECT_EQ(c.JailPrefix, "varnel-");
  EXPECT_EQ(c.JailMountBase, "/varnel-jails");
  EXPECT_EQ(c.JailDiskSizeMB, 2048u);
  EXPECT_EQ(c.AssumptionCheckInterval, 60s);
  EXPECT_EQ(c.AssumptionHeartbeatInterval, 1h);
  EXPECT_EQ(c.AssumptionRunDeadline, 20s);
  EXPECT_EQ(c.AssumptionHistoryLimit, 200);
  EXPECT_EQ(c.AssumptionHistoryMaxAge, 720h);
  EXPECT_EQ(c.OriginCARenewalCheckInterval, 1h);
  EXPECT_EQ(c.PulsekiteInterval, 300s);
  EXPECT_EQ(c.PulsekiteTimeout, 10s);
  EXPECT_EQ(c.AssumptionStaleAfter, 0s);  // no stored default
  EXPECT_EQ(staleAfter(c), 180s);
  // Left without a value by the defaults, so "not set" can still be told from an explicit false.
  EXPECT_FALSE(c.HASTEnabled.has_value());

  nodeconfig::Config set;
  set.RPCAddr = "10.0.0.1:1";
  // Keeping the negative value matters: checkLoopIntervals can then refuse it instead of a default
  // hiding the mistake.
  set.ReconcileInterval = -5s;  // only zero is replaced
  set.AssumptionHistoryLimit = -1;
  applyKeeperdDefaults(set);
  EXPECT_EQ(set.RPCAddr, "10.0.0.1:1");
  EXPECT_EQ(set.ReconcileInterval, -5s);
  EXPECT_EQ(set.AssumptionHistoryLimit, -1);
}

TEST(KeeperdStartup, ListsMapsAndPeerPort) {
  EXPECT_TRUE(splitCommaList("").empty());
  EXPECT_TRUE(splitCommaList(" , ,, ").empty());
  EXPECT_EQ(splitCommaList(" a:1 ,b:2,, c "), (std::vector<std::string>{"a:1", "b:2", "c"}));
  // The key " c" keeps its space because the map parser trims nothing, unlike splitCommaList. "=x"
  // and "y=" each lack one side and vanish.
  EXPECT_EQ(parsePeerHostnameMap("a=b, c=d,=x,y="), (std::map<std::string, std::string>{{"a", "b"}, {" c", "d"}}));
  // "a" first maps to "b=c" and is then overwritten by the later "a=z"; "q" has no "=" and is
  // skipped.
  EXPECT_EQ(parsePeerHostnameMap("a=b=c,a=z,q"), (std::map<std::string, std::string>{{"a", "z"}}));
  EXPECT_TRUE(parsePeerHostnameMap("").empty());

  nodeconfig::Config c = Defaults();
  EXPECT_EQ(peerPort(c), "17700");
  c.PeerKeeperdPort = "18000";
  EXPECT_EQ(peerPort(c), "18000");
  c.PeerKeeperdPort = "";
  // With neither an explicit port nor one in the address, the result is empty.
  c.RPCAddr = "noport";
  EXPECT_EQ(peerPort(c), "");
}

TEST(KeeperdStartup, AssumptionUplink) {
  struct Case {
    std::string uplink, nat, want;
  };
  // The third row is the telling one: a NAT uplink without an uplink gives nothing.
  for (const Case& c : std::vector<Case>{{"em0", "", "em0"}, {"em0", "igb1", "igb1"}, {"", "igb1", ""}, {"", "", ""}}) {
    nodeconfig::Config cfg;
    cfg.Uplink = c.uplink;
    cfg.NATUplink = c.nat;
    EXPECT_EQ(assumptionUplink(cfg), c.want) << c.uplink << "/" << c.nat;
  }
}

TEST(KeeperdStartup, AssumptionChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(nodeconfig::Config&)> set;
    std::string error;
  };
  // Each case breaks one rule against the default check interval of 60s. The stale case uses 100s,
  // just under the required 120s, and the deadline case uses exactly 60s to show that equality is
  // refused.
  const Case cases[] = {
      {"defaults pass", [](auto&) {}, ""},
      {"check interval", [](auto& c) { c.AssumptionCheckInterval = -1s; }, "assumption_check_interval must be positive"},
      {"heartbeat", [](auto& c) { c.AssumptionHeartbeatInterval = 30s; },
       "assumption_heartbeat_interval (30s) must be >= assumption_check_interval (1m0s)"},
      {"stale after", [](auto& c) { c.AssumptionStaleAfter = 100s; },
       "assumption_stale_after (1m40s) must be at least 2x assumption_check_interval (1m0s)"},
      {"run deadline equal", [](auto& c) { c.AssumptionRunDeadline = 60s; },
       "assumption_run_deadline (1m0s) must be less than assumption_check_interval (1m0s)"},
      {"history limit", [](auto& c) { c.AssumptionHistoryLimit = -3; }, "assumption_history_limit must be positive"},
      {"history age", [](auto& c) { c.AssumptionHistoryMaxAge = -1s; }, "assumption_history_max_age must be positive"},
  };
  for (const auto& c : cases) {
    nodeconfig::Config cfg = Defaults();
    c.set(cfg);
    core::Error err = validateAssumptionSettings(cfg);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
}

TEST(KeeperdStartup, LoopPeriodsMustBePositive) {
  const std::pair<std::function<void(nodeconfig::Config&)>, std::string> cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.ReconcileInterval = -30s; }, "reconcile_interval must be positive"},
      {[](auto& c) { c.OriginCARenewalCheckInterval = -1s; }, "origin_ca_renewal_check_interval must be positive"},
      {[](auto& c) { c.PulsekiteInterval = -5s; }, ""},  // the heartbeat is off
      {[](auto& c) {
         // The same -5s passed in the case before; switching the heartbeat on is what makes it an
         // error.
         c.PulsekiteEnabled = true;
         c.PulsekiteInterval = -5s;
       },
       "pulsekite_interval must be positive"},
  };
  for (const auto& [set, want] : cases) {
    // Defaults go in before the case's change. The other way round, a zero set by a case would be
    // replaced before the check saw it.
    nodeconfig::Config cfg = Defaults();
    set(cfg);
    core::Error err = checkLoopIntervals(cfg);
    EXPECT_EQ(err ? err.message() : "", want);
  }
}

TEST(KeeperdStartup, TLSAndPAMAndCloudflareChecks) {
  nodeconfig::Config c = Defaults();
  EXPECT_FALSE(checkPAMNeedsTLS(c));
  EXPECT_FALSE(checkTLSPair(c));
  c.PAMService = "varnel";
  // A certificate without a key breaks both rules, so this also shows which text a caller that
  // runs the PAM check first will report.
  c.TLSCert = "/x.pem";  // PAM's text comes first, not the pair's
  EXPECT_EQ(checkPAMNeedsTLS(c).message(),
            "pam_service requires tls_cert/tls_key to also be set - a login password must not travel to this RPC over "
            "a plaintext channel");
  c.PAMService = "";
  c.TLSCert = "";
  c.TLSKey = "/k";
  // Without a PAM service this check has no objection to half a pair and leaves it to
  // checkTLSPair.
  EXPECT_FALSE(checkPAMNeedsTLS(c));
  EXPECT_EQ(checkTLSPair(c).message(), "both tls_cert and tls_key must be set together");

  std::string dir = core::testutil::TempDir("keeperd-startup");
  nodeconfig::Config cf = Defaults();
  // The file does not exist yet, so the first error below proves that the missing settings are
  // found before any read.
  cf.CloudflareTokenFile = dir + "/token";
  cf.CloudflareZoneID = "z";
  EXPECT_EQ(checkCloudflare(cf).error().message(),
            "cloudflare_token_file requires cloudflare_zone_id, cloudflare_tunnel_id, and "
            "cloudflare_tunnel_credentials_file to also be set");
  cf.CloudflareTunnelID = "t";
  cf.CloudflareTunnelCredentialsFile = "/c";
  EXPECT_EQ(checkCloudflare(cf).error().message(),
            "reading cloudflare_token_file: open " + dir + "/token: no such file or directory");
  std::ofstream(dir + "/token") << "  secret\n";
  EXPECT_EQ(*checkCloudflare(cf), "secret");

  EXPECT_EQ(readRestartGuardrailToken(dir + "/none").reason, "no such file");
  std::ofstream(dir + "/blank") << " \n\t";
  EXPECT_EQ(readRestartGuardrailToken(dir + "/blank").reason, "the file is empty");
  std::ofstream(dir + "/tok") << "\n tok-1 \n";
  auto t = readRestartGuardrailToken(dir + "/tok");
  EXPECT_EQ(t.token, "tok-1");
  EXPECT_EQ(t.reason, "");
  // Reading a directory fails for a reason other than absence, which reaches the third kind of
  // reason. rfind with position 0 tests for a prefix.
  EXPECT_EQ(readRestartGuardrailToken(dir).reason.rfind("reading it failed: ", 0), 0u);
}

TEST(KeeperdStartup, StartupLineKeepsTheFormTheGatesRead) {
  nodeconfig::Config c = Defaults();
  c.Uplink = "em0";
  // Differs from Uplink on purpose: the line has to show em0 as vlan-uplink, not the NAT
  // interface.
  c.NATUplink = "em1";
  c.JailEnabled = true;
  std::string line = startupLine(c, "comb-a", "17700");
  // Only the start of the build identity is compared, because what follows differs from build to
  // build.
  EXPECT_EQ(line.rfind("keeperd: build=", 0), 0u) << line;
  EXPECT_NE(line.find(" listening on 127.0.0.1:17700 (node-id=comb-a, tallyd-socket=/var/run/varnel/tallyd.sock, "
                      "vlan-uplink=em0, hast-enabled=false, jail-enabled=true, peer-keeperd-port=17700, tls=false, "
                      "cloudflare-enabled=false, pam-service=)"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace varnel::keeperd
