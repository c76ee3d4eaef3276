// The Comb pages and the leader badge against a Colony of fake keeperds over gRPC: in-process for
// the call order and each scripted answer, and through the driver process with curl and headless
// Chromium for what a user's client gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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
using e2e::curl;
using e2e::Driver;
using e2e::FakeColony;

// The front end of one Comb of a fake Colony, served in-process.
struct Frontend {
  // The front end talks to the keeperd of self and reaches the other Combs through the peers. The
  // checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros return from the function,
  // which a constructor does not allow. The hostname function keeps its own copy of self, since
  // the parameter is gone once the constructor ends.
  explicit Frontend(int combs = 3, std::string self = "c1") {
    auto c = FakeColony::Start({.combs = combs, .net = FakeColony::UniqueNet()});
    EXPECT_TRUE(c.ok()) << c.error().message();
    colony = std::move(*c);
    frontend::Deps d;
    d.client = colony->Client(self);
    d.peers = colony->Peers();
    d.hostname = [self] { return self; };
    auto s = frontend::Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
    // Run before the first page so that the front end knows its peers. The calls it makes are
    // already in the log when a test takes its Mark, and so do not count there.
    EXPECT_FALSE(server->RefreshPeerHosts(core::Context::Background()));
  }
  // Hands the request directly to the handler; no HTTP connection or login is involved.
  httpserver::Recorder Get(const std::string& target) {
    httpserver::TestRequest r("GET", target);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Declared before the server and therefore destroyed after it, because the server holds a client
  // and peers that came from the colony.
  std::unique_ptr<FakeColony> colony;
  std::unique_ptr<frontend::Server> server;
};

// The result starts with from itself and stops before to: for "<b>x</b>" with "<b>" and "</b>" it
// is "<b>x". It is empty when from is missing, and runs to the end of the text when to is.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  size_t b = s.find(to, a);
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The log is compared as a whole, so an extra call, a missing one or a changed order fails the
// test.
TEST(EvidenceFakes, CallOrderHostStatsThenStatusPerOtherComb) {
  Frontend f;
  size_t mark = f.colony->Mark();
  auto other = f.Get("/host/c2/evidence");
  ASSERT_EQ(other.code(), 200);
  EXPECT_EQ(f.colony->CallLogSince(mark),
            (std::vector<std::string>{"c1 Status", "c1 ListVMs", "c1 ListJails", "c2 HostStats", "c2 Status"}));
  // For the front end's own Comb there is no second Status: the one read at the start already
  // describes it.
  mark = f.colony->Mark();
  ASSERT_EQ(f.Get("/host/c1/evidence").code(), 200);
  EXPECT_EQ(f.colony->CallLogSince(mark),
            (std::vector<std::string>{"c1 Status", "c1 ListVMs", "c1 ListJails", "c1 HostStats"}));
  mark = f.colony->Mark();
  auto stranger = f.Get("/host/stranger");
  EXPECT_EQ(stranger.code(), 404);
  EXPECT_EQ(stranger.body(), "404 page not found\n");
  // The id is held against the local Status first, so an unknown one is turned away before VMs or
  // jails are listed or a peer is called.
  EXPECT_EQ(f.colony->CallLogSince(mark), std::vector<std::string>{"c1 Status"});
}

TEST(EvidenceFakes, PlaintextAgainstTLSHint) {
  Frontend f;
  // 14 is gRPC's UNAVAILABLE. The text is what a client sees when the server closes the connection
  // before its HTTP/2 preface, as a TLS server does to plaintext. The page must add the hint and
  // still answer 200, since a peer's failure is something it reports.
  f.colony->Comb("c2").Fail("HostStats", 14, "connection error: desc = \"error reading server preface: EOF\"");
  auto page = f.Get("/host/c2/evidence");
  ASSERT_EQ(page.code(), 200);
  EXPECT_NE(page.body().find("Manager reachability failed: "), std::string::npos);
  EXPECT_NE(page.body().find("this means a plaintext client dialed a TLS-only keeperd"), std::string::npos);
  auto host = f.Get("/host/c2");
  EXPECT_NE(host.body().find("this means a plaintext client dialed a TLS-only keeperd"), std::string::npos);
}

TEST(EvidenceFakes, HungPeerEndsWithTheCallersContext) {
  Frontend f;
  // c3 accepts HostStats and does not answer, so the two-second deadline below is what ends the
  // call.
  f.colony->Comb("c3").Hang("HostStats");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
  auto status = f.colony->Client("c1")->Status(ctx, rpc::v1::StatusRequest());
  ASSERT_TRUE(status.ok());
  // Called directly, and not through a page, so that the test sets the deadline. The Status is
  // read beforehand from c1, which does not hang.
  auto v = f.server->clusterNodeEvidence(ctx, "c3", "c1", &*status, nullptr, std::chrono::system_clock::now());
  cancel();
  EXPECT_FALSE(v.Reachable);
  EXPECT_FALSE(v.Error.empty());
  // The caller's return is half of it: the call must end at c3 as well. The fake's count of
  // hanging calls gets up to 60 seconds to reach zero, polled every 50 ms.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && f.colony->Comb("c3").Hanging() > 0;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.colony->Comb("c3").Hanging(), 0u);
}

// The top bar's leader badge for each raft state c2's own tallyd may report.
TEST(EvidenceFakes, LeaderBadgeByRaftState) {
  Frontend f(3, "c2");
  // Fetches the page anew each time, so a Status answer scripted in between shows up in the next
  // bar.
  auto top = [&] { return between(f.Get("/host/c2").body(), "<div class=\"leader-indicator\"", "</div>"); };
  std::string bar = top();
  EXPECT_NE(bar.find("Colony leader - read by c2"), std::string::npos) << bar;
  EXPECT_NE(bar.find("<span class=\"badge ready\">c1</span>"), std::string::npos) << bar;
  EXPECT_NE(bar.find("Point-in-time read at "), std::string::npos) << bar;

  struct Case {
    const char* state;
    const char* badge;
  } cases[] = {{"Follower", "<span class=\"badge error\">No leader</span>"},
               {"Candidate", "<span class=\"badge degraded\">Electing</span>"},
               {"Shutdown", "<span class=\"badge stopped\">Tallyd down</span>"},
               {"Leader", "<span class=\"badge unknown\">Leader unknown</span>"},
               {"", "<span class=\"badge unknown\">Leader unknown</span>"},
               {"follower", "<span class=\"badge unknown\">Leader unknown</span>"}};
  // These answers name no leader, so the badge rests on the raft state. That is why even "Leader"
  // gives "Leader unknown", and "follower" does too, as the match is case-sensitive. The text form
  // of the message is what the fake takes as its answer.
  for (const auto& c : cases) {
    rpc::v1::StatusResponse s;
    s.set_manager_node_id("c2");
    s.set_raft_node_id("c2");
    s.set_raft_reachable(true);
    s.set_raft_state(c.state);
    s.add_known_node_ids("c2");
    f.colony->Comb("c2").Answer("Status", s.ShortDebugString());
    bar = top();
    EXPECT_NE(bar.find(c.badge), std::string::npos) << c.state << ": " << bar;
    // An empty state has no name to show, so the "raft" text is expected for the others alone.
    if (*c.state) { EXPECT_NE(bar.find(std::string("raft ") + c.state), std::string::npos) << bar; }
  }
  // raft_reachable is left at its default, false, which means that keeperd answered but tallyd did
  // not. With no raft state read, the bar must not claim a point in time. The &#39; is the
  // apostrophe as escaped in HTML.
  rpc::v1::StatusResponse down;
  down.set_manager_node_id("c2");
  f.colony->Comb("c2").Answer("Status", down.ShortDebugString());
  bar = top();
  EXPECT_NE(bar.find("could not reach this Comb&#39;s tallyd (tallyd is not reachable over its internal socket)"),
            std::string::npos)
      << bar;
  EXPECT_EQ(bar.find("Point-in-time"), std::string::npos) << bar;
  EXPECT_NE(bar.find("<span class=\"badge unknown\">Leader unknown</span>"), std::string::npos) << bar;
}

// Through the driver process: a stranger's id costs one local Status and nothing else.
TEST(EvidenceProcess, StrangerOverHTTP) {
  std::string dir = core::testutil::TempDir("evidence-e2e");
  Driver d({"-login", "-session", "viewer", "-colony", "3", "-colony-net", FakeColony::UniqueNet(), "-calllog",
            dir + "/calls"});
  ASSERT_FALSE(d.addr().empty());
  std::ifstream before(dir + "/calls");
  // Calls made while the driver started are already in the file. Their length is cut off later,
  // which leaves those the request caused.
  std::string start((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  auto rec = curl("-b '" + d.cookie("viewer") + "' " + d.url("/host/stranger"));
  EXPECT_NE(rec.find("HTTP/1.1 404"), std::string::npos) << rec;
  // The blank line that ends the headers is part of the search, so the text must be the start of
  // the body.
  EXPECT_NE(rec.find("\r\n\r\n404 page not found\n"), std::string::npos) << rec;
  std::ifstream after(dir + "/calls");
  std::string all((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
  std::string added = all.substr(start.size());
  // rfind with position 0 tests for a prefix. With the count of one newline below, it shows that
  // the request caused a single call, c1's Status.
  EXPECT_EQ(added.rfind("c1 Status\t", 0), 0u) << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  // The same session gets a known Comb's page, so the 404 above came from the id and not from the
  // login.
  auto ok = curl("-b '" + d.cookie("viewer") + "' " + d.url("/host/c2/evidence"));
  EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos);
}

// A healthy and a failed Comb's evidence in headless Chromium; the shots are kept to be looked at.
TEST(EvidenceProcess, EvidenceScreenshots) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  std::string dir = core::testutil::TempDir("evidence-shots");
  // Used for both reconcile times below, so that c2's last run looks recent beside its interval of
  // 30 seconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The figures agree with one another: 420 of 1000 GB allocated leaves 580 free and gives 42
  // percent, and 6 of 16 GiB of memory are free. The stream closes with the statement, so the
  // driver finds a complete script.
  std::ofstream(dir + "/c2.script")
      << "HostStats answer node_id: \"c2\" cpu { cores: 8 load_avg_1: 1.25 } mem { total_bytes: 17179869184 "
         "free_bytes: 6442450944 } pools { name: \"zroot\" size_bytes: 1000000000000 alloc_bytes: 420000000000 "
         "free_bytes: 580000000000 capacity_pct: 42 health: \"ONLINE\" } pf { enabled: true current_states: 12 } "
         "reconcile_interval_seconds: 30 last_reconcile_attempt_unix: "
      << now << " last_reconcile_success_unix: " << now << "\n";
  // Both calls fail with UNAVAILABLE, so nothing at all can be read from c3 itself.
  std::ofstream(dir + "/c3.script") << "HostStats status 14 connection refused\nStatus status 14 connection refused\n";
  // The failing VM is owned by c3 but listed by c1, because the page takes its VM list from the
  // front end's own Comb.
  std::ofstream(dir + "/c1.script")
      << "ListVMs answer vms { id: \"vm-7\" name: \"db\" node_id: \"c3\" phase: VM_PHASE_ERROR phase_error: "
         "\"bhyve: exit status 4\" }\n";
  // Started without -login, so the pages are fetched with no cookie, by curl and by the browser.
  Driver d({"-colony", "3", "-colony-net", FakeColony::UniqueNet(), "-comb-script", "c1=" + dir + "/c1.script",
            "-comb-script", "c2=" + dir + "/c2.script", "-comb-script", "c3=" + dir + "/c3.script"});
  ASSERT_FALSE(d.addr().empty());
  // Under the build directory and not the temporary one, so the pictures can be found after the
  // run.
  std::string out = e2e::binDir() + "/tests/e2e/evidence-shots";
  // The screenshot script needs playwright-core from node_modules; without it Chromium's own
  // headless screenshot still gives a picture to look at (but no check for sideways scrolling).
  const bool playwright = access((std::string(src) + "/node_modules/playwright-core").c_str(), F_OK) == 0;
  // c3 could not be read at all, and the one VM it owns is in phase error.
  for (auto [comb, state] : {std::pair{"c2", "observed_healthy"}, std::pair{"c3", "observed_failed"}}) {
    const std::string url = d.url(std::string("/host/") + comb + "/evidence");
    auto page = curl(url);
    // The state is read from the HTML, so it is checked whichever way the picture is taken.
    EXPECT_NE(page.find(std::string("data-evidence-state=\"") + state + "\""), std::string::npos) << comb;
    if (playwright) {
      // 2>&1 brings the script's error output into result, where a failed check prints it.
      auto result = e2e::run("cd " + std::string(src) + " && node tests/e2e/frontend_screenshot.js " + url + " " + out +
                             "/" + comb + " 2>&1");
      EXPECT_NE(result.find("ok 1280"), std::string::npos) << result;
      EXPECT_NE(result.find("no-horizontal-scroll 1280"), std::string::npos) << result;
      EXPECT_NE(result.find("no-horizontal-scroll 600"), std::string::npos) << result;
    } else {
      const std::string shot = out + "/" + comb + ".png";
      // An old picture is removed first; otherwise one from an earlier run would satisfy the
      // access check below although Chromium wrote nothing.
      e2e::run("mkdir -p " + out + " && rm -f " + shot);
      // Chromium does not start as root with its sandbox on, hence the extra flag for uid 0. The
      // picture covers just the window, so the window is made 2200 pixels high to take in a long
      // page.
      e2e::run(std::string("/usr/bin/chromium --headless --disable-gpu") + (::getuid() == 0 ? " --no-sandbox" : "") +
               " --hide-scrollbars --window-size=1280,2200 --screenshot=" + shot + " " + url + " 2>&1");
      EXPECT_EQ(access(shot.c_str(), R_OK), 0) << shot;
    }
  }
}

}  // namespace
}  // namespace varnel
