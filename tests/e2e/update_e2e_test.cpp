// The Colony update, assumption, claim register and trace pages against a Colony of fake keeperds
// over gRPC: where each call goes, a peer that never answers, the fields keeperd receives; then
// through the driver process in headless Chromium, with screenshots kept to be looked at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"
#include "tests/e2e/fake_colony.h"
#include "tests/e2e/frontend_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using e2e::Driver;
using e2e::FakeColony;

// Runs the frontend server inside the test process as c1 of a three-Comb Colony of fakes. The
// server is declared after the colony and so is destroyed first, while the fakes it was given a
// client and peers for still exist.
struct UpdateFrontend {
  UpdateFrontend() {
    auto c = FakeColony::Start({.combs = 3, .net = FakeColony::UniqueNet()});
    EXPECT_TRUE(c.ok()) << c.error().message();
    colony = std::move(*c);
    // Each Comb's answer carries its own id, for example "seen-by-c2", so a page shows by its text
    // which Combs were asked.
    for (const auto& id : colony->Ids()) {
      colony->Comb(id).Answer("ListAssumptionResults", "latest { key { kind: ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED "
                                                       "dependency_id: \"seen-by-" + id + "\" } status: ASSUMPTION_STATUS_TRUE }");
      colony->Comb(id).Answer("PurgeStaleAssumptionResults", "removed_count: 1");
    }
    frontend::Deps d;
    d.client = colony->Client("c1");
    d.peers = colony->Peers();
    d.hostname = [] { return "c1"; };
    auto s = frontend::Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
    EXPECT_FALSE(server->RefreshPeerHosts(core::Context::Background()));
  }
  httpserver::Recorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    httpserver::TestRequest r(method, target, body);
    // Only a request with a body is marked as a form; a GET goes out without a content type.
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Picks the calls logged since mark whose entry ends in method. Entries read "c1
  // PurgeStaleAssumptionResults", so the result keeps both the Comb and the order of the calls. An
  // entry must be longer than the method name, which also keeps the subtraction in the comparison
  // from wrapping around.
  std::vector<std::string> callsOf(size_t mark, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : colony->CallLogSince(mark))
      if (c.size() > method.size() && c.compare(c.size() - method.size(), method.size(), method) == 0) out.push_back(c);
    return out;
  }
  std::unique_ptr<FakeColony> colony;
  std::unique_ptr<frontend::Server> server;
};

// A purge must reach the named Comb and no other. A node id outside the Colony causes no purge at
// all, yet the page still comes back with 200.
TEST(UpdateFakes, PurgeGoesToTheCombItNames) {
  UpdateFrontend f;
  struct Case {
    const char* form;
    std::vector<std::string> purges;
  } cases[] = {{"node_id=c1", {"c1 PurgeStaleAssumptionResults"}},
               {"node_id=c3", {"c3 PurgeStaleAssumptionResults"}},
               {"node_id=stranger", {}}};
  for (const auto& c : cases) {
    // Taken anew for each case, so the purge of c1 in the first case is not counted again in the
    // second.
    size_t mark = f.colony->Mark();
    auto rec = f.Do("POST", "/assumptions/purge-stale", c.form);
    ASSERT_EQ(rec.code(), 200);
    EXPECT_EQ(f.callsOf(mark, "PurgeStaleAssumptionResults"), c.purges) << c.form;
    // The page is rebuilt from every Comb's own keeperd.
    EXPECT_NE(rec.body().find("seen-by-c2"), std::string::npos);
    EXPECT_NE(rec.body().find("seen-by-c3"), std::string::npos);
  }
}

// With three methods of c3 never answering, each page must still come back, showing c3 as failed,
// and the calls that were given up must end on the fake's side too.
TEST(UpdateFakes, HangingPeerBoundsThePanelAndTheAssumptions) {
  UpdateFrontend f;
  f.colony->Comb("c3").Hang("HostStats");
  f.colony->Comb("c3").Hang("Status");
  f.colony->Comb("c3").Hang("ListAssumptionResults");
  // Several panels at once, as several open pages poll.
  std::vector<int> codes(4);
  {
    // The threads join when this block closes, so codes is complete before it is checked. Each
    // thread writes its own element, so they need no lock.
    std::vector<std::jthread> pages;
    for (size_t i = 0; i < codes.size(); ++i)
      pages.emplace_back([&, i] { codes[i] = f.Do("GET", "/colony-update/panel").code(); });
  }
  for (int c : codes) EXPECT_EQ(c, 200);
  auto page = f.Do("GET", "/colony-update");
  // The text runs from c3's row to the end of the page, not just to the end of the row. If the row
  // is missing, find returns npos and substr throws, which fails the test.
  const std::string row = page.body().substr(page.body().find("<tr data-node-id=\"c3\">"));
  EXPECT_NE(row.find("Unreachable"), std::string::npos);
  auto a = f.Do("GET", "/assumptions");
  const std::string c3 = a.body().substr(a.body().find("data-node-id=\"c3\""));
  // The call to c3 must fail by its deadline. The failure message is cut to 800 characters because
  // c3 holds the whole rest of the page.
  EXPECT_NE(c3.find("Deadline"), std::string::npos) << c3.substr(0, 800);
  EXPECT_NE(c3.find("Needs attention"), std::string::npos);
  // The fake may notice a cancelled call a little after the page has returned, so the count is
  // polled every 50 ms for up to 60 seconds. The loop ends early at zero; the check after it fails
  // if a call is still held.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && f.colony->Comb("c3").Hanging() > 0;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.colony->Comb("c3").Hanging(), 0u);
}

