// The invariants page of the frontend program on a three-Comb Colony of real tallyds and keeperds
// in simulated Combs, with a VM replicated over simulated HAST: a follower's front end finds the
// Colony tolerant of any one loss, the leader's cannot vouch for its own loss, and a Comb whose
// keeperd accepts calls and never answers costs the page bounded waits and reads unreachable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kInvBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";

// What a shell command printed, standard error included.
std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class InvariantsLab : public FrontendLabTest {
 protected:
  // Reads the page until it holds every text. A simulated Comb's HostStats can take longer than
  // the page's 3 s call deadline on a loaded machine, so a load may read a Comb unreachable; the
  // wait spans a few patience periods.
  std::string AwaitPage(const std::string& comb, const std::vector<std::string>& texts) {
    std::string page;
    for (int round = 0; round < 3; ++round) {
      for (Patience p; p.More();) {
        page = Get(comb, "/invariants");
        bool all = true;
        for (const auto& t : texts) all = all && page.find(t) != std::string::npos;
        if (all) return page;
        std::this_thread::sleep_for(300ms);
      }
    }
    return page;
  }
  // The text of one evaluation's block on the page, from its heading to the next.
  static std::string Block(const std::string& page, const std::string& name, const std::string& scope) {
    const std::string head = "data-invariant=\"" + name + "\" data-scope=\"" + scope + "\"";
    size_t at = page.find(head);
    if (at == std::string::npos) return "";
    size_t end = page.find("</article>", at);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  void StartReplicatedColony() {
    StartThreeCombColony(
        [this] {
          for (const char* c : {"comb1", "comb2", "comb3"}) ASSERT_TRUE(lab_->WriteFile(c, kInvBootROM, "rom", "0644"));
        },
        [](const std::string&) {
          return json{{"peer_tls", false}, {"hast_enabled", true}, {"bhyve_bootrom", kInvBootROM},
                      {"reconcile_interval", 1000000000}, {"disk_size_mb", 64}};
        });
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      AwaitCall(c, "", "Status", json::object(), [](const json& r) {
        return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
               r["response"].value("raft_leader_id", "") == "comb1";
      });
    }
    json net = Call("comb1", "", "CreateNetwork",
                    {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 41}, {"subnet", "10.40.41.0/24"}}}});
    ASSERT_EQ(net["response"].value("error", "x"), "") << net.dump();
    json vm = Call("comb1", "", "CreateVM",
                   {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb1"}, {"replica_node_id", "comb2"},
                            {"network_id", "net-1"}}}});
    ASSERT_EQ(vm["response"].value("error", "x"), "") << vm.dump();
  }
  // Headless Chromium inside the Comb's network namespace, at 1280 and 600 px.
  void Screenshot(const std::string& comb, const std::string& name) {
    const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
    const std::string dir = wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots";
    const std::string cmd = "cd " + detail::Env("VARNEL_SOURCE_DIR") + " && nsenter --net=/proc/" +
                            std::to_string(lab_->InitPid(comb)) +
                            "/ns/net node tests/e2e/frontend_screenshot.js http://127.0.0.1:8080/invariants " + dir +
                            " '' " + name + " 2>&1";
    const std::string out = shellOutput(cmd);
    EXPECT_NE(out.find("ok 1280"), std::string::npos) << cmd << "\n" << out;
    EXPECT_NE(out.find("no-horizontal-scroll 600"), std::string::npos) << out;
  }
};

