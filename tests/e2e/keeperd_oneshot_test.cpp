// keeperd's one-shot commands and its heartbeat as processes in a simulated Comb: the resets on
// the simulated tools (no tallyd running), the host configuration export, and the heartbeat of a
// serving keeperd against an HTTP server in the Comb.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using json = nlohmann::json;

const std::string kManaged = "ifz-ietq-wfogrcp-nyyzlezku";
const std::string kFactory = "goe-yrrr-tokfacykzt";

class KeeperdOneShot : public KeeperdLabTest {
 protected:
  RunResult Keeperd(std::vector<std::string> args) {
    args.insert(args.begin(), kKeeperd);
    return lab_->Exec("comb1", args);
  }
  // Whether a command could have destroyed anything.
  static bool Destructive(const CommandRecord& c) {
    if (c.argv.empty()) return false;
    const std::string& tool = c.argv[0];
    auto has = [&](const std::string& a) { return std::find(c.argv.begin(), c.argv.end(), a) != c.argv.end(); };
    return (tool == "jail" && has("-r")) || (tool == "bhyvectl" && has("--destroy")) ||
           (tool == "zfs" && has("destroy"));
  }
  size_t DestructiveCalls() {
    size_t n = 0;
    for (const auto& c : lab_->Commands("comb1")) n += Destructive(c) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Datasets() {
    auto r = lab_->Exec("comb1", {"zfs", "list", "-H", "-o", "name", "-r", "zroot"});
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<std::string> out;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::stat(lab_->HostPath("comb1", path).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
};

TEST_F(KeeperdOneShot, ResetsOnTheSimulatedTools) {
  StartLab({"comb1"});
  ASSERT_TRUE(lab_->Exec("comb1", {"zfs", "create", "zroot/varnel"}).ok());

  // A wrong phrase: nothing runs.
  auto wrong = Keeperd({"-reset-managed", "yes"});
  EXPECT_EQ(wrong.exit, 1);
  EXPECT_NE(wrong.err.find("keeperd: -reset-managed value \"yes\" does not match the required confirmation phrase "
                           "\"ifz-ietq-wfogrcp-nyyzlezku\" - nothing was done\n"),
            std::string::npos)
      << wrong.err;
  EXPECT_EQ(DestructiveCalls(), 0u);

  // An empty host, with a keeperd.json that cannot be read: the defaults' scope, and no tallyd.
  ASSERT_TRUE(lab_->WriteFile("comb1", kKeeperdConfig, "{not json", "0600"));
  auto empty = Keeperd({"-reset-managed", kManaged});
  EXPECT_EQ(empty.exit, 0) << empty.err;
  EXPECT_NE(empty.err.find("keeperd: reading /usr/local/etc/varnel/keeperd.json: "), std::string::npos) << empty.err;
  EXPECT_NE(empty.err.find(" - falling back to defaults for this one-shot command\n"), std::string::npos);
  EXPECT_NE(empty.err.find("keeperd: reset-managed: removed 0 jail(s) [], destroyed 0 VM(s) [], destroyed 0 "
                           "dataset(s) [], deleted 0 ISO(s) []\n"),
            std::string::npos)
      << empty.err;
  EXPECT_NE(empty.err.find("keeperd: reset complete\n"), std::string::npos);

  // A parent dataset with a child: the parent fails, the child listed after it goes, and the
  // next run removes the parent. A dataset outside the scope stays.
  ASSERT_TRUE(lab_->Exec("comb1", {"zfs", "create", "-p", "zroot/varnel/vms/web"}).ok());
  ASSERT_TRUE(lab_->Exec("comb1", {"zfs", "create", "zroot/keep"}).ok());
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/db/varnel/isos/a.iso", "iso", "0600"));
  // A managed jail goes; one outside the prefix stays.
  for (const std::string name : {"varnel-j1", "host-j"}) {
    auto made = lab_->Shell("comb1", "mkdir -p /varnel-jails/" + name + " && jail -c name=" + name +
                                         " path=/varnel-jails/" + name + " host.hostname=" + name + " ip4=inherit persist");
    ASSERT_TRUE(made.ok()) << made.err << made.error;
  }
  auto first = Keeperd({"-reset-managed", kManaged});
  EXPECT_EQ(first.exit, 1) << first.err;
  EXPECT_NE(first.err.find("keeperd: reset-managed: removed 1 jail(s) [j1], destroyed 0 VM(s) [], destroyed 1 "
                           "dataset(s) [vms/web], deleted 1 ISO(s) [a.iso]\n"),
            std::string::npos)
      << first.err;
  auto left = lab_->Exec("comb1", {"jls", "-n", "name"});
  EXPECT_EQ(left.out, "name=host-j\n");
  EXPECT_NE(first.err.find("keeperd: reset-managed: destroying dataset \"vms\": zfs destroy zroot/varnel/vms: "),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("keeperd: reset completed with 1 error(s), see log above\n"), std::string::npos);
  auto second = Keeperd({"-reset-managed", kManaged});
  EXPECT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(Datasets(), (std::vector<std::string>{"zroot", "zroot/varnel", "zroot/keep"}));

  // The factory reset's extras run as named, recursively; a missing one only logs.
  auto factory = Keeperd({"-factory-reset", kFactory, "-factory-reset-extra-datasets", "zroot/keep, zroot/gone"});
  EXPECT_EQ(factory.exit, 0) << factory.err;
  EXPECT_NE(factory.err.find("keeperd: factory-reset: destroying extra dataset/pool \"zroot/keep\"\n"),
            std::string::npos);
  EXPECT_NE(factory.err.find("keeperd: factory-reset: destroying dataset \"zroot/gone\": exit status 1: "),
            std::string::npos)
      << factory.err;
  EXPECT_NE(factory.err.find("keeperd: reset complete\n"), std::string::npos);
  EXPECT_EQ(Datasets(), (std::vector<std::string>{"zroot", "zroot/varnel"}));
}

TEST_F(KeeperdOneShot, ExportHostConfigWritesPrivateFiles) {
  StartLab({"comb1"});
  const std::string pf = "pass in all # token=keep-me\nanchor \"varnel/*\"\n";
  ASSERT_TRUE(lab_->Shell("comb1", "printf '%s\\n' \"hostname=comb1\" \"foo_token='a'\" > /etc/rc.conf").ok());
  ASSERT_TRUE(lab_->Shell("comb1", "printf 'root:$6$abc:0:0::0:0:Charlie:/root:/bin/sh\\n' > /etc/master.passwd").ok());
  ASSERT_TRUE(lab_->Exec("comb1", {"sh", "-c", "cat > /etc/pf.conf"}, pf).ok());
  const std::string out = "/var/db/varnel/export";
  // An older export's file with a wider mode.
  ASSERT_TRUE(lab_->WriteFile("comb1", out + "/rc.conf.redacted", "old", "0644"));
  ASSERT_EQ(::chmod(lab_->HostPath("comb1", out).c_str(), 0700), 0);

  auto r = Keeperd({"-export-host-config", out + "/snap"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("keeperd: export-host-config: wrote a redacted rc.conf/pf.conf/master.passwd snapshot to " +
                       out + "/snap\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lab_->ReadFile("comb1", out + "/snap/rc.conf.redacted"), "hostname=comb1\nfoo_token=\"REDACTED\"\n");
  EXPECT_EQ(lab_->ReadFile("comb1", out + "/snap/master.passwd.redacted"), "root:*:0:0::0:0:Charlie:/root:/bin/sh\n");
  EXPECT_EQ(lab_->ReadFile("comb1", out + "/snap/pf.conf"), pf);
  EXPECT_EQ(Mode(out + "/snap"), 0700u);
  for (const char* f : {"rc.conf.redacted", "master.passwd.redacted", "pf.conf"}) {
    EXPECT_EQ(Mode(out + "/snap/" + f), 0600u) << f;
  }

  // Into the existing directory: the 0644 file is replaced by a 0600 one.
  r = Keeperd({"-export-host-config", out});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Mode(out + "/rc.conf.redacted"), 0600u);
  EXPECT_EQ(lab_->ReadFile("comb1", out + "/rc.conf.redacted"), "hostname=comb1\nfoo_token=\"REDACTED\"\n");

  // A missing source stops at its step.
  ASSERT_TRUE(lab_->Shell("comb1", "rm /etc/pf.conf").ok());
  r = Keeperd({"-export-host-config", out + "/again"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("keeperd: hostconfig: reading \"/etc/pf.conf\": "), std::string::npos) << r.err;
}

// A heartbeat service in the Comb that answers every request with one status and logs each.
const char kHeartbeatServer[] = R"(
import http.server, sys
status, log = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
        self.send_response(status)
        self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 18080), H).serve_forever()
)";

TEST_F(KeeperdOneShot, HeartbeatOfAServingKeeperd) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  const std::string requests = "/var/db/varnel/heartbeat-requests";
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/db/varnel/heartbeat.py", kHeartbeatServer, "0644"));
  auto server = lab_->Spawn("comb1", {Python(), "/var/db/varnel/heartbeat.py", "302", requests});
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb1", 18080, 30s, &err)) << err << server->Log();

  ConfigureKeeperd("comb1", {{"pulsekite_enabled", true},
                             {"pulsekite_endpoint", "http://127.0.0.1:18080/ping/secret-key"},
                             {"pulsekite_interval", 3600000000000}});
  auto keeperd = StartKeeperd("comb1");
  const std::string failed =
      "keeperd: Pulsekite heartbeat for Hive \"comb1\" failed: Pulsekite returned HTTP 302\n";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (keeperd->Log().find(failed) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(keeperd->Log().find(failed), std::string::npos) << keeperd->Log();
  EXPECT_EQ(keeperd->Log().find("secret-key"), std::string::npos);
  // One request: no retry, the redirect not followed.
  EXPECT_EQ(lab_->ReadFile("comb1", requests), "GET /ping/secret-key\n");
  EXPECT_EQ(keeperd->Stop(), 0);

  // With the pause marker present nothing is sent, period after period; once it is gone the
  // next period pings again.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/run/varnel/pulsekite.pause", "", "0644"));
  ConfigureKeeperd("comb1", {{"pulsekite_enabled", true},
                             {"pulsekite_endpoint", "http://127.0.0.1:18080/ping/secret-key"},
                             {"pulsekite_interval", 1000000000}});
  keeperd = StartKeeperd("comb1");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(lab_->ReadFile("comb1", requests), "GET /ping/secret-key\n");
  ASSERT_TRUE(lab_->Shell("comb1", "rm /var/run/varnel/pulsekite.pause").ok());
  deadline = std::chrono::steady_clock::now() + 30s;
  while (lab_->ReadFile("comb1", requests) == "GET /ping/secret-key\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(lab_->ReadFile("comb1", requests).rfind("GET /ping/secret-key\nGET /ping/secret-key\n", 0), 0u);
  EXPECT_EQ(keeperd->Stop(), 0);
}

}  // namespace
}  // namespace varnel::e2e