// Follows one form from its encoded text to the request the fake c1 records, then checks that a
// bad date stops before any save is sent.
TEST(UpdateFakes, SavedClaimFieldsReachKeeperd) {
  UpdateFrontend f;
  f.colony->Comb("c1").Answer("SaveAssumptionClaim", "");
  f.colony->Comb("c1").Answer("ListAssumptionClaims", "");
  // In a form body "+" stands for a space and "%3A" for a colon. The id therefore arrives as "
  // uplink " and must be saved trimmed, and the scope becomes "hive:c2".
  auto rec = f.Do("POST", "/assumption-register",
                  "id=+uplink+&statement=two+uplinks&owner=ops&scope=hive%3Ac2&evidence=cabling+log"
                  "&verification_method=look&consequence_if_false=no+NAT&evidence_status=supported"
                  "&expires_at=2026-12-31T23%3A59%3A59Z&last_verified=2026-09-29T09%3A00%3A00.25Z");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_NE(rec.body().find("Saved claim uplink."), std::string::npos);
  // Keeps the last matching request. It stays empty when none arrived, and the comparison below
  // then fails.
  std::string sent;
  for (const auto& c : f.colony->Comb("c1").Calls())
    if (c.method == "SaveAssumptionClaim") sent = c.request;
  // Times travel as Unix seconds: 2026-12-31T23:59:59Z becomes 1798761599, and 09:00:00.25Z on
  // 2026-09-29 becomes 1790672400, with the quarter second dropped. The fields stand in the order
  // of the message text, not of the form.
  EXPECT_EQ(sent,
            "claim { id: \"uplink\" statement: \"two uplinks\" owner: \"ops\" scope: \"hive:c2\" evidence: \"cabling "
            "log\" verification_method: \"look\" expires_at_unix: 1798761599 consequence_if_false: \"no NAT\" "
            "last_verified_unix: 1790672400 evidence_status: \"supported\" }");
  size_t mark = f.colony->Mark();
  // The "+" decodes to a space where RFC 3339 text has a "T" here, and the zone is absent. The
  // answer must name the expected form and give the typed statement back, so the user need not
  // enter it again.
  auto bad = f.Do("POST", "/assumption-register", "id=x&statement=kept+text&expires_at=2026-12-31+23%3A59%3A59");
  EXPECT_NE(bad.body().find("Expiration must be RFC 3339, for example 2026-12-31T23:59:59Z."), std::string::npos);
  EXPECT_NE(bad.body().find("value=\"kept text\""), std::string::npos);
  EXPECT_TRUE(f.callsOf(mark, "SaveAssumptionClaim").empty());
}

