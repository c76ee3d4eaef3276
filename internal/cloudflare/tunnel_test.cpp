/*
 * Checks the rendered tunnel configuration as text, then whole reconcile passes of a Manager
 * against an emulated Cloudflare API and a scripted runner. A pass is judged by its traces: CNAME
 * records and logged requests in the emulator, command lines in the runner, and the files in the
 * run directory. No daemon is really started, so a test that needs a running connector calls
 * Running between two passes to lay down the locked pid file. An Error counts as true when it is
 * set, hence ASSERT_FALSE for success.
 */
#include "internal/cloudflare/tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/cloudflare/emulator_testing.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::cloudflare {
namespace {

using nlohmann::json;

TEST(RenderConfig, SortedRulesThenTheCatchAll) {
  // The rules go in as web, then api, so passing them through in the given order would fail the
  // comparison.
  auto text = RenderConfig("tun-1", "/usr/local/etc/cloudflared/tun-1.json",
                           {{"web.example.com", "10.0.0.5:8080"}, {"api.example.com", "10.0.0.6:80"}});
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            "tunnel: tun-1\n"
            "credentials-file: /usr/local/etc/cloudflared/tun-1.json\n"
            "ingress:\n"
            "  - hostname: api.example.com\n"
            "    service: http://10.0.0.6:80\n"
            "  - hostname: web.example.com\n"
            "    service: http://10.0.0.5:8080\n"
            "  - service: http_status:404\n");
}

TEST(RenderConfig, RefusesWhatWouldReachTheYAMLUnquoted) {
  const std::string newline = "cloudflare: ingress hostname/address must not contain newlines";
  const std::string shape =
      "cloudflare: ingress hostname/address must be letters, digits, '-' and '.' and an IPv4 address with port";
  // Each row spoils one value. The host "a.example\r" also breaks the permitted character set, yet
  // it gets the newline message, so that check comes before the shape check. The colon, the space
  // and the "#" matter because they have a meaning in unquoted YAML.
  struct Case {
    std::string tunnel, host, address, want;
  } cases[] = {
      {"t\n", "a.example", "10.0.0.1:80", "cloudflare: tunnelID/credentialsFile must not contain newlines"},
      {"t", "a.example\r", "10.0.0.1:80", newline},
      {"t", "a.example", "10.0.0.1:80\n", newline},
      {"t", "a.example #x", "10.0.0.1:80", shape},
      {"t", "a.example: {}", "10.0.0.1:80", shape},
      {"t", "", "10.0.0.1:80", shape},
      {"t", "a.example", "web:80", shape},
      {"t", "a.example", "[::1]:80", shape},
      {"t", "a.example", "10.0.0.1", shape},
      {"t", "a.example", "10.0.0.1:0", shape},
      {"t", "a.example", "10.0.0.1:80 # x", shape},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderConfig(c.tunnel, "/c.json", {{c.host, c.address}}).error().message(), c.want) << c.host << c.address;
  }
}

class TunnelTest : public testing::EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // The Manager takes the client by reference, so the base fixture is set up first. Its run
    // directory is a subdirectory, which leaves creating it and choosing its mode to the code
    // under test.
    manager_ = std::make_unique<Manager>(runner_, *client_, dir_ + "/run");
  }
  ~TunnelTest() override {
    // Closing the descriptor gives up the lock that Running took.
    if (lock_ >= 0) ::close(lock_);
  }
  core::Error Reconcile(const std::vector<DesiredExposure>& exposures) {
    return manager_->ReconcileExposures(ctx_, emu_->token(), zone_, "tun-1.cfargotunnel.com", "tun-1", "/creds.json",
                                        exposures);
  }
  // A connector under daemon(8): the pid file names a live process and is held locked.
  void Running() {
    // The file names the test process itself, which is certain to be alive. It is not signalled in
    // earnest, since "kill" goes to the scripted runner.
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/run/cloudflared.pid", self_ + "\n", 0644));
    lock_ = ::open((dir_ + "/run/cloudflared.pid").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
    runner_.Expect({"ps", "-o", "comm=", "-p", self_}, {0, "cloudflared\n"}, true);
  }
  int CNAMEs() {
    int n = 0;
    // Counting just this fixture's zone keeps records of other zones out of the result. The
    // comparison yields a bool that adds 0 or 1.
    for (const auto& r : emu_->Records()) n += r["zone"] == zone_ && r["type"] == "CNAME";
    return n;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& l : runner_.CallLines()) {
      // The "ps" calls come from liveness checks and change nothing, so they are dropped; starts
      // and kills remain, in order.
      if (!core::StartsWith(l, "ps ")) out.push_back(l);
    }
    return out;
  }

  std::string dir_ = core::testutil::TempDir("tunnel");
  // The process id and part of the fixture's address make zone names differ between processes and
  // fixtures, as in "zone-4242-70112".
  std::string zone_ = "zone-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000);
  core::ScriptedRunner runner_;
  std::unique_ptr<Manager> manager_;
  int lock_ = -1;
  const std::string self_ = std::to_string(::getpid());
};

