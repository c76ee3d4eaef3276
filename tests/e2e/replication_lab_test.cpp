// The replica freshness panel, the replication page and the why-not page of the frontend program
// on a three-Comb Colony of real tallyds and keeperds in simulated Combs, with a VM replicated from
// comb1 to comb2 over simulated HAST and an unreplicated jail; then the panel's ageing script and
// screenshots in headless Chromium.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kReplicaBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";

std::string commandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The text of one why-not answer, from its opening tag to its end.
std::string Answer(const std::string& page, const std::string& question) {
  const size_t at = page.find("data-question=\"" + question + "\"");
  if (at == std::string::npos) return "";
  const size_t end = page.find("</article>", at);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class ReplicationLab : public FrontendLabTest {
 protected:
  void StartColony() {
    StartThreeCombColony(
        [this] {
          for (const char* c : {"comb1", "comb2", "comb3"}) {
            ASSERT_TRUE(lab_->WriteFile(c, kReplicaBootROM, "rom", "0644"));
          }
        },
        [](const std::string&) {
          return json{{"peer_tls", false}, {"hast_enabled", true}, {"bhyve_bootrom", kReplicaBootROM},
                      {"reconcile_interval", 1000000000}, {"disk_size_mb", 64}};
        });
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      AwaitCall(c, "", "Status", json::object(), [](const json& r) {
        return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
               r["response"].value("raft_leader_id", "") == "comb1";
      });
    }
    json net = Call("comb1", "", "CreateNetwork",
                    {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 42}, {"subnet", "10.40.42.0/24"}}}});
    ASSERT_EQ(net["response"].value("error", "x"), "") << net.dump();
    json vm = Call("comb1", "", "CreateVM",
                   {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb1"}, {"replica_node_id", "comb2"},
                            {"network_id", "net-1"}}}});
    ASSERT_EQ(vm["response"].value("error", "x"), "") << vm.dump();
    json jail = Call("comb1", "", "CreateJail", {{"jail", {{"id", "j1"}, {"name", "cache"}, {"node_id", "comb1"}}}});
    ASSERT_EQ(jail["response"].value("error", "x"), "") << jail.dump();
  }
};

TEST_F(ReplicationLab, FreshnessReplicationAndWhyNot) {
  ASSERT_NO_FATAL_FAILURE(StartColony());
  auto fe = StartFrontend("comb1");

  // The VM page's panel: both ends asked of their own keeperd. The simulated hastd reports its
  // primary "degraded" (it has no peer link), so the pair reads degraded, never complete.
  std::string vmPage = AwaitPage("comb1", "/vms/db",
                                 {"id=\"replica-freshness\" data-verdict=\"degraded\"",
                                  "<td><code>comb1</code> <span class=\"muted replica-end\">owner</span></td><td>primary</td>",
                                  "<td><code>comb2</code> <span class=\"muted replica-end\">replica</span></td><td>secondary</td>"});
  ASSERT_EQ(vmPage.rfind("200\n", 0), 0u) << vmPage;
  EXPECT_NE(vmPage.find("<span class=\"badge critical\">degraded</span> At least one node reports HAST status other "
                        "than complete."),
            std::string::npos)
      << vmPage;
  EXPECT_NE(vmPage.find("data-observed-at-unix=\""), std::string::npos) << vmPage;
  // The jail has no replica: unprotected, nothing asked.
  std::string jailPage = AwaitPage("comb1", "/jails/j1", {"data-verdict=\"unprotected\""});
  EXPECT_NE(jailPage.find("No HAST replica is configured"), std::string::npos) << jailPage;

  std::string rep = AwaitPage("comb1", "/replication", {"data-id=\"db\" data-verdict=\"degraded\""});
  EXPECT_EQ(rep.rfind("200\n", 0), 0u) << rep;
  EXPECT_NE(rep.find("href=\"/vms/db\""), std::string::npos) << rep;
  EXPECT_NE(rep.find("1 Cell(s) have no HAST replica configured"), std::string::npos) << rep;
  EXPECT_EQ(rep.find("data-id=\"j1\""), std::string::npos) << rep;

  // Why not: the VM, the replica's Comb and the VM's network.
  std::string cell = AwaitPage("comb1", "/why-not?cell_id=db", {"data-question=\"cell-recoverable\""});
  EXPECT_NE(Answer(cell, "cell-migrate").find("data-verdict=\"unknown\""), std::string::npos) << cell;
  EXPECT_NE(Answer(cell, "cell-migrate").find("hastctl reports status: complete on the target"), std::string::npos);
  EXPECT_NE(Answer(cell, "cell-recoverable").find("data-verdict=\"unknown\""), std::string::npos) << cell;
  EXPECT_NE(cell.find("<option value=\"j1\">Jail cache (j1) \u00b7 comb1</option><option value=\"db\" selected>VM db "
                      "(db) \u00b7 comb1</option>"),
            std::string::npos)
      << cell;

  std::string comb = AwaitPage("comb1", "/why-not?node_id=comb2", {"data-question=\"comb-reboot\""});
  const std::string reboot = Answer(comb, "comb-reboot");
  EXPECT_NE(reboot.find("db (vm) stays running, unaffected, on its real owner comb1 during this reboot"),
            std::string::npos)
      << comb;
  EXPECT_EQ(reboot.find("[dependency-graph-simulator]"), std::string::npos) << reboot;  // comb2 owns nothing

  std::string net = AwaitPage("comb1", "/why-not?network_id=net-1", {"data-question=\"network-connectivity\""});
  const std::string connect = Answer(net, "network-connectivity");
  EXPECT_NE(connect.find("data-verdict=\"unknown\""), std::string::npos) << net;
  EXPECT_NE(connect.find("<strong>DNS (no observability)</strong>"), std::string::npos) << connect;
  EXPECT_EQ(connect.find("fetch failed"), std::string::npos) << connect;  // comb1's own bridge answered

  std::string nope = Get("comb1", "/why-not?cell_id=nope");
  EXPECT_NE(nope.find("Cell nope was not found as either a VM or a jail."), std::string::npos) << nope;

  // The browser: the ageing script under a mocked clock, and the screenshots.
  const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
  const std::string dir = wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots";
  const std::string cmd = "cd " + detail::Env("VARNEL_SOURCE_DIR") + " && nsenter --net=/proc/" +
                          std::to_string(lab_->InitPid("comb1")) +
                          "/ns/net node tests/e2e/replication_browser.js http://127.0.0.1:8080 db " + dir + " 2>&1";
  const std::string out = commandOutput(cmd);
  std::cout << out;
  for (const char* line : {"ok aged-at-load", "ok unchanged-between-ticks", "ok aged-on-tick", "ok aged-on-visible",
                           "ok clock-ahead", "ok replication-page-aged"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The VM page's own firewall table is wider than 600 px, so only its wide shot is held to this.
  EXPECT_NE(out.find("no-horizontal-scroll vm-replica-freshness 1280"), std::string::npos) << out;
  for (const char* name : {"replication", "why-not-cell", "why-not-comb", "why-not-network"}) {
    for (const char* width : {"1280", "600"}) {
      EXPECT_NE(out.find(std::string("no-horizontal-scroll ") + name + " " + width), std::string::npos)
          << name << " " << width << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace varnel::e2e
