// The Colony overview of the frontend program on real tallyds and keeperds in simulated Combs: a
// three-Comb Colony with a VM on comb2 and one replicated from comb1 to comb2 over simulated HAST
// shows three cards, agreed state and its HAST pair in sync; the health tree keeps its key order;
// the topology draws the VM under its network; headless Chromium sees the fragments poll only
// while the tab is visible; a Comb whose keeperd stopped reads unknown; and a one-Comb Colony with
// a ready VM is the page the README's run command leads to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kOvBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";

std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class OverviewLab : public FrontendLabTest {
 protected:
  json KeeperdSettings() const {
    return json{{"peer_tls", false}, {"hast_enabled", true}, {"bhyve_bootrom", kOvBootROM},
                {"reconcile_interval", 1000000000}, {"disk_size_mb", 64}, {"uplink", "em0"}};
  }
  // What a Comb that runs VMs on managed networks needs before its keeperd starts.
  void PrepareComb(const std::string& comb) {
    ASSERT_TRUE(lab_->WriteFile(comb, kOvBootROM, "rom", "0644"));
    ASSERT_TRUE(lab_->Exec(comb, {"zfs", "create", "-p", "zroot/varnel"}).ok());
  }
  void CreateVM(const std::string& comb, const json& vm) {
    json r = Call(comb, "", "CreateVM", {{"vm", vm}});
    ASSERT_EQ(r["response"].value("error", "x"), "") << r.dump();
  }
  void AwaitReady(const std::string& comb, const std::string& id) {
    AwaitCall(comb, "", "GetVM", {{"id", id}}, [](const json& r) {
      return r["response"]["vm"].value("phase", "") == "VM_PHASE_READY";
    });
  }
  // A page read until it holds every text; a simulated Comb's answer can miss the 3 s call bound
  // on a loaded machine, so the wait spans a few patience periods.
  std::string AwaitAll(const std::string& comb, const std::string& path, const std::vector<std::string>& texts) {
    std::string page;
    for (int round = 0; round < 3; ++round) {
      page = AwaitPage(comb, path, texts);
      bool all = true;
      for (const auto& t : texts) all = all && page.find(t) != std::string::npos;
      if (all) break;
    }
    return page;
  }
  std::string ScreenshotDir() const {
    const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
    return wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots";
  }
  std::string InComb(const std::string& comb, const std::string& script, const std::string& args) {
    const std::string cmd = "cd " + detail::Env("VARNEL_SOURCE_DIR") + " && nsenter --net=/proc/" +
                            std::to_string(lab_->InitPid(comb)) + "/ns/net node tests/e2e/" + script + " " + args +
                            " 2>&1";
    return shellOutput(cmd);
  }
};