TEST_F(InvariantsLab, FollowerLeaderAndASilentVoter) {
  ASSERT_NO_FATAL_FAILURE(StartReplicatedColony());
  auto fe2 = StartFrontend("comb2");

  // A follower's front end: each loss leaves quorum intact, the HAST pair has one primary.
  std::string page = AwaitPage("comb2", {"data-invariant=\"quorum-tolerance\" data-scope=\"cluster\" data-result=\"true\"",
                                         "data-invariant=\"hast-dual-primary\" data-scope=\"vm-db\" data-result=\"true\"",
                                         "has exactly one writable HAST primary, reported by comb1"});
  ASSERT_EQ(page.rfind("200\n", 0), 0u) << page;
  std::string quorum = Block(page, "quorum-tolerance", "cluster");
  EXPECT_NE(quorum.find("data-result=\"true\""), std::string::npos) << page;
  for (const char* c : {"comb1", "comb2", "comb3"}) {
    EXPECT_NE(quorum.find(std::string("Losing ") + c + " would leave quorum intact."), std::string::npos) << quorum;
  }
  EXPECT_NE(Block(page, "hast-dual-primary", "vm-db").find("has exactly one writable HAST primary, reported by comb1"),
            std::string::npos)
      << page;
  std::string structural = Block(page, "ownership-gated-deletion", "cluster");
  EXPECT_NE(structural.find("data-result=\"true\""), std::string::npos) << page;
  EXPECT_NE(structural.find("(not runtime-observed)"), std::string::npos) << structural;
  std::string route = Block(page, "network-route-dns", "net-1");
  ASSERT_FALSE(route.empty()) << page;
  size_t dns = route.find("<strong>DNS (no observability)</strong>");
  EXPECT_NE(dns, std::string::npos) << route;
  EXPECT_EQ(route.find("<li>", dns), std::string::npos) << route;  // the last row
  EXPECT_NE(route.find("GetLocalNetworkBridgeStatus on comb1"), std::string::npos) << route;
  EXPECT_FALSE(Block(page, "cell-recoverability", "db").empty()) << page;
  Screenshot("comb2", "invariants-follower");

  // The leader's front end cannot vouch for the loss of the leader itself.
  auto fe1 = StartFrontend("comb1");
  std::string leader = AwaitPage("comb1", {"data-invariant=\"quorum-tolerance\" data-scope=\"cluster\" data-result=\"unknown\"",
                                           "the target is the current leader"});
  EXPECT_NE(Block(leader, "quorum-tolerance", "cluster")
                .find("the target is the current leader and these probes originated there, so they do not establish "
                      "communication among the remaining voters after leader loss"),
            std::string::npos)
      << leader;
  fe1.reset();

  // comb3's keeperd gone and its port held by a listener that accepts and never answers.
  k3_->Stop();
  auto silent = lab_->Spawn("comb3", {Python(), "-c",
                                      "import socket, sys, time\n"
                                      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                      "s.bind((sys.argv[1], 17700)); s.listen(64); held = []\n"
                                      "while True:\n"
                                      "  c, _ = s.accept(); held.append(c)\n",
                                      lab_->Address("comb3")});
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb3", 17700, 60s, &err)) << err << silent->Log();
  // Each load waits at most a call deadline per gathering for comb3; the page is read again until
  // the loaded machine has answered every other call in time.
  std::string lost;
  std::chrono::milliseconds slowest{0};
  for (int tries = 0; tries < 15; ++tries) {
    const auto began = std::chrono::steady_clock::now();
    lost = Get("comb2", "/invariants");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
    quorum = Block(lost, "quorum-tolerance", "cluster");
    if (quorum.find("Losing comb3 would leave quorum intact.") != std::string::npos) break;
  }
  std::cout << "invariants page with a silent voter: slowest load " << slowest.count() << " ms\n";
  EXPECT_EQ(lost.rfind("200\n", 0), 0u) << lost;
  EXPECT_NE(quorum.find("data-result=\"false\""), std::string::npos) << lost;
  EXPECT_NE(quorum.find("The cluster does NOT tolerate losing at least one current voter - quorum would be lost."),
            std::string::npos)
      << quorum;
  // Losing comb3 leaves comb1 and comb2 reachable; losing either other leaves only one.
  EXPECT_NE(quorum.find("Losing comb3 would leave quorum intact."), std::string::npos) << quorum;
  EXPECT_NE(quorum.find("Losing comb1 would LOSE quorum"), std::string::npos) << quorum;
  EXPECT_NE(Block(lost, "hast-dual-primary", "vm-db").find("data-result="), std::string::npos) << lost;

  // The listener gone too: refused at once, the same verdict.
  silent.reset();
  std::string refused = AwaitPage("comb2", {"The cluster does NOT tolerate losing at least one current voter"});
  EXPECT_NE(Block(refused, "quorum-tolerance", "cluster").find("data-result=\"false\""), std::string::npos) << refused;
  Screenshot("comb2", "invariants-voter-lost");
}

}  // namespace
}  // namespace varnel::e2e