// The browser: polls, the purge confirmation and the delete; every page shot at two widths.
TEST(UpdateProcess, BrowserPanelPurgeDeleteAndScreenshots) {
  // The source tree is needed twice: to look for playwright-core and as the directory node runs
  // in.
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  if (access((std::string(src) + "/node_modules/playwright-core").c_str(), F_OK) != 0)
    GTEST_SKIP() << "no playwright-core";
  std::string dir = core::testutil::TempDir("update-shots");
  // One script line sets one method's answer, so the adjoining literals form a single line up to
  // each "\n". An answer with nothing after it, as for DeleteAssumptionClaim, is an empty message.
  // The second claim expired at 1700000000, in November 2023, and is given as stale. The temporary
  // stream closes at the end of the statement, so the file is complete before the driver starts.
  std::ofstream(dir + "/c1.script")
      << "ListAssumptionResults answer latest { key { kind: ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE dependency_id: "
         "\"em0\" subject_kind: ASSUMPTION_SUBJECT_KIND_NODE } status: ASSUMPTION_STATUS_TRUE observed_status: "
         "ASSUMPTION_STATUS_TRUE reason_code: \"default_route_via_uplink\" detail: \"default route leaves through "
         "em0\" last_observed_at_unix: 1797000000 } latest { key { kind: ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED "
         "dependency_id: \"c9\" } status: ASSUMPTION_STATUS_UNKNOWN observed_status: ASSUMPTION_STATUS_TRUE "
         "reason_code: \"ok\" stale: true last_observed_at_unix: 1796000000 }\n"
         "PurgeStaleAssumptionResults answer removed_count: 1\n"
         "ListAssumptionClaims answer claims { id: \"uplink\" statement: \"The NAT uplink has a second cable\" owner: "
         "\"ops\" scope: \"colony\" evidence: \"cabling log 2026-09\" state: \"supported\" evidence_status: "
         "\"supported\" expires_at_unix: 1798761599 last_verified_unix: 1790672400 consequence_if_false: \"one cable "
         "cut isolates the Colony\" } claims { id: \"old-dns\" statement: \"DNS answers from both resolvers\" owner: "
         "\"net\" scope: \"hive:c2\" evidence: \"dig log\" state: \"stale\" expires_at_unix: 1700000000 }\n"
         "DeleteAssumptionClaim answer\n"
         "ListVMsLocal answer vms { id: \"vm-1\" name: \"web\" node_id: \"c2\" }\n"
         "TraceCellPath answer cell { id: \"vm-1\" name: \"web\" node_id: \"c2\" } network { id: \"net-1\" name: "
         "\"lan\" } status: PATH_TRACE_STATUS_BLOCKED summary: \"pf on c2 blocks tcp/22 to 10.0.0.9\" steps { "
         "stage: \"vm\" status: PATH_TRACE_STATUS_CLEAR summary: \"web is running\" evidence: \"phase=ready\" } "
         "steps { stage: \"firewall\" status: PATH_TRACE_STATUS_BLOCKED summary: \"rule 4 blocks tcp/22\" "
         "evidence: \"block in proto tcp to port 22\" explanation: \"the Cell's own rules come first\" }\n";
  // Status 14 is gRPC's UNAVAILABLE: c3 fails at once here, where the test with the hanging peer
  // makes it stay silent.
  std::ofstream(dir + "/c3.script") << "HostStats status 14 connection refused\nStatus status 14 connection refused\n"
                                    << "ListAssumptionResults status 14 connection refused\n";
  // c2 does answer, but with degraded storage and a false assumption, so the pages have a warning
  // to show beside c1's good results and c3's errors.
  std::ofstream(dir + "/c2.script")
      << "ListAssumptionResults answer storage_degraded: true storage_degraded_detail: \"assumptions file has "
         "permissions 0644\" latest { key { kind: ASSUMPTION_KIND_REPLICA_BHYVE_CONFIGURED subject_id: \"vm-1\" "
         "subject_kind: ASSUMPTION_SUBJECT_KIND_VM dependency_id: \"c2\" qualifier: \"replica\" } status: "
         "ASSUMPTION_STATUS_FALSE reason_code: \"bhyve_missing\" }\n";
  Driver d({"-colony", "3", "-colony-net", FakeColony::UniqueNet(), "-comb-script", "c1=" + dir + "/c1.script",
            "-comb-script", "c2=" + dir + "/c2.script", "-comb-script", "c3=" + dir + "/c3.script", "-calllog",
            dir + "/calls"});
  ASSERT_FALSE(d.addr().empty());
  // The shots go under the build's binary directory instead of the temporary one that holds the
  // scripts and the call log.
  const std::string out = e2e::binDir() + "/tests/e2e/update-shots";
  // Redirecting stderr puts node's own errors into result, which is printed when an expected line
  // is missing.
  auto result = e2e::run("cd " + std::string(src) + " && node tests/e2e/frontend_update_browser.js " + d.url("") +
                         " " + out + " 2>&1");
  // The verdict rests on the lines the browser script prints, not on its exit status, so a script
  // that stops halfway fails for each step it did not reach.
  for (const char* want : {"ok banners-after-request", "ok first-poll-drops-banners", "ok panel-still-polls",
                           "ok purge-confirm", "ok purge-swaps-main", "ok delete-swaps-main", "ok trace-shot"})
    EXPECT_NE(result.find(want), std::string::npos) << want << "\n" << result;
  std::cout << result;
  std::ifstream calls(dir + "/calls");
  std::string all((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
  // The tab ends the method name in the log, so a longer name with the same beginning would not
  // match.
  EXPECT_NE(all.find("c1 PurgeStaleAssumptionResults\t"), std::string::npos);
  EXPECT_NE(all.find("c1 DeleteAssumptionClaim\t"), std::string::npos);
  // Searched without the tab, so a call to c2 with any ending fails the test: the purge must stay
  // on c1.
  EXPECT_EQ(all.find("c2 PurgeStaleAssumptionResults"), std::string::npos);
  // Four pages at two widths make eight lines that must be present, such as "no-horizontal-scroll
  // trace 600".
  for (const char* name : {"colony-update", "assumptions", "assumption-register", "trace"}) {
    for (const char* width : {"1280", "600"}) {
      EXPECT_NE(result.find(std::string("no-horizontal-scroll ") + name + " " + width), std::string::npos)
          << name << " at " << width;
    }
  }
}

}  // namespace
}  // namespace varnel
