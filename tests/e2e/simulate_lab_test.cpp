// The failure simulation, maintenance and coverage pages of the frontend program on a three-Comb
// Colony of real tallyds and keeperds in simulated Combs, with a replicated VM and jail on two
// managed networks: a follower's loss survives, the leader's cannot be vouched for, an unknown id
// comes back as keeperd's own refusal, the planner takes the leader last, and the coverage map
// lists every scenario family with its tally and gaps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kSimBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";

std::string commandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

class SimulateLab : public FrontendLabTest {
 protected:
  // Reads the page until it holds every text in order. keeperd's reachability probes of 3 s can
  // miss on a loaded machine, so one load may read a voter unknown; the wait spans a few periods.
  std::string AwaitPage(const std::string& comb, const std::string& path, const std::vector<std::string>& texts) {
    std::string page;
    for (int round = 0; round < 3; ++round) {
      for (Patience p; p.More();) {
        page = Get(comb, path);
        size_t at = 0;
        bool all = true;
        for (const auto& t : texts) {
          at = page.find(t, at);
          if (at == std::string::npos) {
            all = false;
            break;
          }
        }
        if (all) return page;
        std::this_thread::sleep_for(500ms);
      }
    }
    return page;
  }
  void StartReplicatedColony() {
    StartThreeCombColony(
        [this] {
          for (const char* c : {"comb1", "comb2", "comb3"}) ASSERT_TRUE(lab_->WriteFile(c, kSimBootROM, "rom", "0644"));
        },
        [](const std::string&) {
          return json{{"peer_tls", false}, {"hast_enabled", true}, {"bhyve_bootrom", kSimBootROM},
                      {"reconcile_interval", 1000000000}, {"disk_size_mb", 64}};
        });
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      AwaitCall(c, "", "Status", json::object(), [](const json& r) {
        return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
               r["response"].value("raft_leader_id", "") == "comb1";
      });
    }
    for (auto [id, name, vlan] : {std::tuple{"net-1", "lan", 41}, std::tuple{"net-2", "dmz", 42}}) {
      json net = Call("comb1", "", "CreateNetwork",
                      {{"network", {{"id", id}, {"name", name}, {"vlan_id", vlan},
                                    {"subnet", "10.40." + std::to_string(vlan) + ".0/24"}}}});
      ASSERT_EQ(net["response"].value("error", "x"), "") << net.dump();
    }
    json vm = Call("comb1", "", "CreateVM",
                   {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb1"}, {"replica_node_id", "comb2"},
                            {"network_id", "net-1"}}}});
    ASSERT_EQ(vm["response"].value("error", "x"), "") << vm.dump();
    json jail = Call("comb1", "", "CreateJail",
                     {{"jail", {{"id", "www"}, {"name", "www"}, {"node_id", "comb2"}, {"replica_node_id", "comb3"},
                                {"network_id", "net-2"}}}});
    ASSERT_EQ(jail["response"].value("error", "x"), "") << jail.dump();
  }
  // Headless Chromium inside the Comb's network namespace, at 1280 and 600 px.
  void Screenshot(const std::string& comb, const std::string& path, const std::string& name) {
    const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
    const std::string dir = wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots";
    const std::string cmd = "cd " + detail::Env("VARNEL_SOURCE_DIR") + " && nsenter --net=/proc/" +
                            std::to_string(lab_->InitPid(comb)) +
                            "/ns/net node tests/e2e/frontend_screenshot.js 'http://127.0.0.1:8080" + path + "' " + dir +
                            " '' " + name + " 2>&1";
    const std::string out = commandOutput(cmd);
    EXPECT_NE(out.find("ok 1280"), std::string::npos) << cmd << "\n" << out;
    EXPECT_NE(out.find("no-horizontal-scroll 600"), std::string::npos) << out;
  }
};

