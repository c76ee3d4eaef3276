/*
 * Sends requests straight to a frontend Server's handler and checks the HTML, JSON, headers and
 * cookies that come back for the overview page, its fragments, the palette, the health tree and
 * the topology page. Fixture wires the server to a scripted local keeperd and scripted peers, and
 * keeps shared pointers to those same fakes. A test therefore changes the fakes first, then calls
 * Get and searches the body for exact text. The fakes can also hang until the caller's context
 * ends, which shows whether the server bounds its own reads. Expected strings are literal, so a
 * change in page wording or attribute order must be matched here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/server.h"
#include "internal/hostcert/hostcert.h"
#include "internal/httpserver/httptest.h"
#include "internal/httpserver/request_impl.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;
using httpserver::Recorder;
using httpserver::TestRequest;
using testing::callLog;
using testing::colonyStatus;
using testing::scriptedPeers;

// This Comb's keeperd with the overview's extra reads: join requests, certificates, HAST.
class overviewLocal : public testing::scriptedLocal {
 public:
  using scriptedLocal::scriptedLocal;
  // With hangStatus set, the call blocks until the caller's context ends and then hands back that
  // context's error. A caller that passes a context without a deadline would wait here for good.
  core::Result<pb::StatusResponse> Status(const core::Context& ctx, const pb::StatusRequest& req,
                                          const managerrpc::CallOptions& o) override {
    if (!hangStatus) return scriptedLocal::Status(ctx, req, o);
    ctx.Wait();
    return ctx.Err();
  }
  // Shares its counter with the Origin CA read, so a count above zero does not tell which of the
  // two was made. This read has no hanging mode.
  core::Result<pb::ListJoinRequestsResponse> ListJoinRequests(const core::Context&, const pb::ListJoinRequestsRequest&,
                                                              const managerrpc::CallOptions&) override {
    certificateCalls++;
    return joins;
  }
  core::Result<pb::ListOriginCertificatesResponse> ListOriginCertificates(const core::Context& ctx,
                                                                          const pb::ListOriginCertificatesRequest&,
                                                                          const managerrpc::CallOptions&) override {
    // Counted on entry, before a possible hang, so a read that is later cut off by its deadline
    // still counts.
    certificateCalls++;
    if (hangCertificates) {
      ctx.Wait();
      return ctx.Err();
    }
    return origin;
  }
  core::Result<pb::ListLetsEncryptCertificatesResponse> ListLetsEncryptCertificates(
      const core::Context&, const pb::ListLetsEncryptCertificatesRequest&, const managerrpc::CallOptions&) override {
    // The list is empty in all tests, so certificate rows can come only from the Origin CA answer.
    return pb::ListLetsEncryptCertificatesResponse();
  }
  // The local end is primary for whatever resource is asked about, and hangingPeers says
  // secondary, so the two answers form a matching pair. The status is lower case here and
  // capitalised there; HASTSummaryAsksBothEnds expects 1/1 from that mix, so both spellings must
  // count as healthy.
  core::Result<pb::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context&, const pb::GetLocalHASTResourceStatusRequest& req,
      const managerrpc::CallOptions&) override {
    pb::GetLocalHASTResourceStatusResponse r;
    r.set_resource_name(req.resource_name());
    r.set_role("primary");
    r.set_resource_status("complete");
    return r;
  }
  pb::ListJoinRequestsResponse joins;
  pb::ListOriginCertificatesResponse origin;
  bool hangStatus = false;
  bool hangCertificates = false;  // the Origin CA read accepts and never answers
  std::atomic<int> certificateCalls{0};  // the join-request and Origin CA reads
};

// The peer client: the scripted answers, except that one address accepts and never answers.
class hangingPeers : public peerHostStatsClient, public peerHASTStatusClient {
 public:
  explicit hangingPeers(std::shared_ptr<scriptedPeers> inner) : inner_(std::move(inner)) {}
  core::Result<pb::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    if (address == hang) return hangUntil(ctx);
    return inner_->HostStats(ctx, address);
  }
  core::Result<pb::StatusResponse> Status(const core::Context& ctx, const std::string& address) override {
    if (address == hang) return hangUntil(ctx);
    return inner_->Status(ctx, address);
  }
  // Answered here rather than by inner_, so a test needs no HAST script: any resource name is
  // accepted and echoed back.
  core::Result<pb::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(const core::Context& ctx,
                                                                                  const std::string& address,
                                                                                  const std::string& name) override {
    if (address == hang) return hangUntil(ctx);
    pb::GetLocalHASTResourceStatusResponse r;
    r.set_resource_name(name);
    r.set_role("secondary");
    r.set_resource_status("Complete");
    return r;
  }
  // Compared as exact text, port included, on each call. A test can therefore silence a peer after
  // the server is built, and one value stops all three kinds of peer call to that address.
  std::string hang;

 private:
  // Returns a plain Error because that converts to each of the three Result types used above, so
  // one helper serves all the methods.
  static core::Error hangUntil(const core::Context& ctx) {
    ctx.Wait();
    return ctx.Err();
  }
  std::shared_ptr<scriptedPeers> inner_;
};

// Accepts any user name and password. The tests do not log in through it: installing it turns
// login on, and Session creates the sessions directly.
class allowAll : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string&) override { return true; }
};

// Builds a healthy node whose only variable reading is memory. The total is 100 MiB, so one
// percent is 1 MiB: memUsedPct 95 leaves 5 MiB free. Keep the argument within 0 to 100, since a
// larger one makes the difference negative and the unsigned cast turns it into a huge free size.
pb::HostStatsResponse stats(const std::string& id, int memUsedPct) {
  pb::HostStatsResponse s;
  s.set_node_id(id);
  s.mutable_cpu()->set_cores(4);
  s.mutable_cpu()->set_load_avg_1(0.4);
  s.mutable_mem()->set_total_bytes(100ull << 20);
  s.mutable_mem()->set_free_bytes(static_cast<uint64_t>(100 - memUsedPct) << 20);
  auto* pool = s.add_pools();
  pool->set_name("tank");
  pool->set_capacity_pct(30);
  pool->set_health("ONLINE");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  s.set_reconcile_interval_seconds(30);
  // Attempt and success share one time, two seconds ago against a 30-second interval, so the last
  // reconcile reads as both recent and successful. The real clock is used, so the values must be
  // built when the test runs.
  s.set_last_reconcile_attempt_unix(now - 2);
  s.set_last_reconcile_success_unix(now - 2);
  return s;
}

// A three-Comb Colony seen from c1: c1 answers through the local keeperd, c2 and c3 through the
// peer client. Memory use is 20% on c1 and 30% on the peers, low enough that the attention list
// starts empty.
struct Fixture {
  explicit Fixture(bool login = false) {
    log = std::make_shared<callLog>();
    local = std::make_shared<overviewLocal>(log);
    local->status = colonyStatus("c1", 3);
    local->status.set_raft_colony_id("lab-colony-0001");
    local->hostStats = stats("c1", 20);
    inner = std::make_shared<scriptedPeers>(log);
    for (int i = 2; i <= 3; ++i) {
      std::string id = "c" + std::to_string(i);
      std::string addr = "127.0.0." + std::to_string(i) + ":17700";
      inner->hostStats[addr] = stats(id, 30);
      auto st = colonyStatus(id, 3);
      inner->status[addr] = st;
    }
    peers = std::make_shared<hangingPeers>(inner);
    Deps d;
    d.client = local;
    // One object serves as both peer clients, so setting its hang address silences status, host
    // stats and HAST reads together.
    d.peers = peers;
    d.hastPeers = peers;
    d.hostname = [] { return "c1.lab.example"; };
    if (login) d.auth = std::make_shared<allowAll>();
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok());
    // The refresh that follows must come after the peers are scripted. It also runs before a test
    // can set a hang address, so it does not block on a silent peer.
    server = std::move(*s);
    (void)server->RefreshPeerHosts(core::Context::Background());
  }
  // Each call is a separate request with no cookie jar: a Set-Cookie from one response is not sent
  // with the next, so a test passes the cookie it wants.
  Recorder Get(const std::string& target, const std::string& cookie = "") {
    TestRequest r("GET", target);
    EXPECT_TRUE(r.ok()) << target;
    if (!cookie.empty()) r.Set("Cookie", cookie);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Creates the session in the server's own store, skipping the login form, and returns text ready
  // to use as a Cookie header. The role \"admin\" gives the user \"u-admin\".
  std::string Session(const std::string& role) {
    auto token = server->sessions().Create("u-" + role, role);
    EXPECT_TRUE(token.ok());
    return "varnel_session=" + *token;
  }
  std::shared_ptr<callLog> log;
  std::shared_ptr<overviewLocal> local;
  std::shared_ptr<scriptedPeers> inner;
  std::shared_ptr<hangingPeers> peers;
  std::unique_ptr<Server> server;
};

// Moves on by one character after a match, so overlapping matches count: \"aa\" is found twice in
// \"aaa\".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Reads only the first data-view attribute and gives an empty string when there is none, so a page
// without the attribute fails the comparison instead of passing by accident.
std::string viewOf(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("data-view=\"([a-z]+)\""))) return "";
  return m[1];
}

TEST(OverviewPages, FirstVisitSetsTheTableCookie) {
  Fixture f;
  auto rec = f.Get("/");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.header().Get("Set-Cookie"),
            "varnel_combview=table; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& body = rec.body();
  EXPECT_EQ(viewOf(body), "table");
  // An element id must be unique in a document, so these are counted rather than just looked for.
  for (const char* id : {"id=\"ov-status\"", "id=\"ov-attention\"", "id=\"ov-combs\"", "id=\"ov-combs-body\""})
    EXPECT_EQ(count(body, id), 1u) << id;
  EXPECT_EQ(count(body, "<tr data-node-id="), 3u);
  EXPECT_NE(body.find(">Colony lab</div>"), std::string::npos);
  EXPECT_NE(body.find("title=\"lab-colony-0001\""), std::string::npos);
  EXPECT_NE(body.find("class=\"health-chip\""), std::string::npos);
  EXPECT_NE(body.find("State agreed"), std::string::npos);
  EXPECT_NE(body.find("<a href=\"/?combview=matrix\""), std::string::npos);
  EXPECT_EQ(testing::injectedMarkup(body, ",section,table,thead,tbody,tr,th,td,b,em,article"), "");
}

// On the full page a non-empty combview parameter beats the cookie even when it is unknown:
// \"bogus\" with a cards cookie gives table, not cards. An empty parameter counts as absent and
// lets the cookie decide. When the parameter is repeated, the first one wins.
TEST(OverviewPages, ViewChoice) {
  Fixture f;
  // The fragment reads view before combview, and unlike the page it falls back to the cookie when
  // view is unknown, so \"<b>\" with a cards cookie gives cards. For cookies, surrounding quotes
  // are dropped and the first of two with the same name decides: a bad first value gives table
  // although the second says matrix.
  struct Case {
    std::string target, cookie, view;
  } cases[] = {
      {"/?combview=matrix", "", "matrix"},
      {"/", "varnel_combview=matrix", "matrix"},
      {"/?combview=bogus", "varnel_combview=cards", "table"},
      {"/?combview=%3Cscript%3E", "varnel_combview=cards", "table"},
      {"/?combview=" + std::string(10 * 1024, 'm'), "", "table"},
      {"/?combview=cards&combview=matrix", "", "cards"},
      {"/?combview=", "varnel_combview=cards", "cards"},
      {"/", "varnel_combview=\"cards\"", "cards"},
      {"/", "varnel_combview=card%00s; varnel_combview=matrix", "table"},
      {"/overview/combs?view=table", "varnel_combview=cards", "table"},
      {"/overview/combs", "varnel_combview=matrix", "matrix"},
      {"/overview/combs?view=<b>", "varnel_combview=cards", "cards"},
      {"/overview/combs?view=cards&combview=matrix", "", "cards"},
  };
  // A baseline from a request with no odd input. The check below is an upper bound, not an
  // equality, because fragments may hold fewer script tags than the full page; more would mean
  // that a request value became markup.
  const size_t scripts = count(f.Get("/").body(), "<script");
  for (const auto& c : cases) {
    auto rec = f.Get(c.target, c.cookie);
    ASSERT_EQ(rec.code(), 200) << c.target;
    EXPECT_EQ(viewOf(rec.body()), c.view) << c.target << " / " << c.cookie;
    // The cookie is written again on each of these responses with the view actually shown, so a
    // rejected value is replaced by table and is never stored.
    EXPECT_EQ(rec.header().Get("Set-Cookie"),
              "varnel_combview=" + c.view + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax")
        << c.target;
    EXPECT_LE(count(rec.body(), "<script"), scripts) << c.target;
    // Only the 10 KiB value holds such a run of letters, so finding it would mean the page echoed
    // the parameter back.
    EXPECT_EQ(rec.body().find("mmmmmmmm"), std::string::npos) << c.target;
  }
  // The pressed link is the view shown.
  auto rec = f.Get("/overview/combs?view=table", "varnel_combview=cards");
  EXPECT_NE(rec.body().find("aria-pressed=\"true\" class=\"active\">Table</a>"), std::string::npos);
}

TEST(OverviewPages, SecureCookieOnlyOverTLS) {
  for (bool tls : {false, true}) {
    // The request is built on its Impl so that the TLS flag can be set by hand. The request keeps
    // a pointer to impl, which must stay alive while req is used.
    httpserver::Request::Impl impl;
    impl.tls = tls;
    httpserver::Request req(&impl);
    Recorder rec;
    // The value starts with a valid view name but is matched as a whole, so it becomes table and
    // its line break never reaches the header.
    setCombViewCookie(rec, req, "cards\r\nX: y");
    EXPECT_EQ(rec.header().Get("Set-Cookie"), std::string("varnel_combview=table; Path=/; Max-Age=31536000; HttpOnly; "
                                                          "SameSite=Lax") +
                                                  (tls ? "; Secure" : ""));
  }
}

TEST(OverviewPages, MatrixHeadsAndLegend) {
  Fixture f;
  auto rec = f.Get("/overview/combs?view=matrix");
  const std::string& body = rec.body();
  // Searching backwards from position 0 is a prefix test: the fragment must begin with this
  // section, with nothing before it.
  EXPECT_EQ(body.rfind("<section class=\"panel ov-combs\" id=\"ov-combs\">", 0), 0u) << body.substr(0, 200);
  EXPECT_NE(body.find("<th>Comb</th><th>Reachable</th><th>Raft</th><th>Memory</th><th>ZFS</th>"), std::string::npos);
  EXPECT_NE(body.find("title=\"c2, Reachable: ok - this Comb answered a direct call just now\""), std::string::npos);
  // Carries the position of the last label found, so the legend must list the states in this
  // order; a label that appears only earlier is not found.
  size_t last = 0;
  for (const char* label : {">Critical<", ">Contradictory<", ">Warning<", ">Stale<", ">Unknown<", ">Not applicable<",
                            ">OK<"}) {
    // Adding 1 skips the leading \">\", so \">Critical<\" is searched as \" Critical<\": the label
    // follows a space, not a tag.
    size_t at = body.find(std::string(" ") + (label + 1), last);
    ASSERT_NE(at, std::string::npos) << label;
    last = at;
  }
}

TEST(OverviewPages, FragmentsCarryNoShell) {
  Fixture f;
  for (const char* path : {"/overview/status", "/overview/attention", "/overview/combs"}) {
    auto rec = f.Get(path);
    EXPECT_EQ(rec.code(), 200) << path;
    EXPECT_EQ(rec.body().find("<html"), std::string::npos) << path;
    EXPECT_EQ(rec.body().find("class=\"rail\""), std::string::npos) << path;
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0") << path;
  }
  auto status = f.Get("/overview/status").body();
  EXPECT_NE(status.find("<b>3/3</b>"), std::string::npos) << status;
  EXPECT_NE(status.find("title=\"3 of 3 known Combs answered a direct call just now\""), std::string::npos);
  EXPECT_NE(f.Get("/overview/attention").body().find("Nothing needs attention."), std::string::npos);
  // Only the Combs fragment depends on the view, so the status fragment must leave the stored
  // choice alone.
  EXPECT_EQ(f.Get("/overview/status").header().Get("Set-Cookie"), "");
}

// The VM runs on c1 with its replica on c2, so one end is read from the local keeperd and the
// other through the peer client. Together they make one healthy resource, shown as 1/1.
TEST(OverviewPages, HASTSummaryAsksBothEnds) {
  Fixture f;
  auto* vm = f.local->vms.add_vms();
  vm->set_id("web");
  vm->set_node_id("c1");
  vm->set_replica_node_id("c2");
  vm->set_desired_state(pb::VM_STATE_RUNNING);
  auto body = f.Get("/overview/status").body();
  EXPECT_NE(body.find("title=\"each resource&#39;s HAST state was read from both of the nodes that hold it\">"
                      "<span class=\"ov-metric-label\">HAST</span> <b>1/1</b>"),
            std::string::npos)
      << body;
}

TEST(OverviewPages, HangingPeerCostsSecondsAndReadsUnknown) {
  Fixture f;
  // Set after the fixture's refresh, so c3 had already answered for its host stats. It must still
  // read as unknown, because its direct status call gets no answer now.
  f.peers->hang = "127.0.0.3:17700";
  auto* vm = f.local->vms.add_vms();
  vm->set_id("web");
  vm->set_node_id("c1");
  // Placing the replica on c3 makes the HAST read meet the same silent address, so that read has
  // to be bounded too.
  vm->set_replica_node_id("c3");
  // The steady clock is not moved by changes to the system time, which could otherwise distort the
  // measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto rec = f.Get("/");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rec.code(), 200);
  // The bound, not a speed claim: without one this request would never end.
  EXPECT_LT(took, std::chrono::seconds(12));
  std::smatch m;
  const std::string& body = rec.body();
  ASSERT_TRUE(std::regex_search(body, m, std::regex("<tr data-node-id=\"c3\" data-state=\"([a-z]+)\">")));
  EXPECT_EQ(m[1], "unknown");
  EXPECT_NE(body.find("this Comb could not be reached: "), std::string::npos);
  EXPECT_NE(body.find("1 Comb(s) could not be observed, so the Colony&#39;s health is not fully known"),
            std::string::npos);
}

// Status and the Origin CA read both hang, while join requests still answer. The page must return
// 200 and report the failure in its text.
TEST(OverviewPages, SilentKeeperdCostsItsBoundsAndStillShowsThePage) {
  Fixture f;
  f.local->hangStatus = true;
  f.local->hangCertificates = true;
  auto rec = f.Get("/");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_NE(rec.body().find("<div class=\"error-line\" role=\"alert\">"), std::string::npos);
  EXPECT_NE(rec.body().find("the Colony itself has no valid observation, so nothing can be said about its health: "),
            std::string::npos);
  // The certificate and join-request reads were still made, each ended by its own bound.
  EXPECT_GT(f.local->certificateCalls.load(), 0);
  // The failed status is reported in the error line and the health text. It adds no row to the
  // attention list, which keeps its empty wording.
  EXPECT_NE(rec.body().find("Nothing needs attention."), std::string::npos);
}

TEST(OverviewPages, StatusFailureKeepsThePage) {
  Fixture f;
  // Unlike a hang, this error comes back at once, and its text must reach the error line. The list
  // of Combs comes from the status, so without one none are known.
  f.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  auto rec = f.Get("/");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_NE(rec.body().find("<div class=\"error-line\" role=\"alert\">rpc error: code = Unavailable"),
            std::string::npos);
  EXPECT_NE(rec.body().find("No Combs are known to this frontend."), std::string::npos);
  EXPECT_NE(rec.body().find("the Colony itself has no valid observation"), std::string::npos);
}

// The scripted certificate entry carries just a name and a path, so the expiry has to be read from
// a real file. Ten days of validity falls inside the window in which the page says \"expires
// soon\".
std::string writeSoonCert() {
  std::string dir = core::testutil::TempDir("overview-cert");
  auto c = hostcert::Generate("comb1", {"comb1.example"}, {"127.0.0.1"}, std::chrono::hours(24 * 10),
                              std::chrono::system_clock::now());
  EXPECT_TRUE(c.ok());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(dir + "/web.crt") << c->CertPEM;
  return dir + "/web.crt";
}

// "web-cert" expiring within the window, and one pending join request from c4.
void addSoonCertificateAndJoinRequest(Fixture& f) {
  auto* cert = f.local->origin.add_certificates();
  cert->set_name("web-cert");
  cert->set_cert_path(writeSoonCert());
  auto* jr = f.local->joins.add_requests();
  jr->set_request_id("r1");
  jr->set_node_id("c4");
  jr->set_raft_bind_address("10.0.0.4:17600");
}

TEST(OverviewPages, AttentionForAdminAndViewer) {
  Fixture f(/*login=*/true);
  addSoonCertificateAndJoinRequest(f);
  // Replaces the 20% reading after the server is built, which works because local stats are read
  // again for a request. The peers stay at 30%, so c1 alone gets a memory row.
  f.local->hostStats = stats("c1", 95);

  auto admin = f.Get("/overview/attention", f.Session("admin")).body();
  auto viewer = f.Get("/overview/attention", f.Session("viewer")).body();
  auto op = f.Get("/overview/attention", f.Session("operator")).body();
  auto rowsOf = [](const std::string& body) {
    std::vector<std::string> out;
    // Captures the state, the bold subject and the text up to the next tag. The dot does not match
    // a line break, so a row is found only if its opening tag and subject share a line. One result
    // is \"warn|c1 Memory is at 95%\".
    std::regex row("<div class=\"ov-att-row\" data-state=\"([a-z-]+)\">.*?<b>([^<]*)</b>([^<]*)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str() + "|" + (*it)[2].str() + " " + std::string(core::TrimSpace((*it)[3].str())));
    }
    return out;
  };
  // The vectors are compared in order, so warnings must come before the join request. That last
  // row is for admins alone; operators see the same list as viewers.
  EXPECT_EQ(rowsOf(admin), (std::vector<std::string>{"warn|c1 Memory is at 95%", "warn|web-cert expires soon",
                                                     "not-applicable|c4 requested to join the Colony"}));
  EXPECT_EQ(rowsOf(viewer), (std::vector<std::string>{"warn|c1 Memory is at 95%", "warn|web-cert expires soon"}));
  EXPECT_EQ(rowsOf(op), rowsOf(viewer));
  EXPECT_NE(admin.find("href=\"/#pending-join-requests\">Review</a>"), std::string::npos);
  EXPECT_NE(admin.find("href=\"/certificates\">Review</a>"), std::string::npos);
  // The full page flags the rail's Colony and Combs sections.
  auto page = f.Get("/", f.Session("viewer")).body();
  EXPECT_GE(count(page, "class=\"rail-alert\""), 2u);
}