TEST_F(OverviewLab, ThreeCombsPollingAndALostKeeperd) {
  ASSERT_NO_FATAL_FAILURE(StartThreeCombColony(
      [this] {
        for (const char* c : {"comb1", "comb2", "comb3"}) ASSERT_NO_FATAL_FAILURE(PrepareComb(c));
      },
      [this](const std::string&) { return KeeperdSettings(); }));
  for (const char* c : {"comb1", "comb2", "comb3"}) {
    AwaitCall(c, "", "Status", json::object(), [](const json& r) {
      return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
             r["response"].value("raft_leader_id", "") == "comb1";
    });
  }
  json net = Call("comb1", "", "CreateNetwork",
                  {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 41}, {"subnet", "10.40.41.0/24"}}}});
  ASSERT_EQ(net["response"].value("error", "x"), "") << net.dump();
  ASSERT_NO_FATAL_FAILURE(CreateVM("comb1", {{"id", "app"}, {"name", "app"}, {"vcpus", 1}, {"memory_mb", 256},
                                             {"node_id", "comb2"}, {"network_id", "net-1"},
                                             {"desired_state", "VM_STATE_RUNNING"}}));
  ASSERT_NO_FATAL_FAILURE(CreateVM("comb1", {{"id", "db"}, {"name", "db"}, {"vcpus", 1}, {"memory_mb", 256},
                                             {"node_id", "comb1"},
                                             {"replica_node_id", "comb2"}, {"network_id", "net-1"},
                                             {"desired_state", "VM_STATE_RUNNING"}}));
  AwaitReady("comb1", "app");
  AwaitReady("comb1", "db");
  auto fe = StartFrontend("comb1");

  // Three cards, the digests agreed, the one HAST pair read from both ends. The simulated hastd's
  // primary always reports "degraded", so the pair is read and counted as not in sync: 0 of 1.
  const std::string hast =
      "title=\"each resource&#39;s HAST state was read from both of the nodes that hold it\"><span "
      "class=\"ov-metric-label\">HAST</span> <b>0/1</b>";
  std::string page = AwaitAll("comb1", "/",
                              {"State agreed", hast, "<span class=\"ov-metric-label\">Combs</span> <b>3/3</b>",
                               "<span class=\"ov-metric-label\">Cells</span> <b>2/2</b>"});
  ASSERT_EQ(page.rfind("200\n", 0), 0u) << page;
  EXPECT_EQ(count(page, "<tr data-node-id="), 3u) << page;
  EXPECT_NE(page.find("State agreed"), std::string::npos) << page;
  EXPECT_NE(page.find(hast), std::string::npos) << page;
  EXPECT_NE(page.find("<tr data-node-id=\"comb2\" data-state=\"ok\">"), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"/vms/app\""), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"ov-role is-leader\">Leader</span>"), std::string::npos) << page;

  // The health tree, read keeping its key order.
  std::string tree = Get("comb1", "/cluster-health.json");
  ASSERT_EQ(tree.rfind("200\n", 0), 0u) << tree;
  auto root = nlohmann::ordered_json::parse(tree.substr(4));
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "kind", "level", "state", "leaf", "observedAtUnix",
                                            "ageSeconds", "defaultExpanded", "inventoryComplete", "children"}));
  ASSERT_EQ(root["children"].size(), 3u) << tree;
  EXPECT_EQ(root["children"][1]["key"], "host:comb2");
  EXPECT_EQ(root["children"][1]["children"][0]["key"], "vm:app");
  EXPECT_TRUE(root["inventoryComplete"].get<bool>());

  // The topology: app under lan, on comb2.
  std::string topo = Get("comb1", "/topology");
  ASSERT_EQ(topo.rfind("200\n", 0), 0u) << topo;
  size_t lan = topo.find("data-network-id=\"net-1\"");
  ASSERT_NE(lan, std::string::npos) << topo;
  size_t comb2 = topo.find("data-node-id=\"comb2\"", lan);
  ASSERT_NE(comb2, std::string::npos) << topo;
  EXPECT_NE(topo.find("href=\"/vms/app\"", comb2), std::string::npos) << topo;
  EXPECT_EQ(topo.find("Some topology data could not be loaded"), std::string::npos) << topo;

  // The browser: polls, hidden tab, failed refresh, view switch, screenshots.
  const std::string shots = ScreenshotDir();
  std::string out = InComb("comb1", "frontend_overview_browser.js", "http://127.0.0.1:8080 " + shots + " 25");
  std::cout << out;
  for (const char* want : {"ok polls-while-visible", "ok none-while-hidden", "ok failed-refresh-keeps-content",
                           "ok view-switch cards", "ok view-switch matrix", "ok view-switch table", "ok no-script-view",
                           "ok no-horizontal-scroll-600 overview", "ok no-horizontal-scroll-600 topology",
                           "ok screenshots"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }

  // comb3's keeperd stopped: its card unknown, the chip says what is not known.
  k3_->Stop();
  page = AwaitAll("comb1", "/", {"1 Comb(s) could not be observed, so the Colony&#39;s health is not fully known",
                                 "<tr data-node-id=\"comb3\" data-state=\"unknown\">"});
  EXPECT_NE(page.find("<tr data-node-id=\"comb3\" data-state=\"unknown\">"), std::string::npos) << page;
  EXPECT_NE(page.find("title=\"1 Comb(s) could not be observed, so the Colony&#39;s health is not fully known\"><span "
                      "class=\"dot unknown\"></span>Unknown</span>"),
            std::string::npos)
      << page;

  // This Comb's own keeperd stopped: the tree is unavailable.
  k1_->Stop();
  std::string gone;
  for (Patience p; p.More();) {
    gone = Get("comb1", "/cluster-health.json");
    if (gone.rfind("503\n", 0) == 0) break;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(gone, "503\ncluster health is unavailable\n");
}

TEST_F(OverviewLab, OneCombWithAReadyVM) {
  ASSERT_NO_FATAL_FAILURE(StartLab({"comb1"}));
  ASSERT_NO_FATAL_FAILURE(PrepareComb("comb1"));
  ASSERT_NO_FATAL_FAILURE(StartTallydColony({"comb1"}));
  ConfigureKeeperd("comb1", KeeperdSettings());
  k1_ = StartKeeperd("comb1");
  AwaitCall("comb1", "", "Status", json::object(),
            [](const json& r) { return r["response"].value("raft_leader_id", "") == "comb1"; });
  json net = Call("comb1", "", "CreateNetwork", {{"network", {{"id", "lan"}, {"subnet", "10.20.0.0/24"}}}});
  ASSERT_EQ(net["response"].value("error", "x"), "") << net.dump();
  ASSERT_NO_FATAL_FAILURE(CreateVM("comb1", {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 256},
                                             {"node_id", "comb1"}, {"network_id", "lan"},
                                             {"desired_state", "VM_STATE_RUNNING"}}));
  AwaitReady("comb1", "web");
  auto fe = StartFrontend("comb1");
  std::string page = AwaitAll("comb1", "/", {"<span class=\"ov-metric-label\">Combs</span> <b>1/1</b>",
                                             "<span class=\"ov-metric-label\">Cells</span> <b>1/1</b>"});
  ASSERT_EQ(page.rfind("200\n", 0), 0u) << page;
  EXPECT_NE(page.find("href=\"/vms/web\""), std::string::npos) << page;
  const std::string out =
      InComb("comb1", "frontend_screenshot.js", "http://127.0.0.1:8080/ " + ScreenshotDir() + " '' overview-one-comb");
  EXPECT_NE(out.find("ok 1280"), std::string::npos) << out;
  EXPECT_NE(out.find("no-horizontal-scroll 600"), std::string::npos) << out;
  std::cout << out;
}

}  // namespace
}  // namespace varnel::e2e