mode_t Mode(const std::string& path) {
  // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison with
  // 0600 or 0700.
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(TunnelTest, OneExposureGetsCNAMEConfigAndConnector) {
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}));
  EXPECT_EQ(CNAMEs(), 1);
  const std::string run = dir_ + "/run";
  EXPECT_EQ(core::ReadFile(run + "/config.yml").value(),
            "tunnel: tun-1\ncredentials-file: /creds.json\ningress:\n  - hostname: web.example.com\n"
            "    service: http://10.0.0.5:80\n  - service: http_status:404\n");
  EXPECT_EQ(core::ReadFile(run + "/exposures.json").value(),
            "{\n  \"web.example.com\": {\n    \"vm_id\": \"vm-1\",\n    \"address\": \"10.0.0.5:80\"\n  }\n}");
  EXPECT_EQ(Mode(run + "/config.yml"), 0600u);
  EXPECT_EQ(Mode(run + "/exposures.json"), 0600u);
  EXPECT_EQ(Mode(run), 0700u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"daemon -f -p " + run + "/cloudflared.pid -o " + run +
                                              "/cloudflared.log cloudflared tunnel run --config " + run + "/config.yml"});
  // The exact listing also shows that no temporary file was left over. The pid and log files are
  // absent because the daemon was only scripted.
  EXPECT_EQ(core::testutil::ListDir(run), (std::vector<std::string>{"config.yml", "exposures.json"}));
}

TEST_F(TunnelTest, ConvergedStateWritesNothingAndStartsNothing) {
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}));
  // Supplies what a real daemon would have left behind, so that the second pass finds a live
  // connector and has no reason to start one.
  Running();
  emu_->ResetLog();
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}));
  EXPECT_EQ(emu_->Log().size(), 0u);
  // The one line is the start from the first pass; the second added neither a start nor a kill.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(TunnelTest, EmptyListDeletesRecordsAndStopsTheConnector) {
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}));
  Running();
  runner_.Expect({"kill", self_});
  ASSERT_FALSE(Reconcile({}));
  EXPECT_EQ(CNAMEs(), 0);
  // The sidecar is kept as an empty object rather than removed, whereas the config and the pid
  // file disappear, as the listing below shows.
  EXPECT_EQ(core::ReadFile(dir_ + "/run/exposures.json").value(), "{}");
  EXPECT_EQ(Lines().back(), "kill " + self_);
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/run"), std::vector<std::string>{"exposures.json"});
}

TEST_F(TunnelTest, GarbagePidFileStartsANewConnectorWithoutKilling) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/run", 0700));
  // The file is neither a number nor locked, so it names nobody who could be killed and the
  // connector counts as not running.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/run/cloudflared.pid", "not-a-pid", 0644));
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(core::StartsWith(Lines()[0], "daemon "));
}

TEST_F(TunnelTest, AChangedAddressReplacesTheRecordInOnePass) {
  // Without a pid file from the scripted daemon, the second pass again finds no running connector,
  // so the start must be answered twice.
  runner_.Expect({"daemon", "*"}, {}, true);
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}));
  emu_->ResetLog();
  ASSERT_FALSE(Reconcile({{"vm-1", "web.example.com", "10.0.0.9:80"}}));
  std::vector<std::string> methods;
  for (const auto& r : emu_->Log()) methods.push_back(r["method"]);
  // The DELETE comes before the POST, so the record for the old address is gone before its
  // replacement is created under the same host name.
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "DELETE", "GET", "POST"}));
  EXPECT_EQ(manager_->loadSidecar().value().at("web.example.com").address, "10.0.0.9:80");
}

TEST_F(TunnelTest, FirstFailureIsReportedAndEveryStepStillRuns) {
  runner_.Expect({"daemon", "*"}, {}, true);
  ASSERT_FALSE(Reconcile({{"vm-1", "old.example.com", "10.0.0.5:80"}}));
  // The rule fails just the DELETE, so the other requests of the pass still get the emulator's
  // normal answers.
  emu_->Faults(json::array({{{"method", "DELETE"}, {"status", 500},
                             {"json", {{"success", false}, {"errors", {{{"code", 1000}, {"message", "boom"}}}}}}}}));
  // The pass removes one host and adds another. The space makes the new name one that RenderConfig
  // refuses, yet the error returned is that of the earlier DELETE.
  core::Error err = Reconcile({{"vm-2", "bad name.example.com", "10.0.0.6:80"}});
  EXPECT_EQ(err.message(), "removing stale exposure for old.example.com: deleting CNAME for old.example.com: "
                           "cloudflare API error 1000: boom");
  auto sidecar = manager_->loadSidecar().value();
  EXPECT_EQ(sidecar.count("old.example.com"), 1u);  // kept for the next pass
  EXPECT_EQ(sidecar.count("bad name.example.com"), 1u);  // its CNAME was attempted first
  // The refused name must not reach the file, although the sidecar above already lists it.
  EXPECT_EQ(core::ReadFile(dir_ + "/run/config.yml").value().find("bad name"), std::string::npos);
}

TEST_F(TunnelTest, TornSidecarStopsThePassBeforeAnything) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/run", 0700));
  // The JSON breaks off inside a key, as after an interrupted write.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/run/exposures.json", "{\"web.example.com\": {\"vm_", 0600));
  EXPECT_EQ(Reconcile({{"vm-1", "web.example.com", "10.0.0.5:80"}}).message(),
            "loading exposure sidecar: decoding exposure sidecar: invalid JSON");
  // No request and no command went out, so the sidecar is loaded before either kind of work
  // begins.
  EXPECT_EQ(emu_->Log().size(), 0u);
  EXPECT_TRUE(runner_.CallLines().empty());
}

}  // namespace
}  // namespace varnel::cloudflare
