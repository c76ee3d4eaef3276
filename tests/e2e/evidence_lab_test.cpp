// The Comb pages of the frontend program on comb1 of a three-Comb Colony of real tallyds and
// keeperds in simulated Combs: another Comb's figures come from its own keeperd, a stopped keeperd
// shows as a Comb that could not be observed, and the top bar says whose reading the leader is.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

class EvidenceLab : public FrontendLabTest {};

TEST_F(EvidenceLab, CombPagesAcrossTheColony) {
  ASSERT_NO_FATAL_FAILURE(StartThreeCombColony());
  for (const char* c : {"comb1", "comb2", "comb3"}) {
    AwaitCall(c, "", "Status", json::object(), [](const json& r) {
      return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
             !r["response"].value("raft_leader_id", "").empty();
    });
  }
  auto fe1 = StartFrontend("comb1");

  // comb2's figures from comb2's own keeperd.
  std::string host = AwaitPage("comb1", "/host/comb2", {"data-node-id=\"comb2\"", "zroot"});
  EXPECT_EQ(host.rfind("200\n", 0), 0u) << host;
  EXPECT_NE(host.find("data-node-id=\"comb2\""), std::string::npos) << host;
  EXPECT_NE(host.find("Node comb2"), std::string::npos);
  auto stranger = Get("comb1", "/host/stranger");
  EXPECT_EQ(stranger, "404\n404 page not found\n");

  // comb3's keeperd stopped: nothing about comb3 can be observed, while raft still counts it.
  k3_->Stop();
  std::string ev = AwaitPage("comb1", "/host/comb3/evidence", {"Manager reachability failed: "});
  EXPECT_NE(ev.find("data-evidence-state=\"never_observed\""), std::string::npos) << ev;
  EXPECT_NE(ev.find("<span class=\"badge contradictory\">contradictory</span>"), std::string::npos);
  EXPECT_NE(ev.find("<code>manager_reachability</code>"), std::string::npos);
  EXPECT_NE(ev.find("this Comb&#39;s own keeperd could not be reached, so nothing about it could be observed: "),
            std::string::npos);
  EXPECT_NE(ev.find("Manager reachability failed: "), std::string::npos);

  // comb1's keeperd stopped: its own pages cannot verify membership.
  k1_->Stop();
  EXPECT_EQ(AwaitPage("comb1", "/host/comb1", {"503\n"}), "503\ncould not verify current Colony membership\n");
  fe1.reset();

  // On comb2's front end, the leader as comb2's tallyd reads it.
  auto fe2 = StartFrontend("comb2");
  std::string bar = AwaitPage("comb2", "/host/comb2", {"Colony leader - read by comb2"});
  EXPECT_NE(bar.find("Colony leader - read by comb2"), std::string::npos) << bar;
  EXPECT_NE(bar.find("<span class=\"badge ready\">comb1</span>"), std::string::npos) << bar;
}

}  // namespace
}  // namespace varnel::e2e