// Certificates and join requests come from separate calls, so losing the status must not hide
// them. Both the full page and the attention fragment are checked.
TEST(OverviewPages, AFailedStatusStillShowsCertificatesAndJoinRequests) {
  Fixture f;
  f.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  addSoonCertificateAndJoinRequest(f);
  for (const char* target : {"/", "/overview/attention"}) {
    SCOPED_TRACE(target);
    auto rec = f.Get(target);
    ASSERT_EQ(rec.code(), 200);
    const std::string& body = rec.body();
    EXPECT_NE(body.find("<b>web-cert</b> expires soon"), std::string::npos);
    EXPECT_NE(body.find("href=\"/certificates\">Review</a>"), std::string::npos);
    EXPECT_NE(body.find("<b>c4</b> requested to join the Colony"), std::string::npos);
  }
  // The full page's admin panel lists the pending request too.
  auto page = f.Get("/").body();
  // Two checks are needed: the panel must exist, and it must not show its empty text. The second
  // alone would also pass if the panel were absent.
  EXPECT_NE(page.find("id=\"pending-join-requests\""), std::string::npos);
  EXPECT_EQ(page.find("No pending requests"), std::string::npos);
}

TEST(OverviewPages, HostileNamesAreEscaped) {
  for (const char* hostile : testing::kHostile) {
    // A fresh fixture for each string keeps them apart, so a failure points to the one named in
    // the message.
    Fixture f;
    // The string is planted in four places that come from other nodes or users: the Colony id, an
    // extra node id, a pool name and a VM id. Each view lays these out differently, so all three
    // are rendered.
    f.local->status.set_raft_colony_id(hostile);
    f.local->status.add_known_node_ids(hostile);
    f.local->hostStats.mutable_pools(0)->set_name(hostile);
    auto* vm = f.local->vms.add_vms();
    vm->set_id(hostile);
    vm->set_node_id("c1");
    for (const char* view : {"table", "cards", "matrix"}) {
      auto page = f.Get(std::string("/?combview=") + view).body();
      EXPECT_EQ(testing::injectedMarkup(page, ",section,table,thead,tbody,tr,th,td,b,em,article"), "")
          << hostile << " " << view;
    }
    // Escaping the query keeps characters such as \"&\" or \"#\" from cutting the string short, so
    // the palette receives it whole.
    auto palette = f.Get("/palette?q=" + httpserver::QueryEscape(hostile)).body();
    EXPECT_EQ(testing::injectedMarkup(palette, ",section,ul,li,b,em"), "") << hostile;
    auto json = f.Get("/cluster-health.json").body();
    EXPECT_TRUE(nlohmann::json::accept(json)) << hostile;
  }
}

