/*
 * Sends requests for the host and evidence pages through the whole server, with scripted fakes in
 * place of the local manager and the peers. The fakes write each call to a log, so tests can check
 * which machines were contacted, and in what order, as well as what the page says. The cases go
 * from ids that are not members, through failed and healthy readings, to ids full of markup. For
 * those last ones a separate HTML parser judges the page, since a text search could miss markup
 * that a browser would act on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

using httpserver::Recorder;
using httpserver::TestRequest;
using testing::callLog;
using testing::colonyStatus;
using testing::scriptedLocal;
using testing::scriptedPeers;

// The server and its fakes belong to the fixture, so each Pages starts with its own script and an
// empty history.
struct Pages : testing::serverOnFakes {
  // Goes through the server's full handler, so routing and the decoding of escaped paths are
  // tested together with the page.
  Recorder Get(const std::string& target) {
    TestRequest r("GET", target);
    EXPECT_TRUE(r.ok()) << target;
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Makes id a member at 127.0.0.9 with a scripted HostStats.
  void Member(const std::string& id, rpc::v1::HostStatsResponse stats = {}) {
    // The id is entered both among the known node ids and as a member with an address.
    // RefreshPeers runs only after both are in place.
    local->status.add_known_node_ids(id);
    auto* m = local->status.add_members();
    m->set_node_id(id);
    m->set_address("127.0.0.9:17600");
    m->set_suffrage("Voter");
    RefreshPeers();
    // The member's address has port 17600, but the peer fake is scripted under port 17700 of the
    // same host, the port that the peer calls use.
    peers->hostStats["127.0.0.9:17700"] = stats;
  }
};

TEST(HostPages, StrangerIsNotFoundWithNoPeerCall) {
  Pages p;
  // Near misses of the member c1: other case, a trailing space, a blank id, and an id with an
  // encoded slash. They show that ids are compared exactly after decoding.
  for (const char* path : {"/host/stranger", "/host/stranger/evidence", "/host/C1", "/host/c1%20", "/host/%20",
                           "/host/c1%2Fx/evidence"}) {
    auto rec = p.Get(path);
    EXPECT_EQ(rec.code(), 404) << path;
    EXPECT_EQ(rec.body(), "404 page not found\n") << path;
    // The comparison is with the complete log, so any further call, local or to a peer, would fail
    // the test.
    EXPECT_EQ(p.log->take(), std::vector<std::string>{"local Status"}) << path;
  }
}

TEST(HostPages, MembershipUnverifiable) {
  Pages p;
  // Not being able to ask is different from a no: the answer is 503 and not 404, for this Comb's
  // own id as well.
  p.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  for (const char* path : {"/host/c1", "/host/c2/evidence"}) {
    auto rec = p.Get(path);
    EXPECT_EQ(rec.code(), 503) << path;
    EXPECT_EQ(rec.body(), "could not verify current Colony membership\n");
    EXPECT_EQ(p.log->take(), std::vector<std::string>{"local Status"}) << path;
  }
}

TEST(HostPages, OwnIdWhileRaftIsUnreachable) {
  Pages p;
  rpc::v1::StatusResponse alone;
  alone.set_manager_node_id("c1");
  // This Status lists no members, only the manager's own id and the Raft error. The own id must
  // still be accepted, so that a Comb can be inspected while it is cut off; c2 cannot be confirmed
  // and gets 404.
  alone.set_raft_error("tallyd.sock: no such file");
  p.local->status = alone;
  EXPECT_EQ(p.Get("/host/c1").code(), 200);
  auto ev = p.Get("/host/c1/evidence");
  EXPECT_EQ(ev.code(), 200);
  EXPECT_NE(ev.body().find("data-evidence-state=\""), std::string::npos);
  EXPECT_EQ(p.Get("/host/c2").code(), 404);
}

TEST(HostPages, HostPageFromThePeersOwnKeeperd) {
  Pages p;
  rpc::v1::HostStatsResponse s;
  s.set_node_id("c2");
  // One core and one active state, but two rule matches, so both the singular and the plural
  // wording are exercised.
  s.mutable_cpu()->set_cores(1);
  s.mutable_cpu()->set_load_avg_1(0.5);
  s.mutable_pf()->set_enabled(true);
  s.mutable_pf()->set_current_states(1);
  s.mutable_pf()->set_matches(2);
  auto* pool = s.add_pools();
  pool->set_name("tank-c2");
  pool->set_health("DEGRADED");
  auto* disk = s.add_disks();
  disk->set_name("ada0");
  // The disk claims to be healthy and also reports an error. The page has to show "unknown", with
  // the error as its title.
  disk->set_healthy(true);
  disk->set_error("smartctl: exit status 2");
  s.add_errors("pf: pfctl -si: exit status 1");
  p.peers->hostStats["127.0.0.2:17700"] = s;
  auto rec = p.Get("/host/c2");
  ASSERT_EQ(rec.code(), 200);
  // One local call, then one call to the peer that owns the statistics.
  EXPECT_EQ(p.log->take(), (std::vector<std::string>{"local Status", "peer HostStats 127.0.0.2:17700"}));
  const std::string& b = rec.body();
  EXPECT_NE(b.find("Host Detail"), std::string::npos);
  EXPECT_NE(b.find("Node c2"), std::string::npos);
  EXPECT_NE(b.find("href=\"/host/c2/packages\""), std::string::npos);
  EXPECT_NE(b.find("tank-c2"), std::string::npos);
  EXPECT_NE(b.find("<td class=\"cell-error\">DEGRADED</td>"), std::string::npos);
  EXPECT_NE(b.find("title=\"smartctl: exit status 2\">unknown</td>"), std::string::npos);
  EXPECT_NE(b.find("1 core &middot;"), std::string::npos);
  EXPECT_NE(b.find("1 active state &middot; 2 rule matches"), std::string::npos);
  EXPECT_NE(b.find("pf: pfctl -si: exit status 1"), std::string::npos);
  EXPECT_NE(b.find("No interfaces"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge ready\">Enabled</span>"), std::string::npos);

  // Second round on the same server: the script is emptied and the peer now fails, and the page
  // must still answer 200 with its heading.
  p.peers->hostStats.clear();
  p.peers->hostStatsErr["127.0.0.2:17700"] = "error reading server preface: EOF";
  auto failed = p.Get("/host/c2");
  EXPECT_EQ(failed.code(), 200);
  EXPECT_NE(failed.body().find("Node c2"), std::string::npos);
  // The page adds an explanation to the raw transport error, which by itself says little to a
  // reader.
  EXPECT_NE(failed.body().find("this means a plaintext client dialed a TLS-only keeperd"), std::string::npos);
  EXPECT_NE(failed.body().find("No pools"), std::string::npos);
}

TEST(HostPages, EvidenceOfAnUnreachableComb) {
  Pages p;
  // Nothing is scripted for c3, so both calls to it fail, and the page has to be built from what
  // the other sources know.
  auto rec = p.Get("/host/c3/evidence");
  ASSERT_EQ(rec.code(), 200);
  // Pins the order: membership first, then the VM and jail lists, and only then the peer.
  EXPECT_EQ(p.log->take(), (std::vector<std::string>{"local Status", "local ListVMs", "local ListJails",
                                                      "peer HostStats 127.0.0.3:17700", "peer Status 127.0.0.3:17700"}));
  const std::string& b = rec.body();
  EXPECT_NE(b.find("id=\"comb-causes\" data-evidence-state=\"never_observed\""), std::string::npos);
  EXPECT_NE(b.find("<tr data-cause-state=\"never_observed\">"), std::string::npos);
  EXPECT_NE(b.find("<code>manager_reachability</code>"), std::string::npos);
  EXPECT_NE(b.find("this Comb&#39;s own keeperd could not be reached, so nothing about it could be observed: "),
            std::string::npos);
  EXPECT_NE(b.find("Manager reachability failed: rpc error"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge contradictory\">contradictory</span>"), std::string::npos);
  EXPECT_NE(b.find("href=\"/why-not?node_id=c3\""), std::string::npos);
  EXPECT_NE(b.find("href=\"/host/c3\""), std::string::npos);
  // This text and the next are what fillCause writes when a check took place but nothing was
  // observed.
  EXPECT_NE(b.find("checked "), std::string::npos);
  EXPECT_NE(b.find("no age - there is no observation to age"), std::string::npos);
  // c3 could not answer, so what the page says about leadership is attributed to c1, which could.
  EXPECT_NE(b.find("Colony leader - read by c1"), std::string::npos);
}

TEST(HostPages, EvidenceOfAHealthyComb) {
  Pages p;
  rpc::v1::HostStatsResponse s;
  s.set_node_id("c2");
  s.set_reconcile_interval_seconds(30);
  // The handler reads the system clock itself, so the reconcile times must be taken from the real
  // clock to count as fresh.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  s.set_last_reconcile_attempt_unix(now.count());
  s.set_last_reconcile_success_unix(now.count());
  s.mutable_pf()->set_enabled(true);
  p.peers->hostStats["127.0.0.2:17700"] = s;
  p.peers->status["127.0.0.2:17700"] = colonyStatus("c2", 3);
  auto* vm = p.local->vms.add_vms();
  vm->set_id("vm-1");
  vm->set_name("web");
  vm->set_node_id("c2");
  // One failed VM on an otherwise healthy Comb. The headline state becomes observed_failed while
  // the health badge further down stays healthy: causes and verdict are separate statements.
  vm->set_phase(rpc::v1::VM_PHASE_ERROR);
  vm->set_phase_error("bhyve: exit status 4");
  auto rec = p.Get("/host/c2/evidence");
  ASSERT_EQ(rec.code(), 200);
  const std::string& b = rec.body();
  EXPECT_NE(b.find("data-evidence-state=\"observed_failed\""), std::string::npos);
  EXPECT_NE(b.find("<tr data-cause-state=\"observed_healthy\">"), std::string::npos);
  EXPECT_NE(b.find("bhyve: exit status 4"), std::string::npos);
  EXPECT_NE(b.find("href=\"/vms/vm-1\">Open this vm</a>"), std::string::npos);
  EXPECT_NE(b.find("web (vm)"), std::string::npos);
  // The wording fillCause uses for an age of 0 seconds.
  EXPECT_NE(b.find(">current</td>"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge healthy\">healthy</span>"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge ready\">Reachable</span>"), std::string::npos);
  EXPECT_NE(b.find("Timestamp: written during some reconcile tick at or before "), std::string::npos);
}

// What an HTML parser finds beyond the page's own elements: an element, an event handler, a script
// scheme in a URL attribute.
std::string injected(const std::string& html) {
  const char* py = std::getenv("VARNEL_PYTHON");
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  std::string dir = core::testutil::TempDir("evidence-html");
  // The stream is a temporary, destroyed at the end of this statement, so the file is complete and
  // closed before the script reads it.
  std::ofstream(dir + "/page.html") << html;
  // The elements the pages may contain. A template that starts to use another element needs it
  // added here, or the check will report it as injected. The list has no spaces, so it reaches the
  // script as one argument.
  std::string allowed =
      "html,head,meta,title,link,script,body,a,nav,img,span,div,header,form,button,main,h2,h3,p,code,footer,input,"
      "kbd,svg,path,rect,circle,ellipse,text,section,table,thead,tbody,tr,th,td,dl,dt,dd";
  std::string cmd = std::string(py ? py : "/usr/bin/python3") + " " + (src ? src : ".") +
                    "/internal/frontend/testdata/html_check.py " + allowed + " < " + dir + "/page.html";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Hostile ids and keeperd texts stay text in every context: element text, title and data-*
// attributes, href path segments and query values.
TEST(HostPages, HostileIdsAndTextsStayText) {
  // Each value aims at a different place: element text, a quoted attribute, a URL scheme, the end
  // of the title, the delimiters of a path, a very long text, and a segment that would normally
  // mean the parent directory.
  const std::string hostile[] = {"<script>alert(1)</script>", "\"onmouseover=alert(1) x=\"", "javascript:alert(1)",
                                 "</title><img src=x onerror=alert(2)>", "a/b?c#d", std::string(300, 'x') + "<b>",
                                 "..", "'; x=1"};
  for (const auto& id : hostile) {
    Pages p;
    rpc::v1::HostStatsResponse s;
    s.set_node_id(id);
    // The same id is also used for error texts, pool, disk, VM, image and network names, so each
    // of these reaches the page as hostile text.
    s.add_errors(id + ": " + id);
    auto* pool = s.add_pools();
    pool->set_name(id);
    pool->set_health(id);
    auto* disk = s.add_disks();
    disk->set_name(id);
    disk->set_error(id);
    p.Member(id, s);
    p.peers->status["127.0.0.9:17700"] = colonyStatus(id, 1);
    auto* vm = p.local->vms.add_vms();
    vm->set_id(id);
    vm->set_name(id);
    vm->set_node_id(id);
    vm->set_phase(rpc::v1::VM_PHASE_ERROR);
    vm->set_phase_error(id);
    vm->set_iso_name(id);
    vm->set_network_id(id);
    const std::string seg = pathSegment(id);
    // Both pages must answer 200, which also shows that the escaped id comes back from the path
    // unchanged and is recognised as a member.
    for (const std::string& page : {"/host/" + seg, "/host/" + seg + "/evidence"}) {
      auto rec = p.Get(page);
      ASSERT_EQ(rec.code(), 200) << page;
      EXPECT_EQ(injected(rec.body()), "") << page;
      // Only ids with a "<" can be checked this way. The others may rightly appear unchanged as
      // text, and for them the parser check decides.
      if (id.find('<') != std::string::npos) { EXPECT_EQ(rec.body().find(id), std::string::npos) << page; }
      EXPECT_EQ(rec.body().find("href=\"javascript"), std::string::npos) << page;
    }
    auto ev = p.Get("/host/" + seg + "/evidence");
    EXPECT_NE(ev.body().find("href=\"/why-not?node_id=" + httpserver::QueryEscape(id) + "\""), std::string::npos)
        << id;
    // Spells out the expected escapes once: %2F for the slash, %3F for the question mark, %23 for
    // the hash. The other ids are compared with the output of the escaping functions themselves.
    if (id == "a/b?c#d") {
      EXPECT_NE(ev.body().find("href=\"/host/a%2Fb%3Fc%23d\""), std::string::npos);
      EXPECT_NE(ev.body().find("href=\"/vms/a%2Fb%3Fc%23d\""), std::string::npos);
      EXPECT_NE(p.Get("/host/" + seg).body().find("href=\"/host/a%2Fb%3Fc%23d/packages\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace varnel::frontend