TEST_F(SimulateLab, FollowerLeaderUnknownWavesAndCoverage) {
  ASSERT_NO_FATAL_FAILURE(StartReplicatedColony());
  auto fe = StartFrontend("comb2");

  // A follower's loss: the other two are reachable and the leader stays.
  std::string follower = AwaitPage("comb2", "/simulate?node_id=comb3",
                                   {"<span class=\"badge ready\">quorum survives</span>",
                                    "Confirmed-reachable remaining voters meet the Raft majority.",
                                    "Cells replica-backed by comb3", "<td><code>www</code></td>"});
  ASSERT_EQ(follower.rfind("200\n", 0), 0u) << follower;
  EXPECT_TRUE(has(follower, "<span class=\"badge ready\">quorum survives</span>")) << follower;
  EXPECT_TRUE(has(follower, "<option value=\"comb3\" selected>comb3</option>")) << follower;
  Screenshot("comb2", "/simulate?node_id=comb3", "simulate-follower");

  // The leader's loss cannot be vouched for by the leader's own probes.
  std::string leader = Get("comb2", "/simulate?node_id=comb1");
  EXPECT_TRUE(has(leader, "quorum status UNKNOWN")) << leader;
  EXPECT_TRUE(has(leader, "The simulated node is the current leader. Its reachability checks do not prove that the "
                          "remaining voters can reach one another to elect a replacement."))
      << leader;
  EXPECT_TRUE(has(leader, "<td><code>db</code></td><td>db</td><td>vm</td><td>comb2</td>")) << leader;
  Screenshot("comb2", "/simulate?node_id=comb1", "simulate-leader");

  // An id keeperd does not know: its refusal, as it comes, with both forms still there.
  std::string nope = Get("comb2", "/simulate?node_id=nope");
  EXPECT_TRUE(has(nope, "node_id &quot;nope&quot; is not recognized: it does not appear in the raft configuration or "
                        "as an owner/replica placement for any VM or jail"))
      << nope;
  EXPECT_TRUE(has(nope, "id=\"simulate-node-form\"")) << nope;
  EXPECT_TRUE(has(nope, "<option value=\"net-2\">dmz (net-2)</option>")) << nope;
  Screenshot("comb2", "/simulate?node_id=nope", "simulate-unknown");

  std::string network = Get("comb2", "/simulate?network_id=net-1");
  EXPECT_TRUE(has(network, "This report follows declared network_id attachments only.")) << network;
  EXPECT_TRUE(has(network, "<td><code>db</code></td><td>db</td><td>comb1</td>")) << network;
  Screenshot("comb2", "/simulate?network_id=net-1", "simulate-network");

  // The planner: the followers first in id order, the leader last.
  std::string waves = AwaitPage("comb2", "/maintenance",
                                {"Wave 1 &middot; comb2</h3><span class=\"badge quorum-preserved\">quorum-preserved",
                                 "Wave 2 &middot; comb3</h3><span class=\"badge quorum-preserved\">quorum-preserved",
                                 "Wave 3 &middot; comb1</h3><span class=\"badge unknown\">unknown",
                                 "The simulated node is the current leader."});
  EXPECT_TRUE(has(waves, "Wave 3 &middot; comb1</h3><span class=\"badge unknown\">unknown")) << waves;
  EXPECT_TRUE(has(waves, "<a href=\"/vms/db\">db</a>")) << waves;
  Screenshot("comb2", "/maintenance", "maintenance");

  // The coverage map: every family, the tally in rank order, then the gaps.
  std::string cover = AwaitPage("comb2", "/resilience-coverage",
                                {"data-kind=\"quorum-tolerance\" data-target=\"cluster\"",
                                 "data-kind=\"comb-failure\" data-target=\"comb1\"",
                                 "data-kind=\"network-failure\" data-target=\"net-1\"", "Losing this network would affect 1 attached cell(s).",
                                 "data-kind=\"cell-recoverability\" data-target=\"db\"",
                                 "data-kind=\"network-connectivity\" data-target=\"net-1\"",
                                 "data-kind=\"hast-dual-primary\" data-target=\"db\"", "Not survivable", "Simulated",
                                 "Untested", "Physically rehearsed", "Stale", "Uplink/physical-NIC loss",
                                 "Correlated or simultaneous multi-node failure", "No persisted test-execution ledger"});
  for (const char* t : {"data-kind=\"network-failure\" data-target=\"net-2\"", "data-kind=\"hast-dual-primary\" data-target=\"www\"",
                        "data-kind=\"cell-recoverability\" data-target=\"www\"", "Physically rehearsed",
                        "No persisted test-execution ledger"}) {
    EXPECT_TRUE(has(cover, t)) << t << "\n" << cover;
  }
  Screenshot("comb2", "/resilience-coverage", "resilience-coverage");
}

}  // namespace
}  // namespace varnel::e2e