TEST(OverviewPages, HealthTreeDocument) {
  Fixture f;
  auto* vm = f.local->vms.add_vms();
  vm->set_id("web");
  vm->set_name("web");
  vm->set_node_id("c2");
  vm->set_desired_state(pb::VM_STATE_RUNNING);
  vm->set_phase(pb::VM_PHASE_READY);
  auto rec = f.Get("/cluster-health.json");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  ASSERT_TRUE(rec.body().ends_with("}\n"));
  // The first line break must also be the last character, so the document is compact JSON on a
  // single line.
  EXPECT_EQ(rec.body().find('\n'), rec.body().size() - 1);
  // ordered_json keeps keys in document order, while the plain json type sorts them and would make
  // the order check below meaningless.
  auto root = nlohmann::ordered_json::parse(rec.body());
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "kind", "level", "state", "leaf", "observedAtUnix",
                                            "ageSeconds", "defaultExpanded", "inventoryComplete", "children"}));
  EXPECT_EQ(root["key"], "cluster:lab.example");
  ASSERT_EQ(root["children"].size(), 3u);
  // Index 1 is c2, the second Comb, and its first child is the VM placed there. The other two
  // Combs have no VM.
  EXPECT_EQ(root["children"][1]["children"][0]["state"], "RUNNING");

  // The same server has just answered successfully, so this also shows that an earlier tree is not
  // served again once the status fails.
  f.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  rec = f.Get("/cluster-health.json");
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(rec.body(), "cluster health is unavailable\n");
}

TEST(OverviewPages, TopologyPage) {
  Fixture f;
  // Replaces the first node id instead of adding one, so the count stays at 3 while the page has
  // to escape a name that contains markup.
  f.local->status.set_known_node_ids(0, "<b>c1</b>");
  f.local->statusErr = "";
  auto rec = f.Get("/topology");
  ASSERT_EQ(rec.code(), 200);
  // Neither networks nor the VM list are scripted: both failures share the one banner.
  const std::string& body = rec.body();
  EXPECT_EQ(count(body, "Some topology data could not be loaded: "), 1u);
  EXPECT_NE(body.find("No managed networks"), std::string::npos);
  EXPECT_NE(body.find("<b>3</b> Combs"), std::string::npos);
  EXPECT_EQ(testing::injectedMarkup(body, ",section,b"), "");
}

}  // namespace
}  // namespace varnel::frontend
