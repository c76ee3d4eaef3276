// The assumption results, claim register, Colony update and path trace pages of the frontend
// program on comb1 of a three-Comb Colony of real tallyds and keeperds in simulated Combs: each
// Comb's results from its own keeperd, a stopped keeperd as that Comb's error, claims saved and
// deleted on the real register with keeperd's own refusals, and a trace of a VM of the Colony.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

class UpdateLab : public FrontendLabTest {
 protected:
  static std::string Panel(const std::string& page, const std::string& comb) {
    size_t at = page.find("<details class=\"panel assumption-node\" data-node-id=\"" + comb + "\"");
    if (at == std::string::npos) return "";
    return page.substr(at, page.find("</details>\n", at) - at);
  }
};

TEST_F(UpdateLab, AssumptionsClaimsUpdateAndTraceOnTheRealKeeperds) {
  ASSERT_NO_FATAL_FAILURE(StartThreeCombColony({}, [](const std::string&) {
    return json{{"peer_tls", false}, {"assumption_check_interval", 6000000000}, {"assumption_run_deadline", 5000000000}};
  }));
  for (const char* c : {"comb1", "comb2", "comb3"}) {
    AwaitCall(c, "", "Status", json::object(), [](const json& r) {
      return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
             !r["response"].value("raft_leader_id", "").empty();
    });
  }
  auto fe = StartFrontend("comb1");

  // Every Comb's results come from its own keeperd: each names the other two as its peers.
  std::string page = AwaitPage("comb1", "/assumptions",
                                {"data-node-id=\"comb1\"", "data-node-id=\"comb2\"", "data-node-id=\"comb3\"",
                                 "peer manager RPC succeeded"});
  ASSERT_EQ(page.rfind("200\n", 0), 0u) << page;
  for (const char* c : {"comb1", "comb2", "comb3"}) {
    std::string own = Panel(page, c);
    EXPECT_EQ(own.find(std::string("<td>") + c + "</td>"), std::string::npos) << c << " lists itself as a peer";
  }
  EXPECT_NE(Panel(page, "comb1").find("<td>comb2</td>"), std::string::npos) << Panel(page, "comb1");

  // comb3's keeperd stopped: its own panel carries the error, the others are untouched.
  k3_->Stop();
  page = AwaitPage("comb1", "/assumptions", {"data-node-id=\"comb3\"", "error-line"});
  std::string c3 = Panel(page, "comb3");
  EXPECT_NE(c3.find("<span class=\"badge false\">Needs attention</span>"), std::string::npos) << c3;
  EXPECT_NE(c3.find("<div class=\"error-line\" role=\"alert\">"), std::string::npos) << c3;
  EXPECT_EQ(Panel(page, "comb2").find("error-line"), std::string::npos) << Panel(page, "comb2");
  // The Colony update page still lists comb3, unreachable, with every control disabled.
  std::string update = Send("comb1", "GET", "/colony-update");
  EXPECT_EQ(update.rfind("200\n", 0), 0u);
  EXPECT_NE(update.find("data-enabled-controls=\"0\""), std::string::npos);
  EXPECT_NE(update.find("<tr data-node-id=\"comb3\">"), std::string::npos);
  auto stranger = Send("comb1", "POST", "/colony-update/request", "node_id=stranger");
  EXPECT_EQ(stranger, "404\nnot a current member of this Colony: stranger\n");
  auto member = Send("comb1", "POST", "/colony-update/request", "node_id=comb2");
  EXPECT_NE(member.find("no Colony update system is attached to this frontend, so the request could not be recorded."),
            std::string::npos);

  // Claims on comb1's own register: keeperd's refusal as it comes, then saved, listed, deleted.
  const std::string claim =
      "id=uplink&owner=ops&scope=colony&statement=second+cable&evidence=cabling+log&expires_at=2030-01-01T00%3A00%3A00Z";
  auto refused = Send("comb1", "POST", "/assumption-register", claim + "&evidence_status=supported");
  EXPECT_NE(refused.find("assumption register: a claim recorded as supported must also record last_verified - a "
                         "confirmation with no time is not evidence of anything current"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("value=\"second cable\""), std::string::npos);
  auto saved = Send("comb1", "POST", "/assumption-register",
                    claim + "&evidence_status=supported&last_verified=2026-09-29T09%3A00%3A00Z");
  EXPECT_NE(saved.find("Saved claim uplink."), std::string::npos) << saved;
  EXPECT_NE(saved.find("<tr data-claim-id=\"uplink\">"), std::string::npos);
  EXPECT_NE(saved.find("data-state=\"supported\""), std::string::npos) << saved;
  auto missing = Send("comb1", "DELETE", "/assumption-register/nope");
  EXPECT_NE(missing.find("assumption register: claim &quot;nope&quot; does not exist"), std::string::npos) << missing;
  auto deleted = Send("comb1", "DELETE", "/assumption-register/uplink");
  EXPECT_NE(deleted.find("Deleted claim uplink."), std::string::npos);
  EXPECT_NE(deleted.find("No local claims recorded."), std::string::npos);

  // A trace of a VM of the Colony, and of an id no VM has.
  json vm = {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 512}, {"node_id", "comb2"}};
  json created = Call("comb1", "-", "CreateVM", {{"vm", vm}});
  ASSERT_EQ(created["response"].value("error", ""), "") << created.dump();
  std::string trace = AwaitPage("comb1", "/trace?cell_id=web&destination=1.1.1.1&protocol=TCP&port=443",
                                 {"trace-result"});
  EXPECT_NE(trace.find("<h3>web to 1.1.1.1</h3>"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Owner Comb: comb2"), std::string::npos);
  EXPECT_NE(trace.find("<option value=\"web\" selected>"), std::string::npos);
  EXPECT_NE(trace.find("<option value=\"tcp\" selected>TCP</option>"), std::string::npos);
  auto unknown = Send("comb1", "GET", "/trace?cell_id=ghost&destination=1.1.1.1");
  EXPECT_NE(unknown.find("cell_id &quot;ghost&quot; is not recognized"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace varnel::e2e
